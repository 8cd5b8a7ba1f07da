import { afterEach, describe, expect, test } from 'vitest';
import { act, cleanup, fireEvent, screen } from '@testing-library/react';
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

  test.each([
    ['an import still running', source('importing'), [{ ...speechJob, state: 'running', error: '' }]],
    ['a failed source whose job is gone', source('failed'), []],
  ] as [string, Source, ImportJob[]][])('%s only says it is not ready', async (_name, s, jobs) => {
    renderView(<SourceNotReady source={s} />, new FakeBridge().reply('Import.Jobs', { result: jobs }));
    await settle();
    expect(screen.getByText('This source is not ready to watch yet.')).toBeTruthy();
    expect(screen.queryByRole('button')).toBeNull();
  });
});
