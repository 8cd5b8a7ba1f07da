// Typed wrappers over the bridge: one object per bound back-end object, methods in lower camel
// case with the bound method's positional arguments. Each returns the bridge's promise as it is:
// no retry, no caching, no time limit; player commands are only held back until the one before
// has been answered (or has hung past a guard, see `inOrder`), and their failures are the
// player's toast topic. `Data` is never called from the page.
import type { Bridge, Unsubscribe } from '../bridge/bridge';
import { t } from '../i18n/i18n';
import { playerTopic, TopicFailure } from '../stores/errors';
import type {
  ASRDownloadProgress, CodedEvent, ImportJob, PlayerPosition, PlayerSegmentEnded, Segment, Source, UpdatesState,
} from './types';

type Call = <T = unknown>(name: string, ...args: unknown[]) => Promise<T>;

function methods<M extends string>(call: Call, object: string, names: readonly M[]) {
  const out = {} as Record<Uncapitalize<M>, (...args: unknown[]) => Promise<unknown>>;
  for (const name of names) {
    const lower = (name.charAt(0).toLowerCase() + name.slice(1)) as Uncapitalize<M>;
    out[lower] = (...args: unknown[]) => call(`${object}.${name}`, ...args);
  }
  return out;
}

// The back end runs every call on a task of its own, so two calls in flight at once can be carried
// out in either order. The player's must not be: two quick rate steps would leave it at the first,
// a pause could land before the play it follows. Each is sent once the one before it is answered,
// at once when none is in flight; the player carries out one command at a time anyway.
// A command that never answers (a file on a stalled network drive, an audio device that blocks)
// must not leave every later Pause or Stop waiting for ever: after `PLAYER_HANG_GUARD_MS` it stops
// holding back the next one, though its own promise still waits for its answer. The back end
// gives a hung load up when a later Load or Stop comes, but other commands still wait there behind
// a hung one, and in a browser each waiting call holds one of the few connections it keeps to the
// page host; a handful of them would leave every other call of the page queued behind them. So one
// command at most is let go to wait behind a hung one; while it waits, every other command fails
// at once with "player.busy", until the hung one answers. Reads of the player's cached state
// (`unordered`) go at once and hold nothing back.
export const PLAYER_HANG_GUARD_MS = 15_000;

export interface PlayerHooks {
  // Called as a play command is sent; what it returns is called if that command succeeds.
  onPlay?: () => (() => void) | void;
}

const playCommands: readonly string[] = ['playSegment', 'playSource'];

const asPlayerFailure = (err: unknown) =>
  new TopicFailure(err instanceof Error ? err.message : typeof err === 'string' ? err : '', playerTopic);

function inOrder<M extends Record<string, (...args: unknown[]) => Promise<unknown>>>(
  object: M,
  unordered: readonly (keyof M)[],
  hooks: PlayerHooks,
): M {
  interface Job {
    name: string;
    run: () => Promise<unknown>;
    resolve: (v: unknown) => void;
    reject: (e: unknown) => void;
  }
  const queue: Job[] = [];
  let holder: Job | null = null; // the sent command that holds back the queue: unanswered, within its guard
  let unanswered = 0;
  let hung = 0; // unanswered commands past their guard
  const busy = () => hung > 0 && unanswered >= 2;
  const refuse = (job: Job) => job.reject(new TopicFailure(`player.busy: ${t('errorPlayerBusy')}`, playerTopic));

  const pump = () => {
    while (!holder && queue.length > 0) {
      const job = queue.shift()!;
      if (busy()) refuse(job);
      else send(job);
    }
    // What waits behind the command let go past a hung one could only go once both answered.
    if (busy()) while (queue.length > 0) refuse(queue.shift()!);
  };

  const send = (job: Job) => {
    unanswered++;
    holder = job;
    let past = false;
    let answered = false;
    const worked = playCommands.includes(job.name) ? hooks.onPlay?.() : undefined;
    const timer = setTimeout(() => {
      if (answered) return;
      past = true;
      hung++;
      if (holder === job) holder = null;
      pump();
    }, PLAYER_HANG_GUARD_MS);
    const settle = () => {
      answered = true;
      clearTimeout(timer);
      unanswered--;
      if (past) hung--;
      if (holder === job) holder = null;
      pump();
    };
    let sent: Promise<unknown>;
    try {
      sent = job.run();
    } catch (err) {
      sent = Promise.reject(err);
    }
    sent.then(
      (v) => {
        job.resolve(v);
        if (worked) worked();
        settle();
      },
      (err: unknown) => {
        job.reject(asPlayerFailure(err));
        settle();
      },
    );
  };

  const out = {} as Record<string, (...args: unknown[]) => Promise<unknown>>;
  for (const [name, method] of Object.entries(object)) {
    if (unordered.includes(name)) {
      out[name] = (...args: unknown[]) => method(...args).catch((err: unknown) => Promise.reject(asPlayerFailure(err)));
      continue;
    }
    out[name] = (...args: unknown[]) =>
      new Promise((resolve, reject) => {
        const job: Job = { name, run: () => method(...args), resolve, reject };
        if (busy()) {
          refuse(job);
          return;
        }
        queue.push(job);
        pump();
      });
  }
  return out as M;
}

