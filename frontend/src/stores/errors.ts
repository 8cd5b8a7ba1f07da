// Back-end failures in the user's words, toasts, and the loading operation of every screen.
import { useCallback, useEffect, useRef, useState } from 'react';
import { t, type MessageKey } from '../i18n/i18n';
import { hostUnreachable } from '../bridge/bridge';
import { createStore } from './store';

export interface ParsedError {
  code: string;
  message: string;
}

const coded = /^([a-z][a-z0-9_]*(?:\.[a-z][a-z0-9_]*)*): ([\s\S]*)$/;

export function parseError(failure: unknown): ParsedError {
  const text = failure instanceof Error ? failure.message : typeof failure === 'string' ? failure : '';
  const m = coded.exec(text);
  return m ? { code: m[1], message: m[2] } : { code: 'internal', message: text };
}

const domains: Record<string, string[]> = {
  toolchain: ['missing', 'outdated', 'slow'],
  fetch: ['failed', 'unavailable', 'cancelled'],
  transcript: ['none', 'parse'],
  asr: ['failed', 'model_missing', 'model_corrupt', 'version_unsupported', 'timed_out', 'output_limit', 'invalid_output', 'cancelled'],
  audio: ['unsupported_format', 'decode', 'output', 'missing'],
  video: ['unsupported'],
  ai: ['not_configured', 'timeout', 'invalid_output', 'failed', 'auth', 'not_logged_in', 'cli_missing', 'cli_unsupported_version', 'rate_limited', 'network', 'refused', 'truncated'],
  vocab: ['invalid', 'hash', 'version', 'stale', 'range', 'limit', 'cursor', 'not_found'],
  dict: ['not_implemented', 'unavailable', 'invalid', 'checksum', 'limit', 'schema', 'unsupported_type', 'permission', 'path', 'version', 'unsupported_format', 'conflict', 'manifest', 'signature', 'cancelled', 'io', 'unsupported_compression', 'unsupported_encryption', 'unsupported_version', 'unsupported_encoding', 'corrupt', 'resource_missing', 'not_found', 'selection_expired', 'busy', 'timed_out', 'reimport_required', 'link_cycle'],
  translation: ['not_implemented', 'unavailable', 'invalid', 'not_checked', 'legacy_attempt', 'hash', 'version', 'stale', 'not_configured', 'limit', 'invalid_output', 'failed', 'cancelled', 'timed_out', 'not_found', 'conflict', 'busy', 'missing_key', 'secret_unavailable', 'unsupported_language', 'unsupported_model', 'auth', 'rate_limited'],
  word_meaning: ['not_implemented', 'unavailable', 'invalid', 'not_checked', 'legacy_attempt', 'hash', 'version', 'stale', 'range', 'limit', 'invalid_output', 'failed', 'cancelled', 'timed_out', 'not_found', 'conflict', 'busy', 'not_configured', 'auth', 'rate_limited'],
  store: ['migrate', 'io'],
};

// "dict.unsupported_compression" -> "errorDictUnsupportedCompression".
export function errorKey(code: string): string {
  return 'error' + code.split(/[._]/).map((p) => p.charAt(0).toUpperCase() + p.slice(1)).join('');
}

// The codes the page has a text for. Codes of the back end that are missing here (the updater's)
// show the internal text on purpose.
export const codeTable: ReadonlyMap<string, MessageKey> = new Map([
  ...[
    ...Object.entries(domains).flatMap(([d, names]) => names.map((n) => `${d}.${n}`)),
    'invalid.argument',
    'internal',
    // A player command refused while an earlier one hangs (the page's own guard), or a deletion
    // of the source that such a player holds or loads (the back end's).
    'player.busy',
    // A source that an import or a transcription is still working on: the user only has to wait,
    // which an "unexpected error" would not tell them.
    'source.busy',
  ].map((code) => [code, errorKey(code) as MessageKey] as const),
  // The page's own: a call in page mode that found no Dovira to answer it.
  [hostUnreachable, 'shellNotRunning'],
]);

