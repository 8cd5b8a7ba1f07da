// How an import job reads on the page: its stage and state labels, and which actions a row offers.
import type { ImportJob } from '../api/types';
import { t, type MessageKey } from '../i18n/i18n';
import { parseError } from '../stores/errors';

const stageKeys: Record<string, MessageKey> = {
  queued: 'importStageQueued',
  probing: 'importStageProbing',
  fetching_audio: 'importStageFetchingAudio',
  fetching_transcript: 'importStageFetchingTranscript',
  asr: 'importStageAsr',
  segmenting: 'importStageSegmenting',
  ready: 'importStageReady',
};

export function stageLabel(stage: string | undefined): string {
  return t(stageKeys[stage ?? ''] ?? 'importStageQueued');
}

export function stateLabel(state: string | undefined): string {
  if (state === 'failed') return t('importStateFailed');
  if (state === 'cancelled') return t('importStateCancelled');
  if (state === 'done') return t('importStateDone');
  return t('importStateRunning');
}

export type Tone = 'ok' | 'busy' | 'bad';

export function stateTone(state: string | undefined): Tone {
  if (state === 'done') return 'ok';
  if (state === 'running') return 'busy';
  return 'bad';
}

export const isModelJob = (job: Pick<ImportJob, 'id'>) => job.id.startsWith('model:');

// The progress as a whole percentage of the clamped value.
export function percent(progress: number | undefined): number {
  const p = typeof progress === 'number' && Number.isFinite(progress) ? progress : 0;
  return Math.round(Math.min(1, Math.max(0, p)) * 100);
}

// Failures that come back the same however often they are retried.
const startAgainCodes: ReadonlySet<string> = new Set([
  'transcript.parse', 'transcript.none', 'audio.decode', 'audio.unsupported_format', 'fetch.unavailable', 'invalid.argument',
]);
const startAgainAsrCodes: ReadonlySet<string> = new Set(['asr.output_limit', 'asr.invalid_output']);

// Failures of the speech stage that the speech settings can fix.
export const speechSettingsCodes: ReadonlySet<string> = new Set([
  'toolchain.missing', 'toolchain.outdated', 'asr.model_missing', 'asr.model_corrupt', 'asr.version_unsupported',
]);

// Retranscriptions that failed with these are not offered again.
export const notRetriedCodes: ReadonlySet<string> = new Set(['asr.output_limit', 'asr.invalid_output']);

export const errorCode = (error: string | undefined) => (error ? parseError(error).code : '');

export interface JobActions {
  cancel: boolean;
  retry: boolean;
  // The "fix the file and import again" note.
  startAgain: boolean;
  openSettings: boolean;
  openSource: boolean;
}

// Retry is offered only where the back end will take it: beside the code rules, the job must be
// marked `retryable` (which the back end derives from the same rule its Retry applies), so a job
// it would refuse (a model in use, a superseded job) gets the start-again note instead.
export function jobActions(job: ImportJob): JobActions {
  const model = isModelJob(job);
  const code = errorCode(job.error);
  const failed = job.state === 'failed';
  const hopeless = failed && !model && (startAgainCodes.has(code) || (job.stage === 'asr' && startAgainAsrCodes.has(code)));
  const retry = failed && !model && !hopeless && job.retryable === true;
  return {
    cancel: job.state === 'running',
    retry,
    startAgain: failed && !model && !retry,
    openSettings: job.stage === 'asr' && speechSettingsCodes.has(code),
    openSource: job.state === 'done' && !model && !!job.sourceId,
  };
}

export const speechSettingsPath = '/settings?section=speech&focus=models';
