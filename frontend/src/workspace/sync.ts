// Keeps a muted video in step with the back end's audio. The player's positions come as
// snapshots carrying the page time they were taken at and the rate, and the engine
// extrapolates between them: small drift is absorbed by a slight rate change, only a large one
// or a jump seeks. The picture stays masked until a presented frame is seen in step.
import type { Snapshot } from './controller';

export type SyncFailure =
  | 'video_not_ready' | 'video_seek_timeout' | 'video_seek_failed' | 'video_play_failed' | string;

// What the engine needs of a video element.
export interface VideoLike {
  currentTime: number;
  playbackRate: number;
  readonly paused: boolean;
  readonly seeking: boolean;
  readonly readyState: number;
  play(): Promise<unknown>;
  pause(): void;
  addEventListener(type: string, listener: () => void): void;
  removeEventListener(type: string, listener: () => void): void;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(id: unknown): void;
}

export interface SyncOptions {
  video: VideoLike;
  now: () => number;
  timers?: Timers;
  startTimeoutMs?: number;
  // Show the video; or hide it, keeping its last frame on screen when `hold`.
  show: () => void;
  hide: (hold: boolean) => void;
  fail: (reason: SyncFailure) => void;
}

export const hardDriftMs = 80;
export const softDriftMs = 20;
export const seekTimeoutMs = 10_000;
export const seekPollMs = 100;

export function estimate(s: Snapshot, at: number): number {
  let pos = s.positionMs + (s.playing ? Math.max(0, at - s.sentMs) * s.rate : 0);
  if (s.playing && s.loopEndMs > s.loopStartMs && pos >= s.loopEndMs) {
    pos = s.loopStartMs + ((pos - s.loopStartMs) % (s.loopEndMs - s.loopStartMs));
  }
  return pos;
}

export type Drift = { kind: 'hard' | 'soft' | 'none'; rate: number };

export function decide(driftMs: number, rate: number, forced: boolean): Drift {
  const size = Math.abs(driftMs);
  if (forced || size > hardDriftMs) return { kind: 'hard', rate };
  if (size >= softDriftMs) return { kind: 'soft', rate: rate * (driftMs > 0 ? 0.97 : 1.03) };
  return { kind: 'none', rate };
}

