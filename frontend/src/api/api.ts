// Typed wrappers over the bridge: one object per bound back-end object, methods in lower camel
// case with the bound method's positional arguments. Each returns the bridge's promise as it is:
// no retry, no caching, no time limit; player commands are only held back until the one before
// has been answered (or has hung past a guard). `Data` is never called from the page.
import type { Bridge, Unsubscribe } from '../bridge/bridge';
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
// holding back the next one, though its own promise still waits for its answer. Reads of the
// player's cached state (`unordered`) go at once and hold nothing back.
export const PLAYER_HANG_GUARD_MS = 15_000;

function inOrder<M extends Record<string, (...args: unknown[]) => Promise<unknown>>>(
  object: M,
  unordered: readonly (keyof M)[],
): M {
  let tail: Promise<void> | null = null;
  const out = {} as Record<string, (...args: unknown[]) => Promise<unknown>>;
  for (const [name, method] of Object.entries(object)) {
    if (unordered.includes(name)) {
      out[name] = method;
      continue;
    }
    out[name] = (...args: unknown[]) => {
      const sent = tail ? tail.then(() => method(...args)) : method(...args);
      let timer: ReturnType<typeof setTimeout> | undefined;
      const released = new Promise<void>((resolve) => {
        const done = () => {
          if (timer !== undefined) clearTimeout(timer);
          resolve();
        };
        sent.then(done, done);
        // The guard counts from when the call is sent, not from when it was queued.
        const before = tail ?? Promise.resolve();
        void before.then(() => {
          timer = setTimeout(resolve, PLAYER_HANG_GUARD_MS);
        });
      });
      tail = released;
      void released.then(() => {
        if (tail === released) tail = null;
      });
      return sent;
    };
  }
  return out as M;
}

export function createApi(bridge: Bridge) {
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