export function codeMessage(code: string): string {
  return t(codeTable.get(code) ?? 'errorInternal');
}

// The store's refusal to re-cut sentences comes as "store.io" with this marker after the message:
// the data is fine, the sentence keeps its cut because it has practice history.
const segmentConflict = ' [segment_conflict]';

export function isSegmentConflict(failure: unknown): boolean {
  const { code, message } = parseError(failure);
  return code === 'store.io' && message.endsWith(segmentConflict);
}

export function errorMessage(failure: unknown): string {
  if (isSegmentConflict(failure)) return t('sourceKeepsCut');
  return codeMessage(parseError(failure).code);
}

// The back end's own words for a refusal of the local data that names a file (a drive that does
// not answer, a media file gone or unreadable): the user's next step is to see to that file or
// its drive, which the code's general text cannot say. Undefined for any other failure.
export function namedFileRefusal(failure: unknown): string | undefined {
  if (isSegmentConflict(failure)) return undefined;
  const { code, message } = parseError(failure);
  return code === 'store.io' && message !== '' && message !== t('errorStoreIo') ? message : undefined;
}

type Attempt = <T>(work: Promise<T> | (() => Promise<T>)) => Promise<T | undefined>;

// `attempt`, except that a refusal naming a file is shown in the back end's words.
export function namingFiles(attempt: Attempt, toasts: Toasts): Attempt {
  return <T,>(work: Promise<T> | (() => Promise<T>)) => attempt(async () => {
    try {
      return await (typeof work === 'function' ? work() : work);
    } catch (err) {
      const named = namedFileRefusal(err);
      if (named === undefined) throw err;
      toasts.push('error', named, 'store.io');
      return undefined;
    }
  });
}

export const aiSetupCodes: ReadonlySet<string> = new Set([
  'ai.not_configured', 'ai.cli_missing', 'ai.cli_unsupported_version', 'ai.auth', 'ai.not_logged_in',
]);

export type ToastKind = 'error' | 'info';

export interface ToastAction {
  label: string;
  run: () => void;
}

export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
  code?: string;
  action?: ToastAction;
  count: number;
  topic?: string;
}

// A failure that stands for a lasting condition rather than for one event (the player's: no sound
// device, a command that does not answer). Its toast is one for the topic, replaced by the newest
// failure of that topic instead of counting up as the user tries again, and closed once the
// condition is over.
export class TopicFailure extends Error {
  constructor(message: string, readonly topic: string) {
    super(message);
  }
}

// The topic of the player's failures: its commands' and its "PlayerError" events.
export const playerTopic = 'player';

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
}

export const infoToastMs = 6000;
const maxToasts = 4;

// Test seam: the browser tests set `TEST_keepInfoToasts` on the page's window before its code
// runs, and info toasts then stay until closed: a loaded machine can take longer than their six
// seconds to find one and click it.
function keepsInfoToasts(): boolean {
  return (globalThis as { TEST_keepInfoToasts?: unknown }).TEST_keepInfoToasts === true;
}

