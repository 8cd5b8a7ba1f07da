// How an import job reads on the page: its stage and state labels, and which actions a row offers.
import type { ImportJob } from '../api/types';
import { t, type MessageKey } from '../i18n/i18n';
import { toolHintText } from '../settings/tools';
import { codeMessage, parseError } from '../stores/errors';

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

// How a job is named: its title, else what the page asked to import, else its place in the list.
export function jobName(job: Pick<ImportJob, 'id' | 'title' | 'address'>, names: { nameOf(id: string): string }, number: number): string {
  return job.title || names.nameOf(job.id) || job.address || t('importJobLabel', { number });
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
  // Takes a failed or cancelled job off the list (its source stays).
  dismiss: boolean;
}

// Retry is offered only where the back end will take it: beside the code rules, the job must be
// marked `retryable` (which the back end derives from the same rule its Retry applies), so a job
// it would refuse (a model in use, a superseded job) gets the start-again note instead. A
// cancelled import starts again where it stopped, as a failed one does.
export function jobActions(job: ImportJob): JobActions {
  const model = isModelJob(job);
  const code = errorCode(job.error);
  const failed = job.state === 'failed';
  const cancelled = job.state === 'cancelled';
  const hopeless = failed && !model && (startAgainCodes.has(code) || (job.stage === 'asr' && startAgainAsrCodes.has(code)));
  const retry = (failed || cancelled) && !model && !hopeless && job.retryable === true;
  // A file that is gone is brought back, not imported again: that would lose its reviews.
  const broughtBack = failed && fileMissing(job);
  return {
    cancel: job.state === 'running',
    retry,
    startAgain: failed && !model && !retry && !broughtBack,
    openSettings: job.stage === 'asr' && speechSettingsCodes.has(code),
    openSource: job.state === 'done' && !model && !!job.sourceId,
    dismiss: failed || cancelled,
  };
}

export const speechSettingsPath = '/settings?section=speech&focus=models';

export const toolSettingsPath = '/settings?section=tools';

// Why a job failed, in the user's words. A failure because of an external program names it (and
// the version an outdated one must reach): the code's own text cannot, and a tool-status code
// that the public table lacks would read as an unexpected error.
export function failureText(job: ImportJob): string {
  const text = reasonText(job);
  const said = toolSaidText(job);
  return said ? `${text} ${said}` : text;
}

// What whisper-cli said last says why a run failed where the code's own text only says "try
// again"; a run that a signal ended is said to have stopped with it, since its last line is only
// what it was printing then (an abort's, which comes with it, is its error).
export function toolSaidText(job: Pick<ImportJob, 'stage' | 'toolOutput' | 'toolSignal'>): string {
  if (job.stage !== 'asr') return '';
  if (job.toolSignal) {
    const values = { tool: 'whisper-cli', signal: job.toolSignal, line: job.toolOutput ?? '' };
    return job.toolOutput ? t('importToolStoppedSaying', values) : t('importToolStopped', values);
  }
  return job.toolOutput ? t('importToolSaid', { tool: 'whisper-cli', line: job.toolOutput }) : '';
}

function reasonText(job: ImportJob): string {
  const text = toolFailureText(job);
  // whisper-cli and the model are both needed: naming only one would send the user back twice.
  const model = job.stage === 'asr' ? job.modelProblem ?? '' : '';
  if (model === 'asr.model_missing' && job.tool === 'whisper-cli' && job.toolHint === 'toolchain.missing') return t('importAsrNothingInstalled');
  if (model === 'asr.model_missing') return `${text} ${t('importAsrModelAlsoMissing')}`;
  if (model === 'asr.model_corrupt') return `${text} ${t('importAsrModelAlsoDamaged')}`;
  return text;
}

// A failed job whose file is gone since its import (a drive not plugged in): the next start with
// the file back makes its source ready again, so no stage of the import failed.
export function fileMissing(job: Pick<ImportJob, 'fileProblem' | 'file'>): boolean {
  return job.fileProblem === 'missing' && !!job.file;
}

function toolFailureText(job: ImportJob): string {
  if (fileMissing(job)) return t('importFileMissing', { file: job.file ?? '' });
  if (job.fileProblem === 'not_answering' && job.file) return t('errorDriveNotAnswering', { file: job.file });
  const tool = job.tool ?? '';
  if (tool) {
    if (job.toolHint === 'toolchain.missing') return t('importToolMissing', { tool });
    if (job.toolHint === 'toolchain.outdated') {
      return job.toolMinimum ? t('importToolOutdated', { tool, minimum: job.toolMinimum }) : t('importToolTooOld', { tool });
    }
    const problem = toolHintText(job.toolHint);
    if (problem) return t('importToolProblem', { tool, problem });
  }
  const own = ownWords(job);
  if (own) return t(own);
  return codeMessage(errorCode(job.error));
}

// Failures that keep the code of a failed download, whose text would send the user to check an
// address: a job that was running when Dovira closed (a local file never had one), and a link
// that reached no server at all (the machine is offline). The back end says these in the
// catalog's own words instead, which the page knows.
function ownWords(job: ImportJob): 'importInterrupted' | 'importOffline' | undefined {
  const { code, message } = parseError(job.error ?? '');
  if (code !== 'fetch.failed') return undefined;
  return (['importInterrupted', 'importOffline'] as const).find((key) => message.startsWith(t(key)));
}

export interface FailureHelp {
  // Where the missing piece is set up, and the link's label.
  settingsPath: string;
  settingsLabel: string;
  // Audio that needs speech recognition can come with its subtitle file instead.
  subtitleInstead: boolean;
}

// The ways forward of a failed import job beside Retry, or null when there are none to offer.
export function failureHelp(job: ImportJob): FailureHelp | null {
  if (job.state !== 'failed' || isModelJob(job)) return null;
  if (job.stage === 'asr' && speechSettingsCodes.has(errorCode(job.error))) {
    return { settingsPath: speechSettingsPath, settingsLabel: t('importOpenSettings'), subtitleInstead: true };
  }
  if (job.tool === 'yt-dlp' || job.tool === 'ffmpeg') {
    return { settingsPath: toolSettingsPath, settingsLabel: t('importOpenToolSettings'), subtitleInstead: false };
  }
  return null;
}

// `lastJobOf` for every source at once, in one pass: a thousand sources each looking through a
// thousand jobs would cost a million steps.
export function lastJobs(jobs: readonly ImportJob[]): Map<string, ImportJob> {
  const last = new Map<string, ImportJob>();
  for (const job of jobs) if (job.sourceId !== undefined && !isModelJob(job)) last.set(job.sourceId, job);
  return last;
}

// The job that last worked on a source, if the list still holds one.
export function lastJobOf(jobs: readonly ImportJob[], sourceId: string): ImportJob | undefined {
  for (let i = jobs.length - 1; i >= 0; i--) {
    if (jobs[i].sourceId === sourceId && !isModelJob(jobs[i])) return jobs[i];
  }
  return undefined;
}
