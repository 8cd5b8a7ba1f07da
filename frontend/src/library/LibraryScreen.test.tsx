import { afterEach, describe, expect, test, vi } from 'vitest';
import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import type { Source } from '../api/types';
import { lastSegmentKey, layoutKey, recentKey } from '../stores/sources';
import { FakeBridge, memoryStorage } from '../test/fakeBridge';
import { KeepGoing, sourceLinkName, statusOf } from './cards';
import { LibraryScreen, secondReloadMs } from './LibraryScreen';
import { renderView } from './testing';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const src = (id: string, more: Partial<Source> = {}): Source => ({ id, title: `Title ${id}`, status: 'ready', segmentCount: 4, learnedCount: 1, durationMs: 65_000, ...more });

function bridgeWith(list: Source[]) {
  return new FakeBridge()
    .reply('Library.List', { result: list })
    .reply('Import.Jobs', { result: [] })
    .fail('Toolchain.Status', 'internal: x')
    .fail('ASR.Models', 'internal: x')
    .fail('Settings.Get', 'internal: x');
}

const settle = () => act(async () => {});

describe('library list', () => {
  test('the filter, then every search word over title and channel; count and totals keep the whole list', async () => {
    const list = [
      src('a', { title: 'Evening News', channel: 'BBC', hasVideo: true, thumbUrl: 'dovira://thumb/aa' }),
      src('b', { title: 'Morning News', channel: 'Radio', hasVideo: false }),
      src('c', { title: 'BBC Sport', hasVideo: true, learnedCount: 4 }),
    ];
    const { container } = renderView(<LibraryScreen />, bridgeWith(list));
    await settle();
    expect(container.querySelector('h1')!.textContent).toBe('Tapes3');
    expect(document.title).toBe('Library · Dovira');
    const totals = container.querySelector('.lib-totals')!.textContent;
    const cards = () => [...container.querySelectorAll('.source-card-title')].map((x) => x.textContent);
    expect(cards()).toEqual(['Evening News', 'Morning News', 'BBC Sport']);
    fireEvent.change(screen.getByRole('combobox', { name: 'Show' }), { target: { value: 'video' } });
    fireEvent.change(screen.getByRole('searchbox'), { target: { value: 'bbc news' } });
    expect(cards()).toEqual(['Evening News']);
    expect(container.querySelector('h1')!.textContent).toBe('Tapes3');
    expect(container.querySelector('.lib-totals')!.textContent).toBe(totals);
    // A thumbnail goes through the host's media address.
    expect(container.querySelector('img.thumb')!.getAttribute('src')).toBe('http://media.test/thumb/aa');
    fireEvent.change(screen.getByRole('searchbox'), { target: { value: 'morning' } });
    expect(screen.getByText('No source matches.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Clear search and filter' }));
    expect(cards()).toHaveLength(3);
  });

  test('a finished import reloads the list at once and again 1.5 s later; failures and cancels once; leaving clears the timer', async () => {
    vi.useFakeTimers();
    const bridge = bridgeWith([]);
    const { unmount } = renderView(<LibraryScreen />, bridge);
    await settle();
    const lists = () => bridge.callsOf('Library.List').length;
    expect(lists()).toBe(1);
    act(() => bridge.emit('ImportProgress', { id: 'j', state: 'running', stage: 'asr' }));
    expect(lists()).toBe(1);
    act(() => bridge.emit('ImportProgress', { id: 'j', state: 'done', stage: 'ready' }));
    expect(lists()).toBe(2);
    await act(async () => vi.advanceTimersByTime(secondReloadMs - 1));
    expect(lists()).toBe(2);
    await act(async () => vi.advanceTimersByTime(1));
    expect(lists()).toBe(3);
    act(() => bridge.emit('ImportProgress', { id: 'k', state: 'failed' }));
    act(() => bridge.emit('ImportProgress', { id: 'l', state: 'cancelled' }));
    await act(async () => vi.advanceTimersByTime(5000));
    expect(lists()).toBe(5);
    act(() => bridge.emit('ImportProgress', { id: 'm', state: 'done' }));
    expect(lists()).toBe(6);
    unmount();
    vi.advanceTimersByTime(5000);
    expect(lists()).toBe(6);
    expect(bridge.listeners('ImportProgress')).toBe(0);
  });

  // A new link's source has its row once it is looked up, long before its import ends: its card
  // shows while it imports. The list is read again for it once a stage while it is missing.
  test('a running import whose source the list lacks shows its card without waiting for its end', async () => {
    const bridge = bridgeWith([]);
    const { container } = renderView(<LibraryScreen />, bridge);
    await settle();
    const lists = () => bridge.callsOf('Library.List').length;
    expect(screen.getByText('Your library is empty')).toBeTruthy();
    act(() => bridge.emit('ImportProgress', { id: 'j', state: 'running', stage: 'probing' }));
    expect(lists()).toBe(1);
    bridge.reply('Library.List', { result: [{ id: 'new', title: 'Linked talk', status: 'importing', kind: 'video' }] });
    act(() => bridge.emit('ImportProgress', { id: 'j', sourceId: 'new', state: 'running', stage: 'fetching_audio', progress: 0.1 }));
    await settle();
    expect(lists()).toBe(2);
    expect([...container.querySelectorAll('.source-card-title')].map((x) => x.textContent)).toEqual(['Linked talk']);
    // Shown: its progress asks for nothing more.
    act(() => bridge.emit('ImportProgress', { id: 'j', sourceId: 'new', state: 'running', stage: 'fetching_audio', progress: 0.5 }));
    act(() => bridge.emit('ImportProgress', { id: 'j', sourceId: 'new', state: 'running', stage: 'segmenting', progress: 0.9 }));
    expect(lists()).toBe(2);
  });

  // Links wait for a free import slot, and have no source row until they were looked up: each
  // still has a card where it was added, leading to Tasks, until its source is listed.
  test.each(['thumbs', 'tapes'])('%s: an import with no source to list yet shows as waiting, by its link', async (layout) => {
    const storage = memoryStorage();
    storage.setItem(layoutKey, layout);
    const bridge = bridgeWith([src('a', { status: 'importing' })]).reply('Import.FromURL', { result: 'j3' })
      .reply('Toolchain.Status', { result: [{ name: 'yt-dlp', found: true, ok: true }, { name: 'ffmpeg', found: true, ok: true }] });
    const { container, deps } = renderView(<LibraryScreen />, bridge, storage);
    await settle();
    fireEvent.change(screen.getByLabelText('Video link'), { target: { value: ' https://video.example/watch?v=3 ' } });
    const jobs = [
      { id: 'j1', sourceId: 'a', state: 'running', stage: 'fetching_audio', title: 'Title a' },
      { id: 'j2', sourceId: 's2', state: 'running', stage: 'probing', title: '/home/me/talk.mp3' },
      { id: 'j3', sourceId: 's3', state: 'running', stage: 'queued', title: '' },
      { id: 'j4', sourceId: 's4', state: 'running', stage: 'queued', title: '' },
      { id: 'model:x', state: 'running', title: 'ggml-base.en.bin' },
      { id: 'j5', sourceId: 's5', state: 'failed', stage: 'probing', title: '' },
    ];
    bridge.reply('Import.Jobs', { result: jobs });
    fireEvent.submit(screen.getByRole('button', { name: 'Add tape' }).closest('form')!);
    await settle();
    await act(() => deps.tasks.reload());
    const links = () => [...container.querySelectorAll(layout === 'thumbs' ? '.source-card-link' : '.shelf-tape-link')]
      .map((a) => [a.getAttribute('aria-label'), a.getAttribute('href')]);
    expect(links()).toEqual([
      ['Import 4, queued: follow it in Tasks', '#/tasks'],
      ['https://video.example/watch?v=3, queued: follow it in Tasks', '#/tasks'],
      ['/home/me/talk.mp3, importing: follow it in Tasks', '#/tasks'],
      [expect.stringMatching(/^Title a/), '#/library/a'],
    ]);
    if (layout === 'thumbs') {
      expect([...container.querySelectorAll('.source-card-waiting .source-meta')].map((x) => x.textContent))
        .toEqual(['Waiting for a free import slot', 'Waiting for a free import slot', 'Checking the source']);
      // A link's cassette shows the end of its address, where two links of one site differ.
      expect([...container.querySelectorAll('.source-card-waiting .cs-title')].map((x) => x.textContent))
        .toEqual(['Import 4', '…example/watch?v=3', '/home/me/talk.mp3']);
    }
    expect(container.querySelector('.task-line')!.textContent).toContain('5 imports in progress');

    // A search or a filter hides them; so does their source's row once it is listed.
    fireEvent.change(screen.getByRole('searchbox'), { target: { value: 'title' } });
    expect(links()).toHaveLength(1);
    fireEvent.change(screen.getByRole('searchbox'), { target: { value: '' } });
    fireEvent.change(screen.getByRole('combobox', { name: 'Show' }), { target: { value: 'video' } });
    expect(links()).toHaveLength(0);
    fireEvent.change(screen.getByRole('combobox', { name: 'Show' }), { target: { value: 'all' } });
    expect(links()).toHaveLength(4);
    bridge.reply('Library.List', { result: [src('s3', { title: 'Linked three', status: 'importing' }), src('a', { status: 'importing' })] });
    act(() => bridge.emit('ImportProgress', { ...jobs[2], stage: 'fetching_audio', seq: 9 }));
    await settle();
    expect(links().map(([name]) => name)).toEqual([
      'Import 4, queued: follow it in Tasks',
      '/home/me/talk.mp3, importing: follow it in Tasks',
      expect.stringMatching(/^Linked three/),
      expect.stringMatching(/^Title a/),
    ]);
  });

  test('an empty library with an import waiting shows its card, not the empty state', async () => {
    const bridge = bridgeWith([]).reply('Import.Jobs', { result: [{ id: 'j1', sourceId: 's1', state: 'running', stage: 'queued', title: '' }] });
    const { container, deps } = renderView(<LibraryScreen />, bridge);
    await settle();
    await act(() => deps.tasks.reload());
    expect(screen.queryByText('Your library is empty')).toBeNull();
    expect([...container.querySelectorAll('.source-card-title')].map((x) => x.textContent)).toEqual(['Import 1']);
  });

  // Waiting imports are tapes on their way: with nothing else in the library they show in the
  // layout chosen (which can be changed), count in the title, and a link is named by its address
  // as the program answers it (after a reload, in a second tab).
  test.each(['thumbs', 'tapes'])('%s: an empty library with imports waiting shows them counted, in the chosen layout, by their links', async (layout) => {
    const storage = memoryStorage();
    storage.setItem(layoutKey, layout);
    const bridge = bridgeWith([]).reply('Import.Jobs', { result: [
      { id: 'j1', sourceId: 's1', state: 'running', stage: 'queued', title: '' },
      { id: 'j2', sourceId: 's2', state: 'running', stage: 'queued', title: '', address: 'https://video.example/held-q2' },
    ] });
    const { container, deps } = renderView(<LibraryScreen />, bridge, storage);
    await settle();
    await act(() => deps.tasks.reload());
    expect(container.querySelector('h1')!.textContent).toBe('Tapes2');
    const options = screen.getAllByRole('radio').map((r) => [r.textContent, r.getAttribute('aria-checked')]);
    expect(options).toEqual([['Thumbnails', String(layout === 'thumbs')], ['Tapes', String(layout === 'tapes')]]);
    const links = () => [...container.querySelectorAll('.source-card-link, .shelf-tape-link')].map((a) => [a.className, a.getAttribute('aria-label')]);
    const link = layout === 'thumbs' ? 'source-card-link' : 'shelf-tape-link';
    expect(links()).toEqual([
      [link, 'https://video.example/held-q2, queued: follow it in Tasks'],
      [link, 'Import 1, queued: follow it in Tasks'],
    ]);
    fireEvent.click(screen.getByRole('radio', { name: layout === 'thumbs' ? 'Tapes' : 'Thumbnails' }));
    expect(links().map(([c]) => c)).toEqual(Array(2).fill(layout === 'thumbs' ? 'shelf-tape-link' : 'source-card-link'));
  });

  test('a failed first load shows the error panel; retry loads again', async () => {
    const bridge = bridgeWith([]).fail('Library.List', 'store.io: disk');
    renderView(<LibraryScreen />, bridge);
    await settle();
    expect(screen.getByRole('alert').textContent).toContain('Try again');
    bridge.reply('Library.List', { result: [] });
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await settle();
    expect(screen.getByText('Your library is empty')).toBeTruthy();
  });
});