export function createToasts(timers: Timers = globalThis) {
  const store = createStore<Toast[]>([]);
  let counter = 0;
  const dismiss = (id: number) => store.update((list) => (list.some((x) => x.id === id) ? list.filter((x) => x.id !== id) : list));
  // Raises of each topic so far: a close asked for with an older count finds the topic raised
  // again meanwhile and leaves it.
  const raised = new Map<string, number>();
  return {
    ...store,
    // `stays`: an info toast the user must have read (work left for a later start) stays until
    // closed.
    push(kind: ToastKind, text: string, code?: string, action?: ToastAction, topic?: string, stays = false): number {
      const list = store.get();
      if (topic !== undefined) {
        raised.set(topic, (raised.get(topic) ?? 0) + 1);
        const held = list.find((x) => x.topic === topic);
        if (held) {
          store.set(list.map((x) => (x === held ? { ...held, kind, text, code, action, count: 1 } : x)));
          return held.id;
        }
        const id = ++counter;
        store.set([...list, { id, kind, text, code, action, count: 1, topic }].slice(-maxToasts));
        return id;
      }
      const same = list.find((x) => x.kind === kind && x.text === text && x.topic === undefined);
      if (same) {
        store.set(list.map((x) => (x === same ? { ...x, count: x.count + 1 } : x)));
        return same.id;
      }
      const id = ++counter;
      store.set([...list, { id, kind, text, code, action, count: 1 }].slice(-maxToasts));
      if (kind === 'info' && !stays && !keepsInfoToasts()) timers.setTimeout(() => dismiss(id), infoToastMs);
      return id;
    },
    dismiss,
    // What `dismissTopic` compares against: take it when the attempt that may end the condition
    // starts.
    mark: (topic: string): number => raised.get(topic) ?? 0,
    // Closes the topic's toast, unless it was raised again after `since` (a mark): a failure that
    // arrived while the attempt was under way is not undone by the attempt's own answer.
    dismissTopic(topic: string, since?: number) {
      if (since !== undefined && (raised.get(topic) ?? 0) !== since) return;
      store.update((list) => (list.some((x) => x.topic === topic) ? list.filter((x) => x.topic !== topic) : list));
    },
    clear: () => store.set([]),
  };
}

export type Toasts = ReturnType<typeof createToasts>;

// The player's hooks (see `createApi`): a play that works closes the player's failure toast,
// unless a failure came in while that play was on its way (its answer and a "PlayerError" of
// the same playback arrive by different ways, in either order).
export function playerToastHooks(toasts: Toasts) {
  return {
    onPlay: () => {
      const since = toasts.mark(playerTopic);
      return () => toasts.dismissTopic(playerTopic, since);
    },
  };
}

export function createReporting(toasts: Toasts) {
  const reportError = (failure: unknown): string => {
    const text = errorMessage(failure);
    toasts.push('error', text, parseError(failure).code, undefined, failure instanceof TopicFailure ? failure.topic : undefined);
    return text;
  };
  const attempt = async <T>(work: Promise<T> | (() => Promise<T>)): Promise<T | undefined> => {
    try {
      return await (typeof work === 'function' ? work() : work);
    } catch (err) {
      reportError(err);
      return undefined;
    }
  };
  return { reportError, attempt };
}

export interface Resource<T> {
  data: T | undefined;
  error: string | undefined;
  loading: boolean;
  reload: () => void;
}

interface ResourceState<T> {
  key: string;
  data?: T;
  error?: string;
  loading: boolean;
}

export function useResource<T>(toasts: Toasts, loader: () => Promise<T>, key = ''): Resource<T> {
  const [state, setState] = useState<ResourceState<T>>({ key, loading: true });
  const [reloads, setReloads] = useState(0);
  const latest = useRef(loader);
  latest.current = loader;
  const run = useRef(0);

  useEffect(() => {
    const mine = ++run.current;
    setState((s) => (s.key === key ? { ...s, loading: true } : { key, loading: true }));
    let promise: Promise<T>;
    try {
      promise = latest.current();
    } catch (err) {
      promise = Promise.reject(err);
    }
    promise.then(
      (data) => {
        if (run.current === mine) setState({ key, data, loading: false });
      },
      (err: unknown) => {
        if (run.current !== mine) return;
        const text = errorMessage(err);
        setState((s) => {
          if (s.key === key && s.data !== undefined) return { key, data: s.data, error: text, loading: false };
          return { key, error: text, loading: false };
        });
      },
    );
    return () => {
      // A later run or the component's removal makes this answer stale.
      if (run.current === mine) run.current++;
    };
  }, [key, reloads]);

  // The toast for a failed reload that keeps old data: once per failure, outside the state update.
  const toasted = useRef<ResourceState<T> | null>(null);
  useEffect(() => {
    if (state.error && state.data !== undefined && toasted.current !== state) {
      toasted.current = state;
      toasts.push('error', state.error);
    }
  }, [state, toasts]);

  const reload = useCallback(() => setReloads((n) => n + 1), []);
  if (state.key !== key) return { data: undefined, error: undefined, loading: true, reload };
  return { data: state.data, error: state.error, loading: state.loading, reload };
}