export function createApi(bridge: Bridge, hooks: PlayerHooks = {}) {
  const call: Call = (name, ...args) => bridge.call(name, ...args);
  return {
    updates: {
      check: (): Promise<void> => call('Updates.Check'),
      get: (): Promise<UpdatesState> => call('Updates.Get'),
      openThirdPartyNotices: (): Promise<void> => call('Updates.OpenThirdPartyNotices'),
      setAutomaticChecks: (on: boolean): Promise<void> => call('Updates.SetAutomaticChecks', on),
      setAutomaticDownloads: (on: boolean): Promise<void> => call('Updates.SetAutomaticDownloads', on),
    },
    library: {
      delete: (sourceId: string): Promise<void> => call('Library.Delete', sourceId),
      deleteVideo: (sourceId: string): Promise<void> => call('Library.DeleteVideo', sourceId),
      get: (sourceId: string): Promise<Source> => call('Library.Get', sourceId),
      list: (): Promise<Source[]> => call('Library.List'),
      mergeSegments: (ids: string[]): Promise<Segment> => call('Library.MergeSegments', ids),
      segments: (sourceId: string): Promise<Segment[]> => call('Library.Segments', sourceId),
      segmentSource: (segmentId: string): Promise<string> => call('Library.SegmentSource', segmentId),
      splitSegment: (id: string, at: number): Promise<Segment[]> => call('Library.SplitSegment', id, at),
    },
    import: {
      cancel: (jobId: string): Promise<void> => call('Import.Cancel', jobId),
      chooseFiles: (): Promise<string[]> => call('Import.ChooseFiles'),
      dismiss: (jobId: string): Promise<void> => call('Import.Dismiss', jobId),
      fromFiles: (audio: string, subtitle: string, options: unknown): Promise<string> =>
        call('Import.FromFiles', audio, subtitle, options),
      fromURL: (url: string, options: unknown): Promise<string> => call('Import.FromURL', url, options),
      jobs: (): Promise<ImportJob[]> => call('Import.Jobs'),
      retranscribe: (sourceId: string): Promise<string> => call('Import.Retranscribe', sourceId),
      retry: (jobId: string): Promise<void> => call('Import.Retry', jobId),
    },
    player: inOrder(
      methods(call, 'Player', ['Load', 'Pause', 'PlaySegment', 'PlaySource', 'SeekTo', 'SetRate', 'State', 'Stop', 'VideoURL'] as const),
      ['state'],
      hooks,
    ),
    practice: methods(call, 'Practice', ['Cloze', 'Hint', 'SetGrade', 'Submit'] as const),
    today: methods(call, 'Today', ['Items', 'Next', 'Plan', 'PlanWith', 'Resume', 'SaveDraft', 'Summary'] as const),
    mistakes: methods(call, 'Mistakes', ['ByType', 'List', 'SoundPairs', 'TopWords'] as const),
    ai: methods(call, 'AI', ['Explain', 'Prompt', 'Status', 'TestProvider'] as const),
    toolchain: methods(call, 'Toolchain', ['Status'] as const),
    settings: methods(call, 'Settings', ['Get', 'HasSecret', 'SetSecret', 'Update'] as const),
    asr: methods(call, 'ASR', ['CancelDownload', 'ChooseModelFile', 'DownloadModel', 'ImportModel', 'Models', 'RevealModels'] as const),
    stats: methods(call, 'Stats', ['Overview', 'Pace'] as const),
    vocabulary: methods(call, 'Vocabulary', ['Add', 'CancelExplain', 'ClearOccurrence', 'Context', 'Explain', 'ExplainStatus', 'Get', 'List', 'Remove', 'ReviewCandidates', 'Sentences', 'Update'] as const),
    dictionary: methods(call, 'Dictionary', ['BeginImport', 'CancelImport', 'Enable', 'ImportStatus', 'List', 'Lookup', 'SelectFiles', 'SetOrder', 'Uninstall'] as const),
    translation: methods(call, 'Translation', ['AddProfile', 'Cancel', 'ClearCache', 'ClearKey', 'GetCached', 'HasKey', 'Profiles', 'RemoveProfile', 'Request', 'RequestStatus', 'SelectProfile', 'SetKey', 'Status', 'Test'] as const),
    media: methods(call, 'Media', ['Peaks'] as const),
    appearance: {
      setBackground: (colour: string): Promise<void> => call('Appearance.SetBackground', colour),
    },
  };
}

export type Api = ReturnType<typeof createApi>;

export interface EventDescriptor<T> {
  name: string;
  on(handler: (payload: T) => void): Unsubscribe;
  once(handler: (payload: T) => void): Unsubscribe;
}

function descriptor<T>(bridge: Bridge, name: string): EventDescriptor<T> {
  return {
    name,
    on: (h) => bridge.on<T>(name, h),
    once: (h) => bridge.once<T>(name, h),
  };
}

export function createEvents(bridge: Bridge) {
  return {
    updatesChanged: descriptor<UpdatesState>(bridge, 'updates-changed'),
    playerPosition: descriptor<PlayerPosition>(bridge, 'PlayerPosition'),
    playerSegmentEnded: descriptor<PlayerSegmentEnded>(bridge, 'PlayerSegmentEnded'),
    playerError: descriptor<CodedEvent>(bridge, 'PlayerError'),
    modelDownloadProgress: descriptor<ASRDownloadProgress>(bridge, 'ModelDownloadProgress'),
    importProgress: descriptor<ImportJob>(bridge, 'ImportProgress'),
  };
}

export type Events = ReturnType<typeof createEvents>;
