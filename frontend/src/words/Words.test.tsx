import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { page } from '../meanings/testing';
import type { VocabItem } from './list';
import type { Occurrence } from '../meanings/meanings';

vi.mock('../page', () => import('../meanings/testing').then((m) => m.fakePage()));

const { WordsScreen, searchDelayMs, noteSaveDelayMs } = await import('./Words');
const { toasts, forgetAISetup, leaving, storage } = await import('../page');
const { drills } = await import('../mistakes/drills');
const { listReducer, emptyList, shortDate } = await import('./list');

const bridge = page.bridge;

function word(id: string, over: Partial<VocabItem> = {}): VocabItem {
  return { id, surface: id, language: 'en', note: '', createdAt: Date.UTC(2025, 2, 5, 12), updatedAt: 0, archivedAt: null, ...over };
}

function occ(id: string, over: Partial<Occurrence> = {}): Occurrence {
  return {
    id, vocabId: 'w1', segmentId: 'seg-' + id, sourceId: 'src1', segmentTextHash: 'a'.repeat(64), segmentTextHashVersion: 1,
    tokenizationVersion: 1, surface: 'sea', tokenStart: 4, tokenEnd: 5, sentenceSnapshot: 'We sat by the sea.',
    sourceTitleSnapshot: 'Harbour talk', createdAt: Date.UTC(2025, 2, 5, 12), stale: false, ...over,
  };
}

const flush = () => act(async () => {});

function script({ items = [word('w1'), word('w2')], configured = false }: { items?: VocabItem[]; configured?: boolean } = {}) {
  bridge.calls = [];
  bridge.pending = [];
  bridge.reply('Vocabulary.List', () => ({ items, nextCursor: '' }));
  bridge.reply('Vocabulary.Get', (id: unknown) => {
    const found = items.find((i) => i.id === id);
    if (!found) throw new Error('vocab.not_found: gone');
    return found;
  });
  bridge.reply('Vocabulary.Update', () => null);
  bridge.reply('Vocabulary.Sentences', () => ({ items: [occ('o1')], nextCursor: '' }));
  bridge.reply('Vocabulary.ReviewCandidates', () => ({ items: [{ segmentId: 'seg-o1' }], nextCursor: '' }));
  bridge.reply('Dictionary.Lookup', () => ({ groups: [] }));
  bridge.reply('Dictionary.List', () => []);
  bridge.reply('AI.Status', () => ({ configured, provider: configured ? 'openai-compatible' : '' }));
  bridge.reply('Settings.Get', () => ({ translation: { targetLang: '' } }));
}