describe('removing', () => {
  const storage = () => memoryStorage({ [recentKey]: JSON.stringify(['a', 'b']), [lastSegmentKey]: JSON.stringify({ a: 's1', b: 's2' }) });

  test('deleting confirms, toasts, forgets the recent and last-segment entries and reloads', async () => {
    const bridge = bridgeWith([src('a'), src('b')]).reply('Library.Delete', { result: null });
    const view = renderView(<LibraryScreen />, bridge, storage());
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Actions for Title a' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Delete' }));
    const dialog = view.container.querySelector('dialog')!;
    expect(dialog.textContent).toContain('Delete “Title a”?');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Delete source', hidden: true }));
    await settle();
    expect(bridge.callsOf('Library.Delete')).toEqual([['a']]);
    expect(view.toasts.get().map((x) => x.text)).toEqual(['Source deleted.']);
    expect(JSON.parse(view.storage.map.get(recentKey)!)).toEqual(['b']);
    expect(JSON.parse(view.storage.map.get(lastSegmentKey)!)).toEqual({ b: 's2' });
    expect(bridge.callsOf('Library.List')).toHaveLength(2);
  });

  // The user leaves the Library while a deletion waits for its drive, and comes back: the list
  // drawn meanwhile still holds the source; the deletion's end draws it again without it.
  test('a deletion that ends after the screen was left and shown again changes the list on screen', async () => {
    const bridge = bridgeWith([src('a'), src('b')]).hold('Library.Delete');
    const first = renderView(<LibraryScreen />, bridge, storage());
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Actions for Title a' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Delete' }));
    fireEvent.click(within(first.container.querySelector('dialog')!).getByRole('button', { name: 'Delete source', hidden: true }));
    await settle();
    first.unmount();
    const again = renderView(<LibraryScreen />, bridge, storage());
    await settle();
    const cards = () => [...again.container.querySelectorAll('.source-card-title')].map((x) => x.textContent);
    expect(cards()).toEqual(['Title a', 'Title b']);
    bridge.reply('Library.List', { result: [src('b')] });
    await act(async () => bridge.pending.find((p) => p.name === 'Library.Delete')!.reject('library.delete_unfinished: Source deleted. Some of its files are on a drive that is not answering.'));
    await settle();
    expect(cards()).toEqual(['Title b']);
  });

  test('deleting a failed source drops its import from the count of imports that need attention', async () => {
    const failedJob = { id: 'j1', sourceId: 'a', stage: 'fetching_audio', state: 'failed', error: 'fetch.failed: x', retryable: true };
    const bridge = bridgeWith([src('a', { status: 'failed' }), src('b')]).reply('Import.Jobs', { result: [failedJob] }).reply('Library.Delete', { result: null });
    const view = renderView(<LibraryScreen />, bridge, storage());
    await act(() => view.deps.tasks.reload()); // as the rail does on start
    expect(view.container.querySelector('.task-line')!.textContent).toContain('1 import needs attention');
    // The back end lets the source's jobs go with it.
    bridge.reply('Import.Jobs', { result: [] }).reply('Library.List', { result: [src('b')] });
    fireEvent.click(screen.getByRole('button', { name: 'Actions for Title a' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Delete' }));
    fireEvent.click(within(view.container.querySelector('dialog')!).getByRole('button', { name: 'Delete source', hidden: true }));
    await settle();
    expect(bridge.callsOf('Library.Delete')).toEqual([['a']]);
    expect(view.container.querySelector('.task-line')).toBeNull();
  });

  test('a deletion refused while the source imports toasts why, keeps the recent entries and still reloads; video removal only for video', async () => {
    const bridge = bridgeWith([src('a', { hasVideo: true }), src('b')]).fail('Library.Delete', 'source.busy: running');
    bridge.reply('Library.DeleteVideo', { result: null });
    const view = renderView(<LibraryScreen />, bridge, storage());
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Actions for Title b' }));
    expect(screen.queryByRole('menuitem', { name: 'Remove video' })).toBeNull();
    fireEvent.click(screen.getByRole('menuitem', { name: 'Delete' }));
    fireEvent.click(within(view.container.querySelector('dialog')!).getByRole('button', { name: 'Delete source', hidden: true }));
    await settle();
    expect(view.toasts.get().map((x) => [x.kind, x.text])).toEqual([['error', 'This source is busy. Wait for import or transcription to finish before changing it.']]);
    expect(JSON.parse(view.storage.map.get(recentKey)!)).toEqual(['a', 'b']);
    expect(bridge.callsOf('Library.List')).toHaveLength(2);
    fireEvent.click(screen.getByRole('button', { name: 'Actions for Title a' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Remove video' }));
    fireEvent.click(within(view.container.querySelector('dialog')!).getByRole('button', { name: 'Remove video', hidden: true }));
    await settle();
    expect(bridge.callsOf('Library.DeleteVideo')).toEqual([['a']]);
    expect(view.toasts.get().at(-1)!.text).toBe('Video removed.');
    expect(JSON.parse(view.storage.map.get(recentKey)!)).toEqual(['a', 'b']);
  });
});

describe('cards', () => {
  test.each([
    ['ready', 'Ready', 'ok'],
    ['failed', 'Failed', 'bad'],
    ['cancelled', 'Cancelled', 'bad'],
    ['queued', 'Queued', 'busy'],
    ['importing', 'Importing', 'busy'],
    ['something new', 'Importing', 'busy'],
  ])('status %s', (status, label, tone) => {
    expect(statusOf(status)).toEqual({ label, tone });
  });

  test('the link names title, duration, learned count and a status other than ready', () => {
    expect(sourceLinkName(src('a', { durationMs: 3_725_000, segmentCount: 1, learnedCount: 0 }))).toBe('Title a, 1:02:05, 0 of 1 sentence learned');
    expect(sourceLinkName(src('b', { status: 'failed', durationMs: 0, segmentCount: 0 }))).toBe('Title b, failed');
  });

  test.each(['thumbs', 'tapes'])('%s: a failed import\'s tag leads to Tasks while Tasks lists its job, else to its page', async (layout) => {
    const bridge = bridgeWith([src('f', { status: 'failed', segmentCount: 0 }), src('g', { status: 'cancelled', segmentCount: 0 })])
      .reply('Import.Jobs', { result: [{ id: 'j1', sourceId: 'f', stage: 'fetching_audio', state: 'failed', error: 'fetch.failed: x', retryable: true }] });
    const { container, deps } = renderView(<LibraryScreen />, bridge, memoryStorage({ [layoutKey]: layout }));
    await act(() => deps.tasks.reload());
    const tags = [...container.querySelectorAll('.failed-tag')];
    expect(tags.map((x) => [x.getAttribute('aria-label'), x.getAttribute('href')])).toEqual([
      ['Failed: see Tasks', '#/tasks'],
      // Its job was dismissed: Tasks would not mention it.
      ['Cancelled: open to delete', '#/library/g'],
    ]);
  });

  test('while a job of the source runs, a cancelled or failed source shows as importing; a ready one stays ready', async () => {
    const bridge = bridgeWith([
      src('c', { status: 'cancelled', segmentCount: 0 }),
      src('f', { status: 'failed', segmentCount: 0 }),
      src('r', { status: 'ready' }),
      src('x', { status: 'failed', segmentCount: 0 }),
    ]).reply('Import.Jobs', { result: [
      { id: 'j1', sourceId: 'c', stage: 'fetching_audio', state: 'running', progress: 0.2 },
      { id: 'j2', sourceId: 'f', stage: 'asr', state: 'failed', error: 'asr.failed: x', retryable: true },
      { id: 'j3', sourceId: 'f', stage: 'asr', state: 'running' },
      { id: 'j4', sourceId: 'r', stage: 'asr', state: 'running' },
      { id: 'j5', sourceId: 'x', stage: 'probing', state: 'failed', error: 'fetch.failed: x', retryable: true },
    ] });
    const { container, deps } = renderView(<LibraryScreen />, bridge);
    await act(() => deps.tasks.reload());
    const cards = [...container.querySelectorAll('.source-card')];
    const said = (card: Element) => [card.querySelector('.source-card-status')?.textContent ?? '', card.querySelector('.failed-tag')?.textContent ?? '',
      card.querySelector('.source-card-link')!.getAttribute('aria-label')];
    expect(cards.map(said)).toEqual([
      ['Importing', '', 'Title c, 1:05, importing'],
      ['Importing', '', 'Title f, 1:05, importing'],
      ['', '', 'Title r, 1:05, 1 of 4 sentences learned'],
      ['', 'Failed', 'Title x, 1:05, failed'],
    ]);
  });

  test('a failed import\'s card says why and how to go on, from the last job of the source', async () => {
    const bridge = bridgeWith([src('f', { status: 'failed', segmentCount: 0 }), src('g', { status: 'failed', segmentCount: 0 })])
      .reply('Import.Jobs', { result: [
        { id: 'j0', sourceId: 'f', stage: 'fetching_audio', state: 'failed', error: 'fetch.failed: x', retryable: true },
        { id: 'j1', sourceId: 'f', stage: 'asr', state: 'failed', error: 'toolchain.missing: x', retryable: true,
          tool: 'whisper-cli', toolHint: 'toolchain.missing' },
      ] });
    const { container, deps } = renderView(<LibraryScreen />, bridge);
    await act(() => deps.tasks.reload());
    const [withJob, without] = [...container.querySelectorAll('.source-card')] as HTMLElement[];
    expect([...withJob.querySelectorAll('.source-card-reason')].map((p) => p.textContent)).toEqual([
      'whisper-cli is not installed. Install it, then retry.',
      'Or import the audio again together with its subtitle file (.srt or .vtt): then no speech recognition is needed.',
    ]);
    expect(within(withJob).getByRole('link', { name: 'Open speech settings' }).getAttribute('href')).toBe('#/settings?section=speech&focus=models');
    expect(within(withJob).getByRole('link', { name: 'Failed: see Tasks' })).toBeTruthy();
    // No job left to explain it: the status tag alone, to the page that offers Delete.
    expect(without.querySelector('.source-card-failure')).toBeNull();
    expect(within(without).getByRole('link', { name: 'Failed: open to delete' })).toBeTruthy();
  });

  test('a broken thumbnail falls back to dots once and is not asked for again', async () => {
    const { container } = renderView(<LibraryScreen />, bridgeWith([src('v', { hasVideo: true, thumbUrl: 'dovira://thumb/x' })]));
    await settle();
    fireEvent.error(container.querySelector('img.thumb')!);
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('.thumb.thumb-dots')).toBeTruthy();
  });
});

describe('Keep going', () => {
  test('rows link to the last practised sentence or the workspace; ready sources show what is learned', () => {
    const { container } = renderView(
      <KeepGoing sources={[src('a', { learnedCount: 2 }), src('b', { status: 'importing' })]} lastSegments={{ a: 'seg 1' }} />,
    );
    const rows = [...container.querySelectorAll('.keep-row')];
    expect(rows.map((r) => r.getAttribute('href'))).toEqual(['#/library/a?panel=practice&seg=seg+1', '#/library/b']);
    expect(rows.map((r) => r.querySelector('.muted')!.textContent)).toEqual(['2 of 4 sentences learned', 'Importing']);
    expect(container.querySelector('.keep-all')!.getAttribute('href')).toBe('#/library');
  });

  test('an audio-only row draws a wave and asks for the peaks of its last sentence, else its first minute; only when ready', async () => {
    const bridge = new FakeBridge()
      .reply('Library.Segments', { result: [{ id: 'seg 1', startMs: 5_000, endMs: 7_500 }] })
      .reply('Media.Peaks', { result: { state: 'available', startMs: 0, stepMs: 10, values: [200, 10] } });
    const { container } = renderView(
      <KeepGoing
        sources={[src('a'), src('b', { durationMs: 200_000 }), src('c', { status: 'importing' })]}
        lastSegments={{ a: 'seg 1' }}
      />,
      bridge,
    );
    await settle();
    expect(container.querySelectorAll('.keep-row canvas.keep-thumb')).toHaveLength(3);
    expect(bridge.callsOf('Library.Segments')).toEqual([['a']]);
    expect(bridge.callsOf('Media.Peaks').sort()).toEqual([['a', 5_000, 7_500], ['b', 0, 60_000]]);
  });
});
