import { afterEach, describe, expect, test } from 'vitest';
import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import type { ImportJob } from '../api/types';
import { renderView } from '../library/testing';
import { seenKey } from '../stores/tasks';
import { FakeBridge, memoryStorage } from '../test/fakeBridge';
import { TasksScreen } from './TasksScreen';

afterEach(cleanup);
const settle = () => act(async () => {});

function countingStorage(initial: Record<string, string> = {}) {
  const s = memoryStorage(initial);
  const writes: string[] = [];
  return { ...s, writes, setItem: (k: string, v: string) => { if (k === seenKey) writes.push(k); s.setItem(k, v); return undefined; } };
}

describe('tasks store', () => {
  test('events before a reload are replaced by it, later ones upsert; the seen set is written only when it changes', async () => {
    const bridge = new FakeBridge().hold('Import.Jobs');
    const storage = countingStorage({ [seenKey]: JSON.stringify(['gone', 'j2']) });
    const { deps } = renderView(<></>, bridge, storage);
    const { tasks } = deps;
    tasks.follow();
    bridge.emit('ImportProgress', { id: 'early', state: 'running' });
    const reload = tasks.reload();
    bridge.emit('ImportProgress', { id: 'j1', state: 'running', progress: 0.2 });
    bridge.pending[0].resolve([{ id: 'j1', state: 'running', progress: 0.1 }, { id: 'j2', state: 'failed' }]);
    await reload;
    expect(tasks.jobs.get().map((j) => j.id)).toEqual(['j1', 'j2']);
    bridge.emit('ImportProgress', { id: 'j1', state: 'failed', progress: 0.5 });
    bridge.emit('ImportProgress', { id: 'j3', state: 'running' });
    expect(tasks.jobs.get().map((j) => `${j.id}:${j.state}`)).toEqual(['j1:failed', 'j2:failed', 'j3:running']);
    expect(storage.writes).toEqual([seenKey]); // "gone" dropped
    tasks.markSeen();
    tasks.markSeen();
    expect(storage.writes).toEqual([seenKey, seenKey]);
    expect(JSON.parse(storage.map.get(seenKey)!)).toEqual(['j2', 'j1']);
    bridge.hold('Import.Jobs');
    const again = tasks.reload();
    bridge.pending[1].resolve([{ id: 'j1', state: 'failed' }, { id: 'j2', state: 'failed' }]);
    await again;
    expect(storage.writes).toHaveLength(2);
  });
});

const job = (over: Partial<ImportJob> & { id: string }): ImportJob => ({ state: 'running', stage: 'queued', ...over });