beforeEach(() => {
  script();
  toasts.clear();
  forgetAISetup();
  window.location.hash = '';
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const listQueries = () => bridge.callsOf('Vocabulary.List').map((a) => (a[0] as { query: string }).query);

describe('words list', () => {
  test('the list state: appending skips known ids and keeps the restart notice, a fresh page clears it', () => {
    let s = listReducer(emptyList, { type: 'cursorLost' });
    s = listReducer(s, { type: 'page', items: [word('a'), word('b')], cursor: 'c1', append: true });
    s = listReducer(s, { type: 'page', items: [word('b'), word('c')], cursor: '', append: true });
    expect(s.items.map((i) => i.id)).toEqual(['a', 'b', 'c']);
    expect(s.restarted).toBe(true);
    s = listReducer(s, { type: 'page', items: [word('d')], cursor: '', append: false });
    expect(s).toEqual({ items: [word('d')], nextCursor: '', restarted: false });
    expect(shortDate(new Date(2025, 2, 5, 12).getTime())).toBe('5 Mar 2025');
  });

  test('a search waits 200 ms after the last key; clearing it reloads at once', async () => {
    vi.useFakeTimers();
    render(<WordsScreen />);
    await flush();
    expect(listQueries()).toEqual(['']);
    const box = screen.getByRole('searchbox', { name: 'Search words' });
    fireEvent.change(box, { target: { value: 'se' } });
    await act(async () => void vi.advanceTimersByTime(searchDelayMs - 1));
    fireEvent.change(box, { target: { value: 'sea' } });
    await act(async () => void vi.advanceTimersByTime(searchDelayMs - 1));
    expect(listQueries()).toEqual(['']);
    await act(async () => void vi.advanceTimersByTime(1));
    expect(listQueries()).toEqual(['', 'sea']);
    fireEvent.change(box, { target: { value: '' } });
    await flush();
    expect(listQueries()).toEqual(['', 'sea', '']);
  });

  test('"Show more" after the cursor is lost restarts from the top and keeps the notice while pages append', async () => {
    let phase = 0;
    bridge.reply('Vocabulary.List', (opts: unknown) => {
      const { cursor } = opts as { cursor?: string };
      if (!cursor) return phase === 0 ? { items: [word('a'), word('b')], nextCursor: 'c1' } : { items: [word('x')], nextCursor: 'd1' };
      if (cursor === 'c1') throw new Error('vocab.cursor: lost');
      return { items: [word('y'), word('x')], nextCursor: '' };
    });
    render(<WordsScreen />);
    await flush();
    phase = 1;
    fireEvent.click(screen.getByRole('button', { name: 'Show more' }));
    await flush();
    expect(screen.getByRole('status').textContent).toBe('The list changed, so it starts again from the top.');
    expect(screen.getAllByRole('link').map((a) => a.textContent)).toEqual(['x' + '5 Mar 2025']);
    fireEvent.click(screen.getByRole('button', { name: 'Show more' }));
    await flush();
    expect(screen.getByText('The list changed, so it starts again from the top.')).toBeTruthy();
    expect(document.querySelectorAll('.words-row')).toHaveLength(2);
    expect(toasts.get()).toEqual([]);
  });

  test('rows are one tab stop moved by the arrow keys; an archived filter with nothing shows the search empty state', async () => {
    render(<WordsScreen id="w2" />);
    await flush();
    const rows = [...document.querySelectorAll<HTMLAnchorElement>('.words-row')];
    expect(rows.map((r) => r.tabIndex)).toEqual([0, -1]);
    expect(rows[1].getAttribute('aria-current')).toBe('page');
    rows[0].focus();
    fireEvent.keyDown(rows[0], { key: 'ArrowDown' });
    expect(document.activeElement).toBe(rows[1]);
    fireEvent.keyDown(rows[1], { key: 'ArrowDown' });
    expect(rows.map((r) => r.tabIndex)).toEqual([-1, 0]);

    bridge.reply('Vocabulary.List', () => ({ items: [], nextCursor: '' }));
    fireEvent.click(screen.getByRole('radio', { name: 'Archived' }));
    await flush();
    expect(screen.getByText('No matching words')).toBeTruthy();
    expect(bridge.callsOf('Vocabulary.List').at(-1)![0]).toEqual({ query: '', archived: 'archived', limit: 50 });
  });
});

describe('an empty active list', () => {
  // The list as the back end filters it, over the items of the test.
  function filtered(items: VocabItem[]) {
    bridge.reply('Vocabulary.List', (opts: unknown) => {
      const { archived } = opts as { archived: string };
      return { items: items.filter((i) => archived === 'all' || (archived === 'archived') === (i.archivedAt != null)), nextCursor: '' };
    });
  }

  test('over archived words it says they are archived, and its button shows them; with none it says no words yet', async () => {
    filtered([word('w1', { archivedAt: 5 })]);
    const { unmount } = render(<WordsScreen />);
    await flush();
    expect(screen.queryByText('No words yet')).toBeNull();
    expect(screen.getByRole('heading', { name: 'All your words are archived' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Show archived words' }));
    await flush();
    expect((screen.getByRole('radio', { name: 'Archived' }) as HTMLInputElement).checked).toBe(true);
    expect([...document.querySelectorAll('.words-row')].map((r) => r.getAttribute('href'))).toEqual(['#/words/w1']);
    unmount();

    filtered([]);
    render(<WordsScreen />);
    await flush();
    expect(screen.getByRole('heading', { name: 'No words yet' })).toBeTruthy();
    expect(screen.queryByText('All your words are archived')).toBeNull();
  });

  test('archiving the last active word leaves the archive notice, not "No words yet"', async () => {
    const items = [word('w1')];
    filtered(items);
    render(<WordsScreen id="w1" />);
    await flush();
    bridge.reply('Vocabulary.Update', () => {
      items[0] = { ...items[0], archivedAt: 7 };
      return null;
    });
    fireEvent.click(within(screen.getByRole('article', { name: 'w1' })).getByRole('button', { name: 'Archive' }));
    await flush();
    expect(document.querySelectorAll('.words-row')).toHaveLength(0);
    expect(screen.getByRole('heading', { name: 'All your words are archived' })).toBeTruthy();
    expect(screen.queryByText('No words yet')).toBeNull();
  });
});

describe('word detail', () => {
  test('an id outside the list is fetched; an unknown one is not in the list', async () => {
    const { unmount } = render(<WordsScreen id="w9" />);
    await flush();
    expect(bridge.callsOf('Vocabulary.Get')).toEqual([['w9']]);
    expect(screen.getByText('This word is not in your list.')).toBeTruthy();
    expect(screen.getByRole('link', { name: 'Back to words' })).toBeTruthy();
    unmount();
    script({ items: [word('w1')] });
    bridge.reply('Vocabulary.List', () => ({ items: [], nextCursor: '' }));
    render(<WordsScreen id="w1" />);
    await flush();
    expect(screen.getByRole('article', { name: 'w1' })).toBeTruthy();
  });

  test('restoring under the archived filter drops the row and keeps the detail', async () => {
    const items = [word('w1', { archivedAt: 5 }), word('w2', { archivedAt: 6 })];
    script({ items });
    render(<WordsScreen id="w1" />);
    await flush();
    fireEvent.click(screen.getByRole('radio', { name: 'Archived' }));
    await flush();
    const gets = bridge.callsOf('Vocabulary.Get').length;
    const article = screen.getByRole('article', { name: 'w1' });
    expect(within(article).getByText('Kept 5 Mar 2025 · Archived')).toBeTruthy();
    fireEvent.click(within(article).getByRole('button', { name: 'Restore' }));
    await flush();
    expect(bridge.callsOf('Vocabulary.Update')).toEqual([[{ id: 'w1', archived: false }]]);
    expect([...document.querySelectorAll('.words-row')].map((r) => r.getAttribute('href'))).toEqual(['#/words/w2']);
    expect(screen.getByRole('article', { name: 'w1' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Archive' })).toBeTruthy();
    expect(bridge.callsOf('Vocabulary.Get')).toHaveLength(gets);
  });

  test('deleting asks first, then removes the row and returns to the list', async () => {
    bridge.reply('Vocabulary.Remove', () => null);
    render(<WordsScreen id="w1" />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    const dialog = document.querySelector('dialog')!;
    expect(dialog.textContent).toContain('Delete “w1”?');
    expect(bridge.callsOf('Vocabulary.Remove')).toEqual([]);
    fireEvent.click(dialog.querySelector('button.btn-danger')!);
    await flush();
    expect(bridge.callsOf('Vocabulary.Remove')).toEqual([['w1']]);
    expect([...document.querySelectorAll('.words-row')].map((r) => r.getAttribute('href'))).toEqual(['#/words/w2']);
    expect(window.location.hash).toBe('#/words');
  });

  test('the note: 8,192 bytes save, 8,193 are refused without a call, Ctrl+Enter saves in place, unchanged saves nothing', async () => {
    render(<WordsScreen id="w1" />);
    await flush();
    const note = screen.getByRole('textbox', { name: 'Note' });
    note.focus();
    // 2,730 three-byte characters and two ASCII ones: 8,192 bytes.
    const exact = '€'.repeat(2730) + 'ab';
    fireEvent.change(note, { target: { value: exact + 'c' } });
    fireEvent.keyDown(note, { key: 'Enter', ctrlKey: true });
    fireEvent.blur(note);
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('This note is too long (8 KiB at most).');
    expect(note.getAttribute('aria-invalid')).toBe('true');
    expect(bridge.callsOf('Vocabulary.Update')).toEqual([]);

    fireEvent.change(note, { target: { value: exact } });
    fireEvent.keyDown(note, { key: 'Enter', ctrlKey: true });
    await flush();
    expect(bridge.callsOf('Vocabulary.Update')).toEqual([[{ id: 'w1', note: exact }]]);
    expect(screen.getByText('Note saved.')).toBeTruthy();
    expect(document.activeElement).toBe(note);
    // The row shows the new note's first line.
    expect(document.querySelector('.words-row-note')!.textContent).toBe(exact);
    fireEvent.blur(note);
    await flush();
    expect(bridge.callsOf('Vocabulary.Update')).toHaveLength(1);
  });

  // A navigation key or the browser's Back takes the detail away without a blur.
  test.each([
    ['back to the list', (r: ReturnType<typeof render>) => r.rerender(<WordsScreen />)],
    ['another word', (r: ReturnType<typeof render>) => r.rerender(<WordsScreen id="w2" />)],
    ['another screen', (r: ReturnType<typeof render>) => r.unmount()],
  ])('a typed note is saved when the detail goes away: %s', async (_name, leave) => {
    const view = render(<WordsScreen id="w1" />);
    await flush();
    const note = screen.getByRole('textbox', { name: 'Note' });
    note.focus();
    fireEvent.change(note, { target: { value: 'a false friend' } });
    act(() => leave(view));
    await flush();
    expect(bridge.callsOf('Vocabulary.Update')).toEqual([[{ id: 'w1', note: 'a false friend' }]]);
  });

  test('leaving saves nothing more when the note is unchanged, already saved, or too long', async () => {
    const view = render(<WordsScreen id="w1" />);
    await flush();
    const note = screen.getByRole('textbox', { name: 'Note' });
    fireEvent.change(note, { target: { value: 'kept' } });
    fireEvent.blur(note);
    await flush();
    view.rerender(<WordsScreen id="w2" />);
    await flush();
    expect(bridge.callsOf('Vocabulary.Update')).toEqual([[{ id: 'w1', note: 'kept' }]]);
    fireEvent.change(screen.getByRole('textbox', { name: 'Note' }), { target: { value: 'x'.repeat(8193) } });
    view.rerender(<WordsScreen />);
    await flush();
    expect(bridge.callsOf('Vocabulary.Update')).toHaveLength(1);
  });

  test('a note saves a moment after typing stops, and at once when the page goes away', async () => {
    vi.useFakeTimers();
    render(<WordsScreen id="w1" />);
    await flush();
    const note = screen.getByRole('textbox', { name: 'Note' });
    note.focus();
    fireEvent.change(note, { target: { value: 'a fal' } });
    await act(async () => vi.advanceTimersByTime(noteSaveDelayMs - 1));
    fireEvent.change(note, { target: { value: 'a false friend' } });
    await act(async () => vi.advanceTimersByTime(noteSaveDelayMs - 1));
    expect(bridge.callsOf('Vocabulary.Update')).toEqual([]);
    await act(async () => vi.advanceTimersByTime(1));
    expect(bridge.callsOf('Vocabulary.Update')).toEqual([[{ id: 'w1', note: 'a false friend' }]]);

    // Typed, then the tab closes before the pause is over: the page's way out sends it, and
    // settles only once the program has it.
    fireEvent.change(note, { target: { value: 'a false friend, twice' } });
    let settled = false;
    const out = leaving.saveAll().then(() => (settled = true));
    expect(bridge.callsOf('Vocabulary.Update')).toHaveLength(2);
    expect(bridge.callsOf('Vocabulary.Update')[1]).toEqual([{ id: 'w1', note: 'a false friend, twice' }]);
    await out;
    expect(settled).toBe(true);
    // Saved already: nothing more goes when the pause ends or the detail goes.
    await act(async () => vi.advanceTimersByTime(noteSaveDelayMs));
    await flush();
    expect(bridge.callsOf('Vocabulary.Update')).toHaveLength(2);
  });

  test('a note too long to save waits on the word\'s page across a reload, until the word is deleted', async () => {
    bridge.reply('Vocabulary.Remove', () => null);
    const long = 'x'.repeat(8193);
    const first = render(<WordsScreen id="w1" />);
    await flush();
    fireEvent.change(screen.getByRole('textbox', { name: 'Note' }), { target: { value: long } });
    await flush();
    // A reload: the page's memory is gone, its storage is not.
    first.unmount();
    await flush();
    expect(toasts.get().map((x) => [x.text, x.action?.label])).toEqual([
      ['The note on “w1” was not saved: it is too long (8 KiB at most). It waits on the word’s page until you shorten it.', 'Open the note'],
    ]);
    render(<WordsScreen id="w1" />);
    await flush();
    expect((screen.getByRole('textbox', { name: 'Note' }) as HTMLTextAreaElement).value).toBe(long);
    expect(bridge.callsOf('Vocabulary.Update')).toEqual([]);

    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    fireEvent.click(document.querySelector('dialog button.btn-danger')!);
    await flush();
    expect(bridge.callsOf('Vocabulary.Remove')).toEqual([['w1']]);
    expect(toasts.get()).toEqual([]);
    cleanup();
    render(<WordsScreen id="w1" />);
    await flush();
    expect((screen.getByRole('textbox', { name: 'Note' }) as HTMLTextAreaElement).value).toBe('');
  });

  // Deleted in another tab: that tab drops the kept note from the shared storage, or this tab
  // opens the word and finds it gone. Either way the toast goes, and nothing leads to the word.
  test.each([
    ['the kept note leaves the storage', async () => {
      storage.removeItem('dovira.words.note.w1');
      window.dispatchEvent(new StorageEvent('storage', { key: 'dovira.words.note.w1', newValue: null }));
    }],
    ['the word is opened and found gone', async () => {
      script({ items: [word('w2')] });
      render(<WordsScreen id="w1" />);
    }],
  ])('a too-long note\'s toast goes when the word is deleted elsewhere: %s', async (_, deleted) => {
    const first = render(<WordsScreen id="w1" />);
    await flush();
    fireEvent.change(screen.getByRole('textbox', { name: 'Note' }), { target: { value: 'x'.repeat(8193) } });
    await flush();
    first.unmount();
    await flush();
    expect(toasts.get()).toHaveLength(1);
    await act(deleted);
    await flush();
    expect(toasts.get()).toEqual([]);
  });

  test('"Practise all sentences" stores each candidate once, in first-seen order', async () => {
    bridge.reply('Vocabulary.ReviewCandidates', () => ({ items: [{ segmentId: 'b', sourceId: 'src-b' }, { segmentId: '' }, { segmentId: 'a', sourceId: null }, { segmentId: 'b', sourceId: 'src-b' }], nextCursor: '' }));
    render(<WordsScreen id="w1" />);
    await flush();
    expect(bridge.callsOf('Vocabulary.ReviewCandidates')).toEqual([['w1', { limit: 200 }]]);
    fireEvent.click(screen.getByRole('button', { name: 'Practise all sentences' }));
    // Each sentence's source goes with it, so the drill opens it without searching the library.
    expect(drills.read()).toEqual({ ids: ['b', 'a'], label: 'w1', sources: { b: 'src-b' } });
    expect(window.location.hash).toBe('#/practice/b');
  });

  test('a sentence of a tape still importing says so and stays; a ready one opens without the drill', async () => {
    let status = 'importing';
    bridge.reply('Library.Get', () => ({ id: 'src1', title: 'Harbour talk', status }));
    bridge.reply('Library.Segments', () => [{ id: 'seg-o1' }]);
    drills.start(['zz'], 'old');
    render(<WordsScreen id="w1" />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Practise' }));
    await flush();
    expect(toasts.get().map((x) => x.text)).toEqual(["This tape isn't ready."]);
    expect(window.location.hash).toBe('');
    status = 'ready';
    fireEvent.click(screen.getByRole('button', { name: 'Practise' }));
    await flush();
    // The source found goes with the address: the practice route asks no more than that source.
    expect(window.location.hash).toBe('#/practice/seg-o1?source=src1');
    expect(bridge.callsOf('Library.List')).toEqual([]);
    expect(drills.read()).toBeNull();
  });

  test('stale sentences give their reason and no explain toggle; removing one reloads the candidates', async () => {
    script({ configured: true });
    bridge.reply('Vocabulary.Sentences', () => ({
      items: [occ('o1'), occ('o2', { stale: true, segmentId: null, sourceId: null }), occ('o3', { stale: true, segmentId: null })],
      nextCursor: '',
    }));
    bridge.reply('Vocabulary.ClearOccurrence', () => null);
    render(<WordsScreen id="w1" />);
    await flush();
    const rows = screen.getAllByRole('listitem').filter((li) => li.classList.contains('words-occurrence'));
    expect(rows.map((r) => r.className)).toEqual(['words-occurrence', 'words-occurrence is-stale', 'words-occurrence is-stale']);
    expect(rows[1].textContent).toContain('The tape was deleted.');
    expect(rows[2].textContent).toContain('This sentence was removed (re-split or edited).');
    expect(screen.getAllByRole('button', { name: 'Explain in this sentence' })).toHaveLength(1);
    expect(rows[0].querySelector('mark')!.textContent).toBe('sea');
    fireEvent.click(within(rows[1]).getByRole('button', { name: 'Remove this sentence' }));
    await flush();
    expect(bridge.callsOf('Vocabulary.ClearOccurrence')).toEqual([['w1', 'o2']]);
    expect(bridge.callsOf('Vocabulary.ReviewCandidates')).toHaveLength(2);
    expect(document.querySelectorAll('.words-occurrence')).toHaveLength(2);
  });

  test('explaining in a sentence: unchecked wording, and leaving while it runs cancels that request', async () => {
    script({ configured: true });
    bridge.fail('Vocabulary.Explain', 'word_meaning.not_checked: not checked');
    render(<WordsScreen id="w1" />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Explain in this sentence' }));
    await flush();
    const req = bridge.callsOf('Vocabulary.Explain')[0][0] as Record<string, unknown>;
    expect(req).toMatchObject({ vocabId: 'w1', occurrenceId: 'o1', segmentId: 'seg-o1', checkedAttemptId: '', tokenStart: 4, tokenEnd: 5, targetLang: 'zh-Hans' });
    expect(req.requestId).toMatch(/^r[0-9a-f]{32}$/);
    expect(screen.getByRole('alert').textContent).toBe('This sentence has not been checked in practice yet. Practise it once, then come back.');
    expect(screen.getByRole('button', { name: 'Hide' }).getAttribute('aria-expanded')).toBe('true');

    // Escape inside the open sentence closes it and returns to its toggle.
    fireEvent.keyDown(screen.getByRole('alert'), { key: 'Escape' });
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Explain in this sentence' }));

    bridge.hold('Vocabulary.Explain');
    bridge.reply('Vocabulary.CancelExplain', () => {
      throw new Error('word_meaning.not_found: gone');
    });
    fireEvent.click(screen.getByRole('button', { name: 'Explain in this sentence' }));
    await flush();
    expect(screen.getByRole('status').textContent).toBe('Explaining…');
    const running = (bridge.pending[0].args[0] as { requestId: string }).requestId;
    cleanup();
    await flush();
    expect(bridge.callsOf('Vocabulary.CancelExplain')).toEqual([[running]]);
  });
});
