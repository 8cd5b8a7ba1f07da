import { describe, expect, test } from 'vitest';
import type { ImportJob } from '../api/types';
import { jobActions, percent, stageLabel, stateLabel, stateTone } from './rules';

describe('what a job row offers', () => {
  const failed = (stage: string, code: string, retryable: boolean, id = 'j1'): ImportJob =>
    ({ id, stage, state: 'failed', error: code ? `${code}: message` : '', retryable });
  const none = { cancel: false, retry: false, startAgain: false, openSettings: false, openSource: false };
  test.each([
    ['missing subtitles never retried', failed('fetching_transcript', 'transcript.none', true), { ...none, startAgain: true }],
    ['bad link', failed('probing', 'invalid.argument', true), { ...none, startAgain: true }],
    ['whisper output garbage at asr', failed('asr', 'asr.invalid_output', true), { ...none, startAgain: true }],
    ['output limit outside asr is retryable', failed('segmenting', 'asr.output_limit', true), { ...none, retry: true }],
    ['missing model: settings and retry', failed('asr', 'asr.model_missing', true), { ...none, retry: true, openSettings: true }],
    ['missing tool at asr, retryable', failed('asr', 'toolchain.missing', true), { ...none, retry: true, openSettings: true }],
    ['network failure', failed('fetching_audio', 'fetch.failed', true), { ...none, retry: true }],
    // The back end refuses these: no Retry, the start-again note instead.
    ['model in use, not retryable', failed('asr', 'asr.model_in_use', false), { ...none, startAgain: true }],
    ['superseded job', failed('fetching_audio', 'fetch.failed', false), { ...none, startAgain: true }],
    ['retryable flag missing', { id: 'j', stage: 'probing', state: 'failed', error: 'fetch.failed: x' }, { ...none, startAgain: true }],
    ['speech-model job failing', failed('asr', 'asr.model_corrupt', true, 'model:base.en'), { ...none, openSettings: true }],
    ['cancelled', { id: 'j', stage: 'asr', state: 'cancelled', retryable: true }, none],
    ['running', { id: 'j', stage: 'asr', state: 'running', progress: 0.3 }, { ...none, cancel: true }],
    ['done with a source', { id: 'j', stage: 'ready', state: 'done', sourceId: 's1' }, { ...none, openSource: true }],
    ['done speech-model job', { id: 'model:x', stage: 'ready', state: 'done', sourceId: 's1' }, none],
  ] as [string, ImportJob, object][])('%s', (_name, job, want) => {
    expect(jobActions(job)).toEqual(want);
  });
});

test('labels, tones and percentages', () => {
  expect([stageLabel('fetching_audio'), stageLabel('asr'), stageLabel('mystery'), stageLabel(undefined)])
    .toEqual(['Getting audio', 'Transcribing', 'Waiting', 'Waiting']);
  expect(['failed', 'cancelled', 'done', 'running', 'odd'].map((s) => [stateLabel(s), stateTone(s)])).toEqual([
    ['Failed', 'bad'], ['Cancelled', 'bad'], ['Done', 'ok'], ['In progress', 'busy'], ['In progress', 'bad'],
  ]);
  expect([percent(0.555), percent(1.7), percent(-1), percent(NaN), percent(undefined)]).toEqual([56, 100, 0, 0, 0]);
});
