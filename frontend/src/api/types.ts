// Records of the back end as the page reads them. Only the members the page uses are named;
// the rest pass through as they come.

export interface UpdatesState {
  version: string;
  enabled: boolean;
  automaticChecks: boolean;
  automaticDownloads: boolean;
  lastCheck: number;
  availableVersion: string;
}

export interface Source {
  id: string;
  title: string;
  channel?: string;
  durationMs?: number;
  segmentCount?: number;
  learnedCount?: number;
  hasVideo?: boolean;
  status?: string;
  thumbUrl?: string;
  [more: string]: unknown;
}

export interface Segment {
  id: string;
  sourceId?: string;
  startMs?: number;
  endMs?: number;
  text?: string;
  [more: string]: unknown;
}

export interface ImportJob {
  id: string;
  sourceId?: string;
  stage?: string;
  state: string;
  progress?: number;
  error?: string;
  title?: string;
  // A link import's address, so that a job whose lookup gave no title yet is named by its link
  // in any page (after a reload, in a second tab) as in the one that sent it.
  address?: string;
  retryable?: boolean;
  // For a failure because of an external program: its name, its tool-status code and, when it
  // is too old, the version it must reach.
  tool?: string;
  toolHint?: string;
  toolMinimum?: string;
  // For a failure because whisper-cli is missing or unusable: the speech model's own problem
  // ("asr.model_missing" or "asr.model_corrupt"), so that both are named at once.
  modelProblem?: string;
  // For a failed speech-recognition run: the last line whisper-cli wrote (scrubbed of paths and
  // addresses), which says what the code's text cannot.
  toolOutput?: string;
  // For a speech-recognition run that a signal ended: the signal's name ("SIGSEGV"), in place of
  // `toolOutput`.
  toolSignal?: string;
  // For a failure because of one file: the file, and what is wrong with it ("missing": gone since
  // it was imported, as on a drive that is not plugged in; "not_answering": its drive stopped
  // answering while it was read).
  file?: string;
  fileProblem?: string;
  // The snapshot's order among all that the back end handed out: of two snapshots of one job,
  // the larger is the newer. A model download's progress has none.
  seq?: number;
}

export interface PlayerPosition {
  positionMs: number;
  playing: boolean;
  rate: number;
  segmentId: string;
}

export interface PlayerSegmentEnded {
  segmentId: string;
  loopCount: number;
}

export interface CodedEvent {
  code: string;
  message: string;
}

export interface ASRDownloadProgress {
  id: string;
  modelId: string;
  downloadedBytes: number;
  totalBytes: number;
  state: string;
  errorCode: string;
}
