// The one owner of the player commands while a source is open. Every button, key, transcript
// click and practice replay goes through it; it keeps the page's idea of what plays and where,
// and guards against replies and pushed events that arrive after a newer command.
import type { Api, Events } from '../api/api';
import type { PlayerPosition, PlayerSegmentEnded, CodedEvent, Segment, Source } from '../api/types';
import { codeMessage, errorMessage, isSegmentConflict, parseError, playerTopic, TopicFailure } from '../stores/errors';
import { createStore, type Store } from '../stores/store';
import { playerHolder, type PlayerChannel } from '../player/holder';
import { activeIndex, snapRate, startPosition } from './timing';

export interface Snapshot {
  positionMs: number;
  sentMs: number;
  playing: boolean;
  rate: number;
  revision: number;
  loopStartMs: number;
  loopEndMs: number;
}

// 'missing': the library has no source of this id (deleted, or a stale link).
export type LoadStage = 'loading' | 'notReady' | 'ready' | 'error' | 'missing';

// The failures whose back end names the audio file: one whose drive does not answer or fails a
// read, one that is gone, one that is damaged.
const namingCodes: ReadonlySet<string> = new Set(['store.io', 'audio.missing', 'audio.decode']);

// What a failed load says. A failure whose back end said more than the bare code's text (which
// file is gone, damaged or on a drive that does not answer) is shown in the back end's words: the
// user has to know which file to bring back.
export function loadFailureText(failure: unknown): string {
  const { code, message } = parseError(failure);
  if (namingCodes.has(code) && message.trim() && message !== codeMessage(code) && !isSegmentConflict(failure)) return message;
  return errorMessage(failure);
}

// The failures of a load that trying again can mend: a player busy with an earlier command, and
// a file that could not be read (a drive that comes back, a disk plugged in again). A file that
// is gone or damaged is not among them: it has to be brought back, and Dovira started again, first.
export function loadRetryable(code: string): boolean {
  return code === 'player.busy' || code === 'store.io';
}

export interface ControllerView {
  stage: LoadStage;
  error: string;
  // The code of `error`, which says whether trying again can help.
  errorCode: string;
  source: Source | null;
  segments: Segment[];
  videoUrl: string;
  playing: boolean;
  ended: boolean;
  looping: boolean;
  rate: number;
}

export interface Live {
  mode: 'source' | 'sentence';
  sentenceId: string;
  loop: boolean;
  rate: number;
  playRate: number;
  padMs: number;
  posMs: number;
  revision: number;
  bounds: [number, number];
  segments: Segment[];
  durationMs: number;
  playing: boolean;
  seekTimer: ReturnType<typeof setTimeout> | null;
  seekTarget: number | null;
  // The revision of the pause request in flight, 0 when none.
  pausing: number;
  starting: number;
  stopAt: number | null;
}

interface PlayerState {
  sourceId?: string;
  segmentId?: string;
  positionMs?: number;
  playing?: boolean;
  rate?: number;
}

export interface ControllerDeps {
  api: Pick<Api, 'player' | 'library' | 'settings'>;
  events: Pick<Events, 'playerPosition' | 'playerSegmentEnded' | 'playerError'>;
  reportError: (failure: unknown) => unknown;
  mediaUrl: (url: string) => string;
  // The page's monotonic clock, the same one the video's frame callbacks use.
  now?: () => number;
  // Where the holders of the one player, in this page and in the program's other pages (tabs),
  // claim it; a channel of the browser's own by default.
  players?: PlayerChannel;
  timers?: { setTimeout: typeof setTimeout; clearTimeout: typeof clearTimeout };
}

export const seekDebounceMs = 120;

export type { PlayerChannel };
const startOf = (s: Segment) => s.startMs ?? 0;
const endOf = (s: Segment) => s.endMs ?? startOf(s);

