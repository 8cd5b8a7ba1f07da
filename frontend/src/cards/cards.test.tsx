import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { page } from '../meanings/testing';
import type { VocabToken } from '../practice/ranges';

vi.mock('../page', () => import('../meanings/testing').then((m) => m.fakePage()));

const { KeepWordsCard, lookupDelayMs } = await import('./KeepWords');
const { AskAICard } = await import('./AskAI');
const { TranslationCard, translationSource } = await import('./Translation');
const { copyText } = await import('./copy');
const { toasts, forgetAISetup, commands } = await import('../page');

const bridge = page.bridge;
const flush = () => act(async () => {});
const hash = 'a'.repeat(64);
const segment = { id: 's1', sourceId: 'src1', text: 'We sat by the sea.' };

function words(list: string[], from = 0): VocabToken[] {
  return list.map((text, i) => ({ index: from + i, text, groupStart: from + i, groupEnd: from + i + 1 }));
}

beforeEach(() => {
  bridge.calls = [];
  bridge.pending = [];
  toasts.clear();
  forgetAISetup();
  window.location.hash = '';
  bridge.reply('AI.Status', () => ({ configured: false, provider: '' }));
  bridge.reply('Settings.Get', () => ({ translation: { targetLang: '' } }));
  bridge.reply('Dictionary.Lookup', () => ({ groups: [] }));
  bridge.reply('Dictionary.List', () => [{ id: 'd1', enabled: true }]);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('keep-words card', () => {
  const sentence = ['We', 'sat', 'by', 'the', 'sea'];
  const context = (pages: { tokens: VocabToken[]; next: number | null; hash?: string }[]) => (_id: unknown, opts: unknown) => {
    const { tokenStart } = opts as { tokenStart: number };
    const p = pages.find((x) => x.tokens[0]?.index === tokenStart) ?? pages[0];
    return {
      segmentId: 's1', segmentTextHash: p.hash ?? hash, segmentTextHashVersion: 1, tokenizationVersion: 1, lookupNormalizationVersion: 1,
      tokens: p.tokens, nextToken: p.next,
    };
  };

  test('tokens come in pages of 200; a page of another sentence text makes the card stale', async () => {
    bridge.reply('Vocabulary.Context', context([{ tokens: words(sentence.slice(0, 3)), next: 3 }, { tokens: words(sentence.slice(3), 3), next: null }]));
    const { unmount } = render(<KeepWordsCard segment={segment} attemptId="a1" />);
    await flush();
    expect(bridge.callsOf('Vocabulary.Context')).toEqual([['s1', { tokenStart: 0, tokenLimit: 200 }], ['s1', { tokenStart: 3, tokenLimit: 200 }]]);
    expect([...document.querySelectorAll('.keep-chip')].map((c) => c.getAttribute('data-range'))).toEqual(['0-1', '1-2', '2-3', '3-4', '4-5']);
    unmount();

    bridge.reply('Vocabulary.Context', context([{ tokens: words(sentence.slice(0, 3)), next: 3 }, { tokens: words(sentence.slice(3), 3), next: null, hash: 'b'.repeat(64) }]));
    render(<KeepWordsCard segment={segment} attemptId="a1" />);
    await flush();
    expect(screen.getByText('This sentence changed. Reopen it to keep words.')).toBeTruthy();
    expect(document.querySelector('.keep-chip')).toBeNull();
  });

  test('Shift+ArrowRight twice makes a three-word phrase; keeping it twice says it is already kept', async () => {
    bridge.reply('Vocabulary.Context', context([{ tokens: words(sentence), next: null }]));
    let first = 0;
    bridge.reply('Vocabulary.Add', (input: unknown) => {
      first ||= Date.now();
      const { tokenStart, tokenEnd } = input as { tokenStart: number; tokenEnd: number };
      return { id: 'w/1', surface: sentence.slice(tokenStart, tokenEnd).join(' '), createdAt: first };
    });
    render(<KeepWordsCard segment={segment} attemptId="a1" />);
    await flush();
    const chips = [...document.querySelectorAll<HTMLButtonElement>('.keep-chip')];
    fireEvent.click(chips[1]);
    chips[1].focus();
    fireEvent.keyDown(chips[1], { key: 'ArrowRight', shiftKey: true });
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowRight', shiftKey: true });
    expect(document.activeElement).toBe(chips[3]);
    expect(chips.map((c) => c.classList.contains('is-chosen'))).toEqual([false, true, true, true, false]);
    expect(screen.getByText('Selected: sat by the')).toBeTruthy();

    fireEvent.keyDown(chips[3], { key: 'Enter' });
    await flush();
    expect(bridge.callsOf('Vocabulary.Add')).toEqual([[{
      segmentId: 's1', segmentTextHash: hash, segmentTextHashVersion: 1, tokenizationVersion: 1, lookupNormalizationVersion: 1, tokenStart: 1, tokenEnd: 4,
    }]]);
    expect(toasts.get().map((x) => x.text)).toEqual(['Kept “sat by the”.']);
    expect(chips.map((c) => c.classList.contains('is-kept'))).toEqual([false, true, true, true, false]);

    // Again, a moment later: the item is older than the request.
    await new Promise((ok) => setTimeout(ok, 5));
    fireEvent.click(chips[1]);
    fireEvent.click(chips[3], { shiftKey: true });
    fireEvent.click(screen.getByRole('button', { name: 'Keep' }));
    await flush();
    const already = toasts.get().at(-1)!;
    expect(already.text).toBe('Already in your words — this sentence is linked too.');
    already.action!.run();
    expect(window.location.hash).toBe('#/words/w%2F1');
  });

  // Left on the word, Enter would keep it again ("Already in your words"): a word kept, by Enter or
  // by Keep, the focus goes where the view goes on, and Enter there keeps nothing more.
  test.each([
    ['Enter on the word', (chip: HTMLButtonElement) => fireEvent.keyDown(chip, { key: 'Enter' })],
    ['Keep', () => fireEvent.click(screen.getByRole('button', { name: 'Keep' }))],
  ])('a word kept by %s leaves the focus on Continue', async (_, keep) => {
    bridge.reply('Vocabulary.Context', context([{ tokens: words(sentence), next: null }]));
    bridge.reply('Vocabulary.Add', () => ({ id: 'w1', surface: 'sea', createdAt: Date.now() }));
    render(<><KeepWordsCard segment={segment} attemptId="a1" toContinue={() => screen.getByRole('button', { name: 'Next sentence' }).focus()} /><button type="button">Next sentence</button></>);
    await flush();
    const chip = document.querySelectorAll<HTMLButtonElement>('.keep-chip')[4];
    fireEvent.click(chip);
    chip.focus();
    keep(chip);
    await flush();
    expect(toasts.get().map((x) => x.text)).toEqual(['Kept “sea”.']);
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Next sentence' }));
    fireEvent.keyDown(document.activeElement!, { key: 'Enter' });
    await flush();
    expect(bridge.callsOf('Vocabulary.Add')).toHaveLength(1);
  });

  test('the dictionary is asked 250 ms after the selection settles; a stale keep clears the card', async () => {
    bridge.reply('Vocabulary.Context', context([{ tokens: words(sentence), next: null }]));
    render(<KeepWordsCard segment={segment} attemptId="a1" />);
    await flush();
    vi.useFakeTimers();
    const chips = [...document.querySelectorAll<HTMLButtonElement>('.keep-chip')];
    fireEvent.click(chips[4]);
    await act(async () => void vi.advanceTimersByTime(lookupDelayMs - 10));
    fireEvent.click(chips[3], { shiftKey: true });
    await act(async () => void vi.advanceTimersByTime(lookupDelayMs - 1));
    expect(bridge.callsOf('Dictionary.Lookup')).toEqual([]);
    await act(async () => void vi.advanceTimersByTime(1));
    expect(bridge.callsOf('Dictionary.Lookup')).toEqual([[{ query: 'the sea', sourceLang: 'en' }]]);
    expect(screen.getByText('No entry in your dictionaries')).toBeTruthy();
    // With no dictionary enabled the group shows no dictionary part at all.
    bridge.reply('Dictionary.List', () => [{ id: 'd1', enabled: false }]);
    fireEvent.click(chips[2], { shiftKey: true });
    await act(async () => void vi.advanceTimersByTime(lookupDelayMs));
    expect(bridge.callsOf('Dictionary.Lookup')).toHaveLength(2);
    expect(document.querySelector('.wm-dict')).toBeNull();
    expect(screen.queryByText('Add a dictionary in Settings to see meanings')).toBeNull();
    vi.useRealTimers();

    bridge.fail('Vocabulary.Add', 'vocab.stale: changed');
    fireEvent.click(screen.getByRole('button', { name: 'Keep' }));
    await flush();
    expect(screen.getByText('This sentence changed. Reopen it to keep words.')).toBeTruthy();
    expect(toasts.get()).toEqual([]);
  });

  test('Escape clears the selection, then returns to where the keep command was started', async () => {
    bridge.reply('Vocabulary.Context', context([{ tokens: words(sentence), next: null }]));
    render(<><button type="button">before</button><KeepWordsCard segment={segment} attemptId="a1" /></>);
    await flush();
    const origin = screen.getByRole('button', { name: 'before' });
    origin.focus();
    vi.useFakeTimers();
    commands.run('keep.focus');
    act(() => void vi.advanceTimersByTime(80));
    const chips = [...document.querySelectorAll<HTMLButtonElement>('.keep-chip')];
    expect(document.activeElement).toBe(chips[0]);
    fireEvent.click(chips[0]);
    fireEvent.keyDown(chips[0], { key: 'Escape' });
    expect(chips[0].classList.contains('is-chosen')).toBe(false);
    fireEvent.keyDown(chips[0], { key: 'Escape' });
    expect(document.activeElement).toBe(origin);
  });
});

describe('Ask AI card', () => {
  test.each([
    ['anthropic', 'The AI key is invalid or lacks permission. If your key does not belong to a workspace, use a workspace-scoped key.'],
    ['openai-compatible', 'general'],
  ])('an "ai.auth" failure with %s', async (provider, text) => {
    bridge.reply('AI.Status', () => ({ configured: true, provider, sends: ['aiSendsOriginalSentence', 'nope'] }));
    bridge.reply('Settings.Get', () => ({ aiBaseURL: '' }));
    bridge.fail('AI.Explain', 'ai.auth: rejected');
    render(<AskAICard segment={segment} attemptId="a1" />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Explain' }));
    await flush();
    const toast = toasts.get()[0];
    expect(toast.code).toBe('ai.auth');
    if (text === 'general') expect(toast.text).not.toContain('workspace');
    else expect(toast.text).toBe(text);
    if (provider === 'openai-compatible') expect(screen.getByText('Sends Original sentence to OpenAI-compatible API · api.openai.com')).toBeTruthy();
  });

  test('a late reply for the previous attempt is neither shown nor clears busy; an empty got reads "left out"', async () => {
    bridge.reply('AI.Status', () => ({ configured: true, provider: 'anthropic' }));
    bridge.hold('AI.Explain');
    const { rerender } = render(<AskAICard segment={segment} attemptId="a1" />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Explain' }));
    rerender(<AskAICard segment={segment} attemptId="a2" />);
    fireEvent.click(screen.getByRole('button', { name: 'Explain' }));
    await flush();
    expect(screen.getByRole('button', { name: 'Explaining…' }).hasAttribute('disabled')).toBe(true);
    const [old, fresh] = bridge.pending;
    expect([old.args, fresh.args]).toEqual([['a1'], ['a2']]);
    await act(async () => old.resolve({ summary: 'old one', mistakes: [], vocabulary: [], grammar: [] }));
    expect(screen.queryByText('old one')).toBeNull();
    expect(screen.getByRole('button', { name: 'Explaining…' })).toBeTruthy();
    await act(async () => fresh.resolve({ summary: 'new one', mistakes: [{ expected: 'the', got: '', why: 'small word', tip: '' }], vocabulary: [], grammar: [] }));
    expect(screen.getByText('new one')).toBeTruthy();
    expect(document.querySelector('.ask-ai-answer li')!.textContent).toBe('the ← left out · small word');
    expect(screen.getByText('AI-generated · may be wrong')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Explain' }).hasAttribute('disabled')).toBe(false);
  });

  test('not set up: a link to the settings, and the explain command opens them; a failed prompt copies nothing', async () => {
    const write = vi.fn();
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: write }, configurable: true });
    bridge.fail('AI.Prompt', 'ai.invalid_output: no');
    render(<AskAICard segment={segment} attemptId="a1" />);
    await flush();
    expect(screen.getByRole('link', { name: 'Set up AI in Settings' }).getAttribute('href')).toBe('#/settings?section=ai');
    commands.run('ai.explain');
    expect(window.location.hash).toBe('#/settings?section=ai');
    fireEvent.click(screen.getByRole('button', { name: 'Copy prompt' }));
    await flush();
    expect(write).not.toHaveBeenCalled();
    expect(toasts.get().map((x) => x.text)).toEqual(['Could not copy the prompt.']);
    bridge.reply('AI.Prompt', () => 'the prompt');
    commands.run('ai.copyPrompt');
    await flush();
    expect(write).toHaveBeenCalledWith('the prompt');
    expect(toasts.get().at(-1)!.text).toBe('Prompt copied. Paste it into any AI chat.');
  });

  test('copyText tries an item, then plain text, then the copy command, in that order', async () => {
    const doc = document;
    const exec = vi.fn(() => true);
    Object.defineProperty(doc, 'execCommand', { value: exec, configurable: true });
    const blobText = (b: Blob) => b.text();
    const seen: string[] = [];
    const item = { write: async (items: unknown[]) => void seen.push(await blobText(await (items[0] as Record<string, Promise<Blob>>)['text/plain'])) };
    const makeItem = (parts: Record<string, Promise<Blob>>) => parts;
    const failing = async () => {
      throw new Error('denied');
    };
    const cases: [string, Parameters<typeof copyText>[1], string | null][] = [
      ['item', { clipboard: item, makeItem, doc }, 'item'],
      ['item refused', { clipboard: { write: failing, writeText: async (s: string) => void seen.push(s) }, makeItem, doc }, 'text'],
      ['no clipboard', { doc }, 'command'],
      ['text refused', { clipboard: { writeText: failing }, doc }, 'command'],
    ];
    for (const [name, env, method] of cases) {
      expect(await copyText(Promise.resolve('hello'), env), name).toBe(method);
    }
    expect(seen).toEqual(['hello', 'hello']);
    expect(exec).toHaveBeenCalledTimes(2);
    expect(document.querySelector('textarea')).toBeNull();
    exec.mockReturnValue(false);
    expect(await copyText(Promise.resolve('x'), { doc })).toBeNull();
    expect(await copyText(Promise.reject(new Error('no')), { clipboard: item, makeItem, doc })).toBeNull();
    expect(seen).toHaveLength(2);
  });
});

describe('translation card', () => {
  const profile = { id: 'p1', kind: 'ollama', endpointPreset: '', model: 'llama', revision: 3 };
  const script = (cachedRevision: number | null, auto = false) => {
    bridge.reply('Translation.Status', () => ({ configured: true, profile, targetLang: 'de', autoAfterCheck: auto }));
    bridge.reply('Vocabulary.Context', () => ({ segmentId: 's1', segmentTextHash: hash, tokens: [] }));
    bridge.reply('Translation.GetCached', () => cachedRevision === null ? { found: false, result: null } : {
      found: true,
      result: { requestId: '', segmentId: 's1', checkedAttemptId: 'a1', sourceTextHash: hash, targetLang: 'de', profileRevision: cachedRevision, profileId: 'p1', text: 'Wir saßen am Meer.' },
    });
    bridge.reply('Translation.Request', (input: unknown) => ({
      ...(input as object), profileRevision: 3, profileId: 'p1', text: 'Frisch übersetzt.',
    }));
  };

  test('translationSource', () => {
    expect(translationSource({ id: 'x', kind: 'deepl', endpointPreset: 'pro' })).toBe('DeepL Pro');
    expect(translationSource({ id: 'x', kind: 'deepl', endpointPreset: 'free' })).toBe('DeepL Free');
    expect(translationSource(profile)).toBe('Ollama · llama');
    expect(translationSource(null)).toBe('Translation profile');
  });

  test('a cache hit of the current revision shows; one of an older revision offers Translate', async () => {
    script(3);
    const { unmount } = render(<TranslationCard segment={segment} attemptId="a1" />);
    await flush();
    expect(bridge.callsOf('Vocabulary.Context')).toEqual([['s1', { tokenLimit: 0 }]]);
    expect(bridge.callsOf('Translation.GetCached')).toEqual([[{ segmentId: 's1', checkedAttemptId: 'a1', sourceTextHash: hash, targetLang: 'de' }]]);
    expect(screen.getByText('Wir saßen am Meer.').getAttribute('lang')).toBe('de');
    expect(screen.getByText('de · Ollama · llama')).toBeTruthy();
    unmount();

    script(2);
    render(<TranslationCard segment={segment} attemptId="a1" />);
    await flush();
    expect(screen.queryByText('Wir saßen am Meer.')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Translate' }));
    await flush();
    const sent = bridge.callsOf('Translation.Request')[0][0] as Record<string, string>;
    expect(sent).toMatchObject({ segmentId: 's1', checkedAttemptId: 'a1', sourceTextHash: hash, targetLang: 'de' });
    expect(sent.requestId).toMatch(/^r[0-9a-f]{32}$/);
    expect(screen.getByText('Frisch übersetzt.')).toBeTruthy();
  });

  test('automatic translation, a reply of another revision back to ready, and Cancel when the card goes', async () => {
    script(null, true);
    bridge.reply('Translation.Request', (input: unknown) => ({ ...(input as object), profileRevision: 4, text: 'old profile' }));
    const first = render(<TranslationCard segment={segment} attemptId="a1" />);
    await flush();
    expect(bridge.callsOf('Translation.Request')).toHaveLength(1);
    expect(screen.queryByText('old profile')).toBeNull();
    expect(screen.getByRole('button', { name: 'Translate' })).toBeTruthy();
    first.unmount();

    bridge.hold('Translation.Request');
    bridge.reply('Translation.Cancel', () => {
      throw new Error('translation.not_found: done');
    });
    render(<TranslationCard segment={segment} attemptId="a1" />);
    await flush();
    expect(screen.getByRole('status').textContent).toBe('Translating…');
    const running = (bridge.pending[0].args[0] as { requestId: string }).requestId;
    cleanup();
    await flush();
    expect(bridge.callsOf('Translation.Cancel')).toEqual([[running]]);
  });

  test('with no profile in use the card is not drawn', async () => {
    bridge.reply('Translation.Status', () => ({ configured: false, profile: null }));
    const { container } = render(<TranslationCard segment={segment} attemptId="a1" />);
    await flush();
    expect(container.innerHTML).toBe('');
  });
});
