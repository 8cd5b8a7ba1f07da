// The muted video element of the stage picture: loading with a watchdog, playing, a buffering
// watchdog, and one final failure that hides the element and reports its reason.
export interface WrapperTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
}

export const loadTimeoutMs = 10_000;
export const bufferTimeoutMs = 10_000;

export function createVideoWrapper(el: HTMLVideoElement, onFail: (reason: string) => void, timers: WrapperTimers = globalThis as unknown as WrapperTimers) {
  // Timers of an older load find another generation and do nothing.
  let generation = 0;
  let loads = 0;
  let failed = false;
  let disposed = false;
  let wanted = false;
  let loadTimer: unknown = null;
  let bufferTimer: unknown = null;
  let settleLoad: ((ok: boolean) => void) | null = null;

  el.muted = true;
  el.defaultMuted = true;
  el.playsInline = true;

  const clearLoad = () => {
    if (loadTimer !== null) timers.clearTimeout(loadTimer);
    loadTimer = null;
  };
  const clearBuffer = () => {
    if (bufferTimer !== null) timers.clearTimeout(bufferTimer);
    bufferTimer = null;
  };
  const finishLoad = (ok: boolean) => {
    clearLoad();
    const s = settleLoad;
    settleLoad = null;
    s?.(ok);
  };

  function fail(reason: string) {
    if (failed || disposed) return;
    failed = true;
    wanted = false;
    clearLoad();
    clearBuffer();
    try {
      el.pause();
    } catch {
      // Nothing more to stop.
    }
    el.hidden = true;
    finishLoad(false);
    onFail(reason);
  }

  const armBuffer = () => {
    if (!wanted || el.paused || failed) return;
    clearBuffer();
    const mine = generation;
    bufferTimer = timers.setTimeout(() => {
      bufferTimer = null;
      if (mine === generation) fail('video_buffer_timeout');
    }, bufferTimeoutMs);
  };

  const listeners: [string, () => void][] = [
    ['loadeddata', () => finishLoad(true)],
    ['waiting', armBuffer],
    ['stalled', armBuffer],
    ['timeupdate', armBuffer],
    ['pause', clearBuffer],
    ['ended', clearBuffer],
    ['error', () => fail('media_error_' + (el.error?.code ?? 'unknown'))],
  ];
  for (const [type, fn] of listeners) el.addEventListener(type, fn);

  function blank() {
    el.removeAttribute('src');
    try {
      el.load();
    } catch {
      // A blank element has nothing to load.
    }
  }

  return {
    element: el,
    load(url: string, type = 'video/mp4'): Promise<boolean> {
      if (disposed) return Promise.resolve(false);
      if (loads++ > 0) blank();
      generation++;
      finishLoad(false);
      failed = false;
      el.hidden = false;
      if (el.canPlayType(type) === '') {
        fail('canPlayType_empty');
        return Promise.resolve(false);
      }
      const mine = generation;
      return new Promise<boolean>((ok) => {
        settleLoad = ok;
        loadTimer = timers.setTimeout(() => {
          loadTimer = null;
          if (mine === generation) fail('video_load_timeout');
        }, loadTimeoutMs);
        el.src = url;
        el.load();
      });
    },
    play(): Promise<void> {
      if (failed || disposed) return Promise.reject(new Error('unavailable'));
      wanted = true;
      let p: Promise<void> | undefined;
      try {
        p = el.play();
      } catch (e) {
        p = Promise.reject(e);
      }
      return (p ?? Promise.resolve()).then(
        () => armBuffer(),
        (e: unknown) => {
          const name = e instanceof Error || (typeof e === 'object' && e !== null && 'name' in e) ? String((e as Error).name) : 'Error';
          // A pause that overtook the play request is not a failure.
          if (name === 'AbortError' && el.paused) return;
          fail('play_rejected_' + name);
          throw e;
        },
      );
    },
    pause() {
      wanted = false;
      clearBuffer();
      el.pause();
    },
    disable: fail,
    unavailable: () => failed,
    dispose() {
      if (disposed) return;
      finishLoad(false);
      disposed = true;
      clearBuffer();
      for (const [type, fn] of listeners) el.removeEventListener(type, fn);
      blank();
    },
  };
}

export type VideoWrapper = ReturnType<typeof createVideoWrapper>;