describe('Tasks screen', () => {
  test('empty: the empty state links to the Library', async () => {
    renderView(<TasksScreen />, new FakeBridge().reply('Import.Jobs', { result: [] }));
    await settle();
    expect(screen.getByText('Nothing running')).toBeTruthy();
    expect(screen.getByRole('link', { name: 'Add a source in Library' }).getAttribute('href')).toBe('#/library');
    expect(document.title).toBe('Tasks · Dovira');
  });

  test('groups newest first, labels, progress and actions; opening marks failures seen; retry and cancel reload', async () => {
    const jobs: ImportJob[] = [
      job({ id: 'j1', state: 'done', stage: 'ready', sourceId: 's/1', title: 'Old talk' }),
      job({ id: 'j2', state: 'failed', stage: 'fetching_transcript', error: 'transcript.none: no subtitles', retryable: true }),
      job({ id: 'j3', state: 'failed', stage: 'asr', error: 'asr.model_missing: gone', retryable: true, title: 'Lecture' }),
      job({ id: 'j4', state: 'running', stage: 'fetching_audio', progress: 0.426, title: 'Podcast' }),
      job({ id: 'model:small.en', state: 'running', stage: 'queued', progress: 0.5, title: 'ggml-small.en.bin' }),
    ];
    const bridge = new FakeBridge().reply('Import.Jobs', { result: jobs }).reply('Import.Retry', { result: null }).reply('Import.Cancel', { result: null });
    const storage = memoryStorage();
    const { container, deps } = renderView(<TasksScreen />, bridge, storage);
    deps.tasks.follow(); // the rail's subscription
    await settle();
    const cards = [...container.querySelectorAll('.task-card')];
    expect(cards.map((c) => c.querySelector('h2')!.textContent)).toEqual(['In progress 2', 'Needs attention 2', 'Done 1']);
    const titles = (c: Element) => [...c.querySelectorAll('.job-title')].map((x) => x.textContent);
    expect(titles(cards[0])).toEqual(['Speech model: ggml-small.en.bin', 'Podcast']);
    expect(titles(cards[1])).toEqual(['Lecture', 'Import 2']);
    const podcast = cards[0].querySelectorAll('.job-row')[1];
    expect(podcast.querySelector('.job-stage')!.textContent).toBe('Getting audio');
    expect(podcast.querySelector('progress')!.getAttribute('aria-valuetext')).toBe('43% complete');
    expect(cards[0].querySelector('.job-row')!.querySelector('.job-stage')).toBeNull();
    expect(JSON.parse(storage.map.get(seenKey)!)).toEqual(['j2', 'j3']);

    const [lecture, none] = cards[1].querySelectorAll('.job-row');
    expect(within(lecture as HTMLElement).getByRole('alert').textContent).not.toContain('gone');
    expect(within(lecture as HTMLElement).getByRole('link', { name: 'Open speech settings' }).getAttribute('href')).toBe('#/settings?section=speech&focus=models');
    expect(none.textContent).toContain('Retrying cannot fix this.');
    expect(within(none as HTMLElement).queryByRole('button', { name: 'Retry' })).toBeNull();
    expect(within(cards[2] as HTMLElement).getByRole('link', { name: 'Open in Library' }).getAttribute('href')).toBe('#/library/s%2F1');

    fireEvent.click(within(lecture as HTMLElement).getByRole('button', { name: 'Retry' }));
    await settle();
    expect(bridge.callsOf('Import.Retry')).toEqual([['j3']]);
    fireEvent.click(within(podcast as HTMLElement).getByRole('button', { name: 'Cancel import' }));
    await settle();
    expect(bridge.callsOf('Import.Cancel')).toEqual([['j4']]);
    expect(bridge.callsOf('Import.Jobs').length).toBeGreaterThanOrEqual(3);

    // A failure pushed while the screen is open is marked seen at once.
    act(() => bridge.emit('ImportProgress', job({ id: 'j4', state: 'failed', stage: 'fetching_audio', error: 'fetch.failed: x', retryable: true })));
    expect(JSON.parse(storage.map.get(seenKey)!)).toEqual(['j2', 'j3', 'j4']);
  });

  test('a cancelled import can be retried; a failed or cancelled one can be dismissed, and the list drops it', async () => {
    const jobs: ImportJob[] = [
      job({ id: 'j1', state: 'failed', stage: 'fetching_transcript', error: 'transcript.none: no subtitles', retryable: true, title: 'Silent' }),
      job({ id: 'j2', state: 'cancelled', stage: 'fetching_audio', retryable: true, title: 'Stopped' }),
    ];
    const bridge = new FakeBridge().reply('Import.Jobs', { result: jobs }).reply('Import.Retry', { result: null }).reply('Import.Dismiss', { result: null });
    const { container } = renderView(<TasksScreen />, bridge);
    await settle();
    const rows = () => [...container.querySelectorAll('.job-row')] as HTMLElement[];
    const [stopped, silent] = rows();
    expect(within(stopped).getAllByRole('button').map((b) => b.textContent)).toEqual(['Retry', 'Dismiss']);
    expect(within(silent).getAllByRole('button').map((b) => b.textContent)).toEqual(['Dismiss']);
    fireEvent.click(within(stopped).getByRole('button', { name: 'Retry' }));
    await settle();
    expect(bridge.callsOf('Import.Retry')).toEqual([['j2']]);
    bridge.reply('Import.Jobs', { result: [jobs[1]] });
    fireEvent.click(within(silent).getByRole('button', { name: 'Dismiss' }));
    await settle();
    expect(bridge.callsOf('Import.Dismiss')).toEqual([['j1']]);
    expect(rows().map((r) => r.querySelector('.job-title')!.textContent)).toEqual(['Stopped']);
  });

  // A retried job moves to the running group, and one that fails again at once moves back: the
  // focus follows it both ways, and stays on its Retry for the next try.
  test('the focus follows a retried job that fails again at once back to its Retry', async () => {
    // A failure the settings can mend: the row's first control is the link to them, before Retry.
    const failed = job({ id: 'j1', state: 'failed', stage: 'asr', error: 'asr.model_missing: gone', retryable: true, title: 'Talk' });
    const bridge = new FakeBridge().reply('Import.Jobs', { result: [failed] }).reply('Import.Retry', { result: null });
    const { container, deps } = renderView(<TasksScreen />, bridge);
    deps.tasks.follow();
    await settle();
    const row = () => container.querySelector('.job-row') as HTMLElement;
    const retry = within(row()).getByRole('button', { name: 'Retry' });
    retry.focus();
    bridge.reply('Import.Jobs', { result: [{ ...failed, state: 'running', error: '' }] });
    fireEvent.click(retry);
    await settle();
    expect(document.activeElement).toBe(within(row()).getByRole('button', { name: 'Cancel import' }));
    await act(async () => bridge.emit('ImportProgress', failed));
    expect(document.activeElement).toBe(within(row()).getByRole('button', { name: 'Retry' }));
  });

  test('a double click on Retry retries once: the row waits until the list says what the retry did', async () => {
    const cancelled = job({ id: 'j1', state: 'cancelled', stage: 'fetching_audio', retryable: true, title: 'Stopped' });
    const bridge = new FakeBridge().reply('Import.Jobs', { result: [cancelled] }).hold('Import.Retry');
    const { container, toasts } = renderView(<TasksScreen />, bridge);
    await settle();
    const retry = within(container.querySelector('.job-row') as HTMLElement).getByRole('button', { name: 'Retry' });
    fireEvent.click(retry);
    fireEvent.click(retry);
    await settle();
    expect(bridge.callsOf('Import.Retry')).toEqual([['j1']]);
    expect(retry.hasAttribute('disabled')).toBe(true);
    bridge.hold('Import.Jobs');
    await act(async () => bridge.pending.find((p) => p.name === 'Import.Retry')!.resolve(null));
    // Still the old list: a click now would be refused by the back end as well.
    fireEvent.click(retry);
    expect(bridge.callsOf('Import.Retry')).toHaveLength(1);
    await act(async () => bridge.pending.find((p) => p.name === 'Import.Jobs')!.resolve([{ ...cancelled, state: 'running' }]));
    expect(container.querySelector('.job-row button')!.textContent).toBe('Cancel import');
    expect(toasts.get()).toEqual([]);
  });

  test.each([
    ['an unfinished source', { result: { id: 's1', title: 'Stopped talk', status: 'cancelled' } }, ['“Stopped talk” stays in the Library, unfinished. Open it there to delete it.']],
    ['a ready source (a transcription again)', { result: { id: 's1', title: 'Stopped talk', status: 'ready' } }, []],
    ['no source', { error: 'invalid.argument: source_missing' }, []],
  ])('dismissing the job of %s', async (_, reply, said) => {
    const stopped = job({ id: 'j1', state: 'cancelled', stage: 'fetching_audio', retryable: true, title: 'Stopped', sourceId: 's1' });
    const bridge = new FakeBridge().reply('Import.Jobs', { result: [stopped] }).reply('Import.Dismiss', { result: null }).reply('Library.Get', reply);
    const { container, toasts } = renderView(<TasksScreen />, bridge);
    await settle();
    bridge.reply('Import.Jobs', { result: [] });
    fireEvent.click(within(container.querySelector('.job-row') as HTMLElement).getByRole('button', { name: 'Dismiss' }));
    await settle();
    expect(bridge.callsOf('Import.Dismiss')).toEqual([['j1']]);
    expect(toasts.get().map((x) => x.text)).toEqual(said);
  });

  test('a failure for want of a tool names it, with the way to its settings; the speech stage also offers subtitles', async () => {
    const jobs: ImportJob[] = [
      job({ id: 'j1', state: 'failed', stage: 'probing', error: 'toolchain.outdated: The external tool is too old.', retryable: true,
        tool: 'yt-dlp', toolHint: 'toolchain.outdated', toolMinimum: '2025.11.12' }),
      job({ id: 'j2', state: 'failed', stage: 'asr', error: 'toolchain.missing: Install the required external tool to continue.',
        retryable: true, tool: 'whisper-cli', toolHint: 'toolchain.missing' }),
    ];
    const { container } = renderView(<TasksScreen />, new FakeBridge().reply('Import.Jobs', { result: jobs }));
    await settle();
    const [speech, link] = [...container.querySelectorAll('.job-row')] as HTMLElement[];
    expect(within(link).getByRole('alert').textContent).toBe('yt-dlp is too old: Dovira needs version 2025.11.12 or later. Update it, then retry.');
    expect(within(link).getByRole('link', { name: 'Open download tools settings' }).getAttribute('href')).toBe('#/settings?section=tools');
    expect(within(link).getByRole('button', { name: 'Retry' })).toBeTruthy();
    expect(within(speech).getByRole('alert').textContent).toBe('whisper-cli is not installed. Install it, then retry.');
    expect(speech.textContent).toContain('Or import the audio again together with its subtitle file (.srt or .vtt)');
    expect(within(speech).getAllByRole('link').map((a) => a.textContent)).toEqual(['Open speech settings']);
  });
});