export function createPlayerController(deps: ControllerDeps, sourceId: string, startT?: number) {
  const { api, events, reportError } = deps;
  const now = deps.now ?? (() => performance.now());
  const timers = deps.timers ?? globalThis;
  const player = api.player;

  const live: Live = {
    mode: 'source',
    sentenceId: '',
    loop: false,
    rate: 1,
    playRate: 1,
    padMs: 150,
    posMs: 0,
    revision: 0,
    bounds: [0, 0],
    segments: [],
    durationMs: 0,
    playing: false,
    seekTimer: null,
    seekTarget: null,
    pausing: 0,
    starting: 0,
    stopAt: null,
  };
  let starts: number[] = [];
  let disposed = false;
  // Whether the player holds this page's source: false once another holder loaded another one.
  let holds = true;
  // Whether what the player does is what this page last asked of it: false from the moment any
  // other holder (another tab on the same source too) claims it. Only then are its positions,
  // ends and stops this page's own.
  let owns = false;
  const mine = () => owns && holds;
  const holder = playerHolder(deps.players);

  const view = createStore<ControllerView>({
    stage: 'loading',
    error: '',
    errorCode: '',
    source: null,
    segments: [],
    videoUrl: '',
    playing: false,
    ended: false,
    looping: false,
    rate: 1,
  });
  const snapshot = createStore<Snapshot>({
    positionMs: 0, sentMs: now(), playing: false, rate: 1, revision: 0, loopStartMs: 0, loopEndMs: 0,
  });
  const position = createStore(0);
  const active = createStore(-1);

  const setView = (patch: Partial<ControllerView>) => {
    const old = view.get();
    if ((Object.keys(patch) as (keyof ControllerView)[]).every((k) => Object.is(old[k], patch[k]))) return;
    view.set({ ...old, ...patch });
  };

  const setPlaying = (on: boolean) => {
    live.playing = on;
    setView({ playing: on });
  };

  const setSegments = (segments: Segment[]) => {
    live.segments = segments;
    starts = segments.map(startOf);
    active.set(activeIndex(starts, live.posMs));
  };

  const publish = (positionMs: number, playing: boolean) => {
    live.posMs = positionMs;
    snapshot.set({
      positionMs,
      sentMs: now(),
      playing,
      rate: live.playRate,
      revision: live.revision,
      loopStartMs: live.bounds[0],
      loopEndMs: live.bounds[1],
    });
    position.set(positionMs);
    active.set(activeIndex(starts, positionMs));
  };

  // Player calls report their own failure and answer whether they worked.
  const run = async <T>(work: () => Promise<T>): Promise<{ ok: true; value: T } | { ok: false }> => {
    try {
      const value = await work();
      return { ok: true, value };
    } catch (err) {
      await failed(err);
      return { ok: false };
    }
  };

  // The failure of a call about this source. The back end refuses an unknown id as a bad
  // argument: a source deleted while its page is open (in another window) shows the page's own
  // "not in the library", as a load finds it, instead of a word about wrong values.
  async function failed(err: unknown): Promise<void> {
    if (disposed) return;
    if (parseError(err).code === 'invalid.argument' && (await absent())) {
      if (!disposed) setView({ stage: 'missing', source: null, segments: [] });
      return;
    }
    if (!disposed) reportError(err);
  }

  const clearSeek = () => {
    if (live.seekTimer !== null) timers.clearTimeout(live.seekTimer);
    live.seekTimer = null;
    live.seekTarget = null;
  };

  const cancelPending = () => {
    clearSeek();
    live.stopAt = null;
    live.pausing = 0;
  };

  const toSource = () => {
    live.mode = 'source';
    live.sentenceId = '';
    live.loop = false;
    live.bounds = [0, 0];
  };

  // A play acts on the source this page shows: when another page took the player meanwhile, the
  // source is loaded again first (a source deleted meanwhile turns the page to "not in the
  // library" through the load's failure).
  const claim = async (call: () => Promise<unknown>, rev: number) => {
    // Whoever showed a play of the player until now stops showing it, before the load: what
    // the player reports of the load (its stop of their play) is this page's, not theirs.
    owns = true;
    holder.claim(sourceId);
    if (!holds) {
      await player.load(sourceId);
      holds = true;
    }
    // A newer command (a pause) came while the source was loaded: this play is over already.
    if (live.revision !== rev || disposed) return undefined;
    return call();
  };

  const started = async (rev: number, call: () => Promise<unknown>): Promise<boolean> => {
    const r = await run(() => claim(call, rev));
    if (live.starting === rev) live.starting = 0;
    if (!r.ok && live.revision === rev) {
      setPlaying(false);
      publish(live.posMs, false);
    }
    return r.ok;
  };

  function playFrom(positionMs: number): Promise<boolean> {
    const at = startPosition(positionMs, live.durationMs);
    cancelPending();
    toSource();
    const rev = ++live.revision;
    setView({ ended: false, looping: false });
    live.playRate = live.rate;
    publish(at, true);
    setPlaying(true);
    live.starting = rev;
    return started(rev, () => player.playSource(at, { rate: live.rate, padMs: 0, loop: false, tailMs: 0 }));
  }

  function playSentence(segment: Segment, loop: boolean, rate?: number): Promise<boolean> {
    cancelPending();
    live.mode = 'sentence';
    live.sentenceId = segment.id;
    live.loop = loop;
    live.bounds = loop ? [Math.max(0, startOf(segment) - live.padMs), endOf(segment) + live.padMs] : [0, 0];
    const rev = ++live.revision;
    setView({ looping: loop, ended: false });
    live.playRate = rate !== undefined ? snapRate(rate) : live.rate;
    publish(startOf(segment), true);
    setPlaying(true);
    live.starting = rev;
    const options = { rate: live.playRate, padMs: live.padMs, loop, tailMs: 0 };
    return started(rev, () => player.playSegment(segment.id, options));
  }

  async function playPart(segment: Segment, fromMs: number, toMs: number, options: { rate?: number } = {}): Promise<boolean> {
    if (!(await playSentence(segment, false, options.rate))) return false;
    const rev = live.revision;
    const from = Math.max(0, fromMs);
    const sought = await run(() => player.seekTo(from));
    if (!sought.ok || live.revision !== rev) return false;
    live.revision++;
    live.stopAt = toMs;
    publish(from, true);
    return true;
  }

  async function pause(): Promise<void> {
    const rev = ++live.revision;
    live.pausing = rev;
    live.stopAt = null;
    setPlaying(false);
    const target = live.seekTarget;
    clearSeek();
    // Another page's playback (of this source too) is not this page's to pause.
    const ours = mine();
    if (ours) await run(() => player.pause());
    let state: PlayerState | undefined;
    if (target === null && ours) {
      const r = await run(() => player.state() as Promise<PlayerState>);
      if (r.ok) state = r.value;
    }
    // The reply always ends the pause it started, even when a newer command moved the
    // revision meanwhile; otherwise every later position would be ignored for good.
    if (live.pausing === rev) live.pausing = 0;
    if (live.revision === rev && !disposed) {
      const at = target ?? (typeof state?.positionMs === 'number' ? state.positionMs : live.posMs);
      publish(at, false);
    }
  }

  function findSentence(): Segment | undefined {
    return live.mode === 'sentence' ? live.segments.find((s) => s.id === live.sentenceId) : undefined;
  }

  async function toggle(): Promise<void> {
    if (live.playing) return pause();
    const seg = findSentence();
    if (seg) {
      await playSentence(seg, live.loop);
      return;
    }
    await playFrom(live.posMs);
  }

  async function settle(positionMs?: number): Promise<void> {
    if (live.mode === 'source' && positionMs === undefined) return;
    toSource();
    setView({ ended: false, looping: false });
    if (live.playing) {
      await pause();
      if (positionMs === undefined || live.playing) return;
    }
    live.revision++;
    publish(positionMs ?? live.posMs, false);
  }

  function seek(positionMs: number) {
    live.revision++;
    live.stopAt = null;
    toSource();
    setView({ ended: false, looping: false });
    publish(positionMs, live.playing);
    if (!live.playing) return;
    if (live.seekTimer !== null) timers.clearTimeout(live.seekTimer);
    live.seekTarget = positionMs;
    live.seekTimer = timers.setTimeout(() => {
      live.seekTimer = null;
      const target = live.seekTarget;
      live.seekTarget = null;
      if (target !== null) void playFrom(target);
    }, seekDebounceMs);
  }

  async function changeRate(value: number): Promise<void> {
    const rate = snapRate(value);
    live.rate = rate;
    live.playRate = rate;
    live.revision++;
    setView({ rate });
    publish(live.posMs, live.playing);
    // Another page's playback keeps its own rate; this page's next play carries this one.
    if (mine()) await run(() => player.setRate(rate));
  }

  async function reload(): Promise<void> {
    const r = await run(() => Promise.all([api.library.get(sourceId), api.library.segments(sourceId)]));
    if (!r.ok || disposed) return;
    const [source, segments] = r.value;
    const list = Array.isArray(segments) ? segments : [];
    live.durationMs = source.durationMs ?? live.durationMs;
    setSegments(list);
    setView({ source, segments: list });
    if (live.mode === 'sentence' && !list.some((s) => s.id === live.sentenceId)) await settle();
  }

  const belongs = (segmentId: string) =>
    live.mode === 'source' ? segmentId === '' : segmentId === live.sentenceId;

  function onPosition(e: PlayerPosition) {
    if (disposed || !mine() || !belongs(e.segmentId ?? '')) return;
    if (!live.playing && !e.playing) return;
    if (live.seekTarget !== null || live.pausing !== 0) return;
    if (live.starting !== 0 && !e.playing) return;
    if (!e.playing && live.playing && e.positionMs < live.posMs) {
      // A stop that moves back is none of this page's asking: a page opened on this source
      // stopped the player, and its claim, which travels apart from the program's word, is still
      // on its way. The play ends here, and the page keeps its place.
      live.revision++;
      setPlaying(false);
      publish(live.posMs, false);
      return;
    }
    publish(e.positionMs, e.playing);
    if (live.playing !== e.playing) setPlaying(e.playing);
    if (live.stopAt !== null && e.playing && e.positionMs >= live.stopAt) {
      live.stopAt = null;
      void pause();
    }
  }

  async function onSegmentEnded(e: PlayerSegmentEnded) {
    const id = e.segmentId ?? '';
    if (disposed || !mine() || !belongs(id) || (live.mode === 'sentence' && live.loop)) return;
    const rev = live.revision;
    const mode = live.mode;
    const sentence = live.sentenceId;
    let state: PlayerState;
    try {
      state = (await player.state()) as PlayerState;
    } catch {
      return;
    }
    if (disposed || !mine() || state.playing || (state.segmentId ?? '') !== id) return;
    if (live.mode !== mode || live.sentenceId !== sentence || live.revision !== rev) return;
    setPlaying(false);
    setView({ ended: true });
    publish(typeof state.positionMs === 'number' ? state.positionMs : live.posMs, false);
  }

  function onError(e: CodedEvent) {
    if (disposed) return;
    live.revision++;
    live.pausing = 0;
    setPlaying(false);
    publish(live.posMs, false);
    reportError(new TopicFailure(`${e.code}: ${e.message ?? ''}`, playerTopic));
  }

  // Outside a host nothing can be heard: the load then fails with the runtime's own error.
  const unsubscribe: (() => void)[] = [];
  try {
    unsubscribe.push(
      holder.onLost((other) => {
        if (disposed) return;
        owns = false;
        if (other.sourceId !== sourceId) holds = false;
        // What plays now is another holder's: this page stops showing a play.
        if (live.playing) {
          live.revision++;
          clearSeek();
          setPlaying(false);
          publish(live.posMs, false);
        }
      }),
      events.playerPosition.on(onPosition),
      events.playerSegmentEnded.on((e) => void onSegmentEnded(e)),
      events.playerError.on(onError),
    );
  } catch {
    // Nothing to follow.
  }

  async function load(): Promise<void> {
    // A source that is not ready is read again when its import ends or starts again: its view
    // stays until the answer, so that its actions keep their place, and the focus, meanwhile.
    if (view.get().stage === 'notReady') setView({ error: '', errorCode: '' });
    else setView({ stage: 'loading', error: '', errorCode: '' });
    const settingsCall = api.settings.get() as Promise<{ padMs?: unknown; rate?: unknown }>;
    settingsCall.catch(() => undefined);
    try {
      const [source, segments] = await Promise.all([api.library.get(sourceId), api.library.segments(sourceId)]);
      if (disposed) return;
      const list = Array.isArray(segments) ? segments : [];
      live.durationMs = source.durationMs ?? 0;
      setSegments(list);
      setView({ source, segments: list });
      if (source.status !== 'ready') {
        setView({ stage: 'notReady' });
        return;
      }
      const settings = await settingsCall;
      if (disposed) return;
      const state = (await player.state()) as PlayerState;
      if (disposed) return;
      // Claimed before the player changes, as a play does.
      owns = true;
      holder.claim(sourceId);
      if (state?.sourceId === sourceId) {
        if (state.playing) await player.stop();
      } else {
        await player.load(sourceId);
      }
      holds = true;
      if (disposed) return;
      const video = (await player.videoURL(sourceId)) as string;
      if (disposed) return;
      const pad = typeof settings?.padMs === 'number' && Number.isFinite(settings.padMs) ? settings.padMs : 150;
      live.padMs = Math.max(0, pad);
      const rate = snapRate(typeof settings?.rate === 'number' ? settings.rate : 1);
      live.rate = rate;
      live.playRate = rate;
      setView({ stage: 'ready', rate, videoUrl: typeof video === 'string' && video ? deps.mediaUrl(video) : '' });
      live.revision++;
      publish(startPosition(startT, live.durationMs), false);
    } catch (err) {
      if (disposed) return;
      const code = parseError(err).code;
      // The back end refuses an unknown id as a bad argument; the list tells that apart from a
      // source that is there but could not be opened.
      if (code === 'invalid.argument' && (await absent())) {
        if (!disposed) setView({ stage: 'missing', source: null, segments: [] });
        return;
      }
      if (disposed) return;
      setView({ stage: 'error', error: loadFailureText(err), errorCode: code });
    }
  }

  async function absent(): Promise<boolean> {
    try {
      const list = await api.library.list();
      return Array.isArray(list) && !list.some((s) => s.id === sourceId);
    } catch {
      return false;
    }
  }

  function dispose() {
    if (disposed) return;
    disposed = true;
    for (const off of unsubscribe) off();
    clearSeek();
    // Another page's playback, of this source too, goes on when this page closes.
    if (mine()) player.stop().catch(() => undefined);
  }

  return {
    sourceId,
    live,
    view,
    snapshot: snapshot as Store<Snapshot>,
    position: position as Store<number>,
    active: active as Store<number>,
    load,
    failed,
    playFrom,
    playSentence,
    playPart,
    pause,
    toggle,
    settle,
    seek,
    changeRate,
    reload,
    dispose,
  };
}

export type PlayerController = ReturnType<typeof createPlayerController>;
