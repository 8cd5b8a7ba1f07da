import { afterEach, describe, expect, test, vi } from 'vitest';
import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import type { ImportJob, Source } from '../api/types';
import { FakeBridge } from '../test/fakeBridge';
import { SourceNotReady } from './SourceFailure';
import { renderView } from './testing';

afterEach(cleanup);
const settle = () => act(async () => {});

const source = (status: string): Source => ({ id: 's1', title: 'Talk', status, durationMs: 4000, segmentCount: 0 });
const speechJob: ImportJob = {
  id: 'j1', sourceId: 's1', stage: 'asr', state: 'failed', error: 'toolchain.missing: Install the required external tool to continue.',
  retryable: true, tool: 'whisper-cli', toolHint: 'toolchain.missing',
};

describe('the page of a source that cannot be watched', () => {
  test('a failed import says why, offers both ways forward and Retry', async () => {
    const bridge = new FakeBridge().reply('Import.Jobs', { result: [speechJob] }).reply('Import.Retry', { result: null });
    renderView(<SourceNotReady source={source('failed')} />, bridge);
    await settle();
    expect(screen.getByRole('heading', { name: 'This source could not be imported.' })).toBeTruthy();
    expect(screen.getByText('whisper-cli is not installed. Install it, then retry.')).toBeTruthy();
    expect(screen.getByText(/^Or import the audio again together with its subtitle file/)).toBeTruthy();
    expect(screen.queryByText('This source is not ready to watch yet.')).toBeNull();
    const links = screen.getAllByRole('link').map((a) => [a.textContent, a.getAttribute('href')]);
    expect(links).toEqual([
      ['Open speech settings', '#/settings?section=speech&focus=models'],
      ['Add a source in Library', '#/library'],
      ['Open in Tasks', '#/tasks'],
    ]);
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await settle();
    expect(bridge.callsOf('Import.Retry')).toEqual([['j1']]);
  });

  test('an import still running shows its stage and progress with Cancel, and asks for the source again when it ends', async () => {
    const running: ImportJob = { id: 'j1', sourceId: 's1', stage: 'fetching_audio', state: 'running', progress: 0.25 };
    const bridge = new FakeBridge().reply('Import.Jobs', { result: [running] }).reply('Import.Cancel', { result: null });
    const onChanged = vi.fn();
    const { deps } = renderView(<SourceNotReady source={source('importing')} onChanged={onChanged} />, bridge);
    deps.tasks.follow(); // the rail's subscription
    await settle();
    expect(screen.getByRole('heading', { name: 'This source is being imported.' })).toBeTruthy();
    expect(screen.getByRole('progressbar', { name: 'Getting audio' }).getAttribute('aria-valuetext')).toBe('25% complete');
    expect(screen.queryByText('This source is not ready to watch yet.')).toBeNull();
    expect(screen.queryByText(/transcribed/)).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel import' }));
    await settle();
    expect(bridge.callsOf('Import.Cancel')).toEqual([['j1']]);
    // Progress is followed in place; only the job's end changes the source.
    act(() => bridge.emit('ImportProgress', { ...running, stage: 'segmenting', progress: 0.9 }));
    expect(screen.getByRole('progressbar', { name: 'Splitting into sentences' }).getAttribute('aria-valuetext')).toBe('90% complete');
    expect(onChanged).not.toHaveBeenCalled();
    act(() => bridge.emit('ImportProgress', { ...running, stage: 'ready', state: 'done', progress: 1 }));
    expect(onChanged).toHaveBeenCalledTimes(1);
  });

  test('a cancelled import says so, offers Retry, and follows the retried job', async () => {
    const cancelled: ImportJob = { id: 'j1', sourceId: 's1', stage: 'fetching_audio', state: 'cancelled', retryable: true };
    const bridge = new FakeBridge().reply('Import.Jobs', { result: [cancelled] }).reply('Import.Retry', { result: null });
    const onChanged = vi.fn();
    const { deps } = renderView(<SourceNotReady source={source('cancelled')} onChanged={onChanged} />, bridge);
    deps.tasks.follow();
    await settle();
    expect(screen.getByRole('heading', { name: 'The import of this source was cancelled.' })).toBeTruthy();
    expect(screen.queryByText('This source is not ready to watch yet.')).toBeNull();
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(['Retry', 'Delete source']);
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await settle();
    expect(bridge.callsOf('Import.Retry')).toEqual([['j1']]);
    expect(onChanged).not.toHaveBeenCalled();
    act(() => bridge.emit('ImportProgress', { ...cancelled, state: 'running', progress: 0.1 }));
    expect(onChanged).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('button', { name: 'Cancel import' })).toBeTruthy();
  });

  test('delete from the page: confirmation, then the source goes, the task counts are read again and the Library opens', async () => {
    const hopeless: ImportJob = { id: 'j1', sourceId: 's1', stage: 'fetching_transcript', state: 'failed', error: 'transcript.none: x', retryable: true };
    const bridge = new FakeBridge().reply('Import.Jobs', { result: [hopeless] }).reply('Library.Delete', { result: null });
    window.location.hash = '#/library/s1';
    const { deps, toasts } = renderView(<SourceNotReady source={source('failed')} />, bridge);
    await settle();
    expect(screen.queryByRole('button', { name: 'Retry' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Delete source' }));
    const dialog = document.querySelector('dialog')!;
    expect(dialog.textContent).toContain('Delete “Talk”?');
    expect(bridge.callsOf('Library.Delete')).toEqual([]);
    bridge.reply('Import.Jobs', { result: [] });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Delete source', hidden: true }));
    await settle();
    expect(bridge.callsOf('Library.Delete')).toEqual([['s1']]);
    expect(deps.tasks.jobs.get()).toEqual([]);
    expect(toasts.get().map((x) => x.text)).toEqual(['Source deleted.']);
    expect(window.location.hash).toBe('#/library');
  });

  test.each([
    ['an import not yet listed', source('importing'), [], 'This source is not ready to watch yet.', []],
    ['a failed source whose job was dismissed', source('failed'), [],
      'Its import was dismissed from Tasks, so the reason is no longer kept. Delete the source, and add it again in Library if you want it.', ['Delete source']],
    ['a cancelled source whose job is gone', source('cancelled'), [],
      'Nothing more will happen to it: delete the source, and add it again in Library if you want it.', ['Delete source']],
  ] as [string, Source, ImportJob[], string, string[]][])('%s', async (_name, s, jobs, text, buttons) => {
    renderView(<SourceNotReady source={s} />, new FakeBridge().reply('Import.Jobs', { result: jobs }));
    await settle();
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.queryAllByRole('button').map((b) => b.textContent)).toEqual(buttons);
  });
});
