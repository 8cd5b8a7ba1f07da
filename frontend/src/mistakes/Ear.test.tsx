import { afterEach, describe, expect, test, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { createCommands } from '../palette/commands';
import { EarTest, type EarDeps } from './Ear';
import type { SynthLike, Utterance, VoiceLike } from './speech';
import { pickVoice } from './speech';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function synth(voices: VoiceLike[]) {
  const spoken: Utterance[] = [];
  const s: SynthLike & { spoken: Utterance[] } = {
    spoken,
    getVoices: () => voices,
    speak: (u) => void spoken.push(u as Utterance),
    cancel: () => {},
    addEventListener: () => {},
    removeEventListener: () => {},
  };
  return s;
}

const make = (text: string): Utterance => ({ text, voice: null, lang: '', rate: 1, onerror: null });
const enUS: VoiceLike = { lang: 'en_US', localService: true, name: 'us' };

function deps(pairs: unknown, s = synth([enUS]), over: Partial<EarDeps> = {}): EarDeps & { commands: ReturnType<typeof createCommands> } {
  return { soundPairs: () => Promise.resolve(pairs), synth: s, commands: createCommands(), random: () => 0.2, makeUtterance: make, ...over } as EarDeps & { commands: ReturnType<typeof createCommands> };
}

describe('voice choice', () => {
  test.each([
    [[{ lang: 'en-GB', localService: true }, { lang: 'en-US', localService: false }, { lang: 'en-US', localService: true }], 2],
    [[{ lang: 'en-GB', localService: true }, { lang: 'en-US', localService: false }], 1],
    [[{ lang: 'fr-FR', localService: true }, { lang: 'en-AU', localService: false }, { lang: 'en_GB', localService: true }], 2],
    [[{ lang: 'fr-FR', localService: true }, { lang: 'EN-au', localService: false }], 1],
    [[{ lang: 'fr-FR', localService: true }], -1],
  ])('%j', (voices, at) => {
    expect(pickVoice(voices)).toBe(at < 0 ? undefined : voices[at]);
  });
});

describe('ear test', () => {
  test('zero usable pairs: no section and no command, as without a voice', async () => {
    const d = deps([{ expected: 'a', got: 'A' }]);
    render(<EarTest deps={d} />);
    await act(async () => {});
    expect(screen.queryByRole('heading', { name: 'Ear test' })).toBeNull();
    expect(d.commands.list().map((c) => c.id)).not.toContain('ear.test');
  });

  test('no English voice: nothing shown', async () => {
    vi.useFakeTimers();
    const d = deps([{ expected: 'ship', got: 'sheep' }], synth([{ lang: 'de-DE', localService: true }]));
    render(<EarTest deps={d} />);
    await act(async () => vi.advanceTimersByTime(1600));
    expect(screen.queryByRole('heading', { name: 'Ear test' })).toBeNull();
  });

  test('failed pairs show the load error with Try again', async () => {
    const d = deps(null, synth([enUS]), { soundPairs: () => Promise.reject(new Error('store.io: x')) });
    render(<EarTest deps={d} />);
    await act(async () => {});
    expect(screen.getByText("Couldn't load word pairs.")).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Try again' })).toBeTruthy();
  });

  test('five rounds over two pairs, right and wrong picks, summary and focus', async () => {
    vi.useFakeTimers();
    const s = synth([enUS]);
    const d = deps([{ expected: 'ship', got: 'sheep' }, { expected: 'bed', got: 'bad' }], s);
    render(<EarTest deps={d} />);
    await act(async () => {});
    expect(d.commands.list().map((c) => c.id)).toContain('ear.test');
    const play = () => screen.getByRole('button', { name: /Play/ });
    const answers = ['ship', 'bed', 'ship', 'bad', 'sheep'];
    for (let r = 0; r < 5; r++) {
      expect(screen.getByRole('img', { name: /^Round/ }).getAttribute('aria-label')).toBe(`Round ${r + 1} of 5, ${Math.min(r, 3)} right`);
      const options = screen.getAllByRole('button').filter((b) => b.className.includes('ear-option'));
      expect(options.every((o) => (o as HTMLButtonElement).disabled)).toBe(true);
      fireEvent.click(play());
      expect(play().textContent).toContain('Play again');
      // random() < 0.5 picks the expected word of the round's pair.
      expect(s.spoken.at(-1)).toMatchObject({ text: ['ship', 'bed'][r % 2], rate: 0.8, lang: 'en_US' });
      fireEvent.click(screen.getByRole('button', { name: answers[r] }));
      expect(play().hasAttribute('disabled')).toBe(true);
      await act(async () => vi.advanceTimersByTime(1100));
      if (r < 4) expect(document.activeElement).toBe(play());
    }
    // Rounds 1-3 right, 4 and 5 wrong.
    expect(screen.getByRole('status').textContent).toBe('3 of 5. These pairs stay in your reviews for now.');
    expect(document.activeElement?.textContent).toContain('Try again');
    expect([...document.querySelectorAll('.ear-seg')].map((e) => e.className)).toEqual([
      'ear-seg is-right', 'ear-seg is-right', 'ear-seg is-right', 'ear-seg is-wrong', 'ear-seg is-wrong',
    ]);
  });

  test('a speech error falls back to idle with the failure line', async () => {
    const s = synth([enUS]);
    const d = deps([{ expected: 'ship', got: 'sheep' }], s);
    render(<EarTest deps={d} />);
    await act(async () => {});
    fireEvent.click(screen.getByRole('button', { name: /Play/ }));
    await act(async () => s.spoken[0].onerror!({}));
    expect(screen.getByText("Couldn't play the word.")).toBeTruthy();
    expect(screen.getByRole('button', { name: /Play a word/ })).toBeTruthy();
  });
});