export function createSyncEngine(opts: SyncOptions) {
  const { video, now } = opts;
  const timers: Timers = opts.timers ?? (globalThis as unknown as Timers);
  let snap: Snapshot | null = null;
  let seeking = false;
  let needsSeek = false;
  let failed = false;
  let disposed = false;
  let playInFlight = false;
  let masked = true;
  let revealed = false;
  let maxSerial = 0;
  let seekStartSerial = 0;
  let lastFrame: { mediaTime: number; expected: number; serial: number } | null = null;
  let seekTimer: unknown = null;
  let pollTimer: unknown = null;
  let quietPolls = 0;
  let startTimer: unknown = timers.setTimeout(() => {
    startTimer = null;
    if (!revealed) fail('video_not_ready');
  }, opts.startTimeoutMs ?? 8000);

  const stopPoll = () => {
    if (pollTimer !== null) timers.clearInterval(pollTimer);
    pollTimer = null;
  };
  const clearTimers = () => {
    stopPoll();
    if (seekTimer !== null) timers.clearTimeout(seekTimer);
    if (startTimer !== null) timers.clearTimeout(startTimer);
    seekTimer = startTimer = null;
  };

  function fail(reason: SyncFailure) {
    if (failed || disposed) return;
    failed = true;
    clearTimers();
    opts.fail(reason);
  }

  const live = () => !failed && !disposed;
  const estimateNow = () => (snap ? estimate(snap, now()) : 0);

  function mask() {
    masked = true;
    opts.hide(revealed && video.readyState >= 2 && !failed);
  }

  function followPlayState() {
    if (!live() || !snap) return;
    const shouldPlay = snap.playing || (masked && !seeking);
    if (shouldPlay) {
      if (video.paused && !playInFlight) {
        playInFlight = true;
        video.play().then(
          () => {
            playInFlight = false;
          },
          () => {
            playInFlight = false;
            fail('video_play_failed');
          },
        );
      }
    } else if (!video.paused) {
      video.pause();
    }
  }

  function seekTo(targetMs: number) {
    if (!live()) return;
    if (video.readyState < 1) {
      mask();
      needsSeek = true;
      return;
    }
    mask();
    seeking = true;
    needsSeek = false;
    seekStartSerial = maxSerial;
    lastFrame = null;
    if (seekTimer === null) {
      seekTimer = timers.setTimeout(() => {
        seekTimer = null;
        fail('video_seek_timeout');
      }, seekTimeoutMs);
    }
    try {
      video.currentTime = Math.max(0, targetMs) / 1000;
    } catch {
      fail('video_seek_failed');
      return;
    }
    if (!video.seeking) {
      seeking = false;
      needsSeek = true;
      return;
    }
    quietPolls = 0;
    stopPoll();
    pollTimer = timers.setInterval(() => {
      if (!seeking || !live()) return stopPoll();
      if (video.seeking) {
        quietPolls = 0;
        return;
      }
      if (++quietPolls < 2) return;
      // The element stopped seeking without saying so: give this seek up and aim again.
      stopPoll();
      seeking = false;
      needsSeek = true;
      seekTo(estimateNow());
      followPlayState();
    }, seekPollMs);
  }

  function checkReveal() {
    if (!live() || !snap || seeking || video.seeking) return;
    if (!lastFrame || lastFrame.serial <= seekStartSerial) return;
    if (Math.abs(lastFrame.mediaTime * 1000 - estimate(snap, lastFrame.expected)) > hardDriftMs) return;
    masked = false;
    revealed = true;
    if (seekTimer !== null) timers.clearTimeout(seekTimer);
    if (startTimer !== null) timers.clearTimeout(startTimer);
    seekTimer = startTimer = null;
    opts.show();
    if (!snap.playing && !video.paused) video.pause();
  }

  const onSeeked = () => {
    if (!live() || !seeking) return checkReveal();
    seeking = false;
    stopPoll();
    if (Math.abs(video.currentTime * 1000 - estimateNow()) > hardDriftMs) seekTo(estimateNow());
    else checkReveal();
    followPlayState();
  };
  const onData = () => {
    if (!live() || !needsSeek || seeking) return;
    seekTo(estimateNow());
    followPlayState();
  };
  video.addEventListener('seeked', onSeeked);
  for (const type of ['loadedmetadata', 'loadeddata', 'canplay']) video.addEventListener(type, onData);

  function update(next: Snapshot) {
    if (!live()) return;
    const prev = snap;
    const forced =
      prev === null ||
      (next.revision !== prev.revision && Math.abs(estimate(prev, next.sentMs) - next.positionMs) > hardDriftMs);
    snap = next;
    const target = estimate(next, now());
    const d = decide(video.currentTime * 1000 - target, next.rate, forced);
    if (d.kind === 'hard' && !seeking) seekTo(target);
    if (!live()) return;
    if (Number.isFinite(d.rate) && d.rate > 0) video.playbackRate = d.rate;
    followPlayState();
  }

  function frame(mediaTime: number, expectedDisplayTime: number, presentedFrames: number) {
    if (!live()) return;
    if (presentedFrames > maxSerial) {
      maxSerial = presentedFrames;
      lastFrame = { mediaTime, expected: expectedDisplayTime, serial: presentedFrames };
    }
    const outOfStep = snap !== null && Math.abs(mediaTime * 1000 - estimate(snap, expectedDisplayTime)) > hardDriftMs;
    // Masked while paused, the video plays only to find a frame in step, and no snapshot comes to
    // correct it: a frame past the seek that is already out of step (a busy page saw none in time)
    // aims again, or the video would play on out of sight until the seek gives up.
    const lost = masked && snap !== null && !snap.playing && presentedFrames > seekStartSerial;
    if (outOfStep && !seeking && (!masked || lost)) {
      seekTo(estimateNow());
      followPlayState();
    }
    checkReveal();
  }

  function dispose() {
    if (disposed) return;
    disposed = true;
    clearTimers();
    video.removeEventListener('seeked', onSeeked);
    for (const type of ['loadedmetadata', 'loadeddata', 'canplay']) video.removeEventListener(type, onData);
  }

  return { update, frame, dispose, masked: () => masked, failed: () => failed };
}

export type SyncEngine = ReturnType<typeof createSyncEngine>;
