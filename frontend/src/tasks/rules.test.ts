import { describe, expect, test } from 'vitest';
import type { ImportJob } from '../api/types';
import { failureHelp, failureText, jobActions, jobName, lastJobOf, lastJobs, percent, stageLabel, stateLabel, stateTone } from './rules';

describe('what a job row offers', () => {
  const failed = (stage: string, code: string, retryable: boolean, id = 'j1'): ImportJob =>
    ({ id, stage, state: 'failed', error: code ? `${code}: message` : '', retryable });
  const none = { cancel: false, retry: false, startAgain: false, openSettings: false, openSource: false, dismiss: false };
  // Every failed or cancelled job can be taken off the list.
  const ended = { ...none, dismiss: true };
  test.each([
    ['missing subtitles never retried', failed('fetching_transcript', 'transcript.none', true), { ...ended, startAgain: true }],
    ['bad link', failed('probing', 'invalid.argument', true), { ...ended, startAgain: true }],
    ['whisper output garbage at asr', failed('asr', 'asr.invalid_output', true), { ...ended, startAgain: true }],
    ['output limit outside asr is retryable', failed('segmenting', 'asr.output_limit', true), { ...ended, retry: true }],
    ['missing model: settings and retry', failed('asr', 'asr.model_missing', true), { ...ended, retry: true, openSettings: true }],
    ['missing tool at asr, retryable', failed('asr', 'toolchain.missing', true), { ...ended, retry: true, openSettings: true }],
    ['network failure', failed('fetching_audio', 'fetch.failed', true), { ...ended, retry: true }],
    // The back end refuses these: no Retry, the start-again note instead.
    ['model in use, not retryable', failed('asr', 'asr.model_in_use', false), { ...ended, startAgain: true }],
    ['superseded job', failed('fetching_audio', 'fetch.failed', false), { ...ended, startAgain: true }],
    ['retryable flag missing', { id: 'j', stage: 'probing', state: 'failed', error: 'fetch.failed: x' }, { ...ended, startAgain: true }],
    ['speech-model job failing', failed('asr', 'asr.model_corrupt', true, 'model:base.en'), { ...ended, openSettings: true }],
    // The back end restarts a cancelled job where it stopped.
    ['cancelled', { id: 'j', stage: 'asr', state: 'cancelled', retryable: true }, { ...ended, retry: true }],
    ['cancelled, refused by the back end', { id: 'j', stage: 'asr', state: 'cancelled', retryable: false }, ended],
    ['cancelled speech-model job', { id: 'model:x', stage: 'asr', state: 'cancelled', retryable: true }, ended],
    ['running', { id: 'j', stage: 'asr', state: 'running', progress: 0.3 }, { ...none, cancel: true }],
    ['done with a source', { id: 'j', stage: 'ready', state: 'done', sourceId: 's1' }, { ...none, openSource: true }],
    ['done speech-model job', { id: 'model:x', stage: 'ready', state: 'done', sourceId: 's1' }, none],
    // A file gone since its import (a drive not plugged in) is brought back: no start-again note.
    ['file missing', { ...failed('segmenting', 'store.io', false), file: '/m/a.ogg', fileProblem: 'missing' }, ended],
    ['hung chosen file, retryable', { ...failed('fetching_audio', 'store.io', true), file: '/m/a.mp3', fileProblem: 'not_answering' }, { ...ended, retry: true }],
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

describe('why a job failed and the ways forward', () => {
  const failed = (over: Partial<ImportJob>): ImportJob => ({ id: 'j', state: 'failed', stage: 'probing', retryable: true, ...over });
  const speech = { settingsPath: '/settings?section=speech&focus=models', settingsLabel: 'Open speech settings', subtitleInstead: true };
  const tools = { settingsPath: '/settings?section=tools', settingsLabel: 'Open download tools settings', subtitleInstead: false };
  test.each([
    ['outdated yt-dlp names the version',
      failed({ error: 'toolchain.outdated: x', tool: 'yt-dlp', toolHint: 'toolchain.outdated', toolMinimum: '2025.11.12' }),
      'yt-dlp is too old: Dovira needs version 2025.11.12 or later. Update it, then retry.', tools],
    ['missing yt-dlp', failed({ error: 'toolchain.missing: x', tool: 'yt-dlp', toolHint: 'toolchain.missing' }),
      'yt-dlp is not installed. Install it, then retry.', tools],
    ['a file gone since its import is named, to be brought back',
      failed({ stage: 'segmenting', error: 'store.io: x', retryable: false, file: '/media/usb/a.ogg', fileProblem: 'missing' }),
      '/media/usb/a.ogg is no longer there. If it is on a drive that is not connected, connect it and start Dovira again: the source becomes ready again. Importing it again would start its reviews anew.', null],
    ['a chosen file whose drive stopped answering is named',
      failed({ stage: 'fetching_audio', error: 'store.io: x', file: '/media/usb/a.mp3', fileProblem: 'not_answering' }),
      'The drive holding /media/usb/a.mp3 is not answering. Check that the disk or network share is connected, then try again.', null],
    // The public table lacks the code, so the error text is the internal one; the hint still tells.
    ['yt-dlp without a JavaScript runtime', failed({ error: 'internal: x', tool: 'yt-dlp', toolHint: 'toolchain.js_runtime_missing' }),
      'yt-dlp cannot be used: yt-dlp needs a JavaScript runtime such as Deno to download from YouTube.', tools],
    ['whisper-cli missing at the speech stage',
      failed({ stage: 'asr', error: 'toolchain.missing: x', tool: 'whisper-cli', toolHint: 'toolchain.missing' }),
      'whisper-cli is not installed. Install it, then retry.', speech],
    // Both pieces at once, so that installing one does not lead to a second failure for the other.
    ['whisper-cli and the model missing',
      failed({ stage: 'asr', error: 'toolchain.missing: x', tool: 'whisper-cli', toolHint: 'toolchain.missing', modelProblem: 'asr.model_missing' }),
      'Neither whisper-cli nor a speech model is installed. Install whisper-cli and download a model in the speech settings, then retry.', speech],
    ['whisper-cli too old and the model missing', failed({ stage: 'asr', error: 'asr.version_unsupported: x', modelProblem: 'asr.model_missing' }),
      'This whisper-cli version is not supported. Install version 1.9.5 or a later 1.x version. No speech model is installed either: download one in the speech settings.', speech],
    ['whisper-cli missing and the model damaged',
      failed({ stage: 'asr', error: 'toolchain.missing: x', tool: 'whisper-cli', toolHint: 'toolchain.missing', modelProblem: 'asr.model_corrupt' }),
      'whisper-cli is not installed. Install it, then retry. The speech model file is damaged as well: download or import it again.', speech],
    // What whisper-cli said last says why a run failed, where the code's text only says "try again".
    ['whisper-cli failed on the model', failed({ stage: 'asr', error: 'asr.failed: x', toolOutput: 'error: failed to load model [path]' }),
      'Speech recognition failed. Please try again. whisper-cli said: “error: failed to load model [path]”', null],
    // A crash's last line is only what it was printing; the signal says it crashed.
    ['whisper-cli crashed', failed({ stage: 'asr', error: 'asr.failed: x', toolSignal: 'SIGSEGV' }),
      'Speech recognition failed. Please try again. whisper-cli stopped with the signal SIGSEGV.', null],
    ['whisper-cli aborted on its error', failed({ stage: 'asr', error: 'asr.failed: x', toolSignal: 'SIGABRT', toolOutput: 'model is corrupted' }),
      'Speech recognition failed. Please try again. whisper-cli stopped with the signal SIGABRT after saying: “model is corrupted”', null],
    ['no speech model', failed({ stage: 'asr', error: 'asr.model_missing: x' }),
      'No speech model is installed. Download one in Settings (or import a file), then try again.', speech],
    ['an ordinary failure', failed({ error: 'fetch.failed: x' }), 'The media could not be downloaded. Check the address and try again.', null],
    // A job that was running when Dovira closed: its code is that of a failed download, and a
    // warning may follow the back end's words.
    ['interrupted by a restart',
      failed({ stage: 'asr', error: 'fetch.failed: The import stopped because Dovira closed before it finished. Retry to go on from where it stopped.; store.io: x' }),
      'The import stopped because Dovira closed before it finished. Retry to go on from where it stopped.', null],
    // A link that reached no server: the machine is offline, and the address is not to blame.
    ['a link that reached no server',
      failed({ error: 'fetch.failed: The media could not be downloaded: no server could be reached. Check the internet connection and try again.' }),
      'The media could not be downloaded: no server could be reached. Check the internet connection and try again.', null],
    ['speech-model job', failed({ id: 'model:base.en', stage: 'asr', error: 'asr.model_corrupt: x' }),
      'The speech model file is damaged. Download or import it again.', null],
  ] as [string, ImportJob, string, object | null][])('%s', (_name, job, text, help) => {
    expect(failureText(job)).toBe(text);
    expect(failureHelp(job)).toEqual(help);
  });

  test('the last job of a source, never a speech-model job', () => {
    const jobs: ImportJob[] = [
      { id: 'a', state: 'failed', sourceId: 's1' }, { id: 'b', state: 'done', sourceId: 's2' },
      { id: 'c', state: 'failed', sourceId: 's1' }, { id: 'model:x', state: 'failed', sourceId: 's1' },
    ];
    expect(lastJobOf(jobs, 's1')?.id).toBe('c');
    expect(lastJobOf(jobs, 's3')).toBeUndefined();
  });

  test('the last job of every source at once: the same answer as asking source by source', () => {
    const jobs: ImportJob[] = [
      { id: 'a', state: 'failed', sourceId: 's1' }, { id: 'b', state: 'done', sourceId: 's2' },
      { id: 'c', state: 'running', sourceId: 's1' }, { id: 'model:x', state: 'failed', sourceId: 's1' },
      { id: 'model:y', state: 'failed', sourceId: 's4' }, { id: 'd', state: 'queued' },
    ];
    const last = lastJobs(jobs);
    for (const id of ['s1', 's2', 's3', 's4']) expect(last.get(id), id).toBe(lastJobOf(jobs, id));
    expect([...last.keys()].sort()).toEqual(['s1', 's2']);
  });
});

// A job is named by its title, else by the address this page sent, else by the address the
// program answers (after a reload, in a second tab), and only then by its number.
describe('a job\'s name', () => {
  const names = (known: Record<string, string>) => ({ nameOf: (id: string) => known[id] ?? '' });
  test.each([
    ['the title first', { id: 'j', title: 'A talk', address: 'https://v.example/a' }, { j: 'https://v.example/b' }, 'A talk'],
    ['the address sent from this page', { id: 'j', title: '', address: 'https://v.example/a' }, { j: 'https://v.example/b' }, 'https://v.example/b'],
    ['the program\'s address after a reload', { id: 'j', title: '', address: 'https://v.example/a' }, {}, 'https://v.example/a'],
    ['the number last', { id: 'j' }, {}, 'Import 3'],
  ])('%s', (_, job, known, want) => {
    expect(jobName(job, names(known), 3)).toBe(want);
  });
});
