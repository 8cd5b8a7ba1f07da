// The page's cache and loader of the back end's waveform peaks, their reduction to columns,
// and the synthetic wave drawn where no peaks are to be had. Peaks are decoration: every
// failure falls back to the synthetic wave and nothing is shown to the user.
import type { Api } from '../api/api';

export interface Peaks {
  startMs: number;
  stepMs: number;
  values: number[];
}

export interface PeakWindow {
  startMs: number;
  endMs: number;
}

export const maxWindowMs = 60_000;
export const cacheSize = 48;

// Reading does not refresh an entry: beyond the limit the oldest stored one goes.
export function createPeaksCache(limit = cacheSize) {
  const map = new Map<string, Peaks>();
  return {
    get: (key: string) => map.get(key),
    set(key: string, peaks: Peaks) {
      map.delete(key);
      map.set(key, peaks);
      while (map.size > limit) map.delete(map.keys().next().value!);
    },
    size: () => map.size,
    clear: () => map.clear(),
  };
}

export type PeaksCache = ReturnType<typeof createPeaksCache>;

export const peaksKey = (sourceId: string, w: PeakWindow) => `${sourceId}|${w.startMs}|${w.endMs}`;

export const usableWindow = (w: PeakWindow) =>
  Number.isFinite(w.startMs) && Number.isFinite(w.endMs) && w.endMs > w.startMs && w.endMs - w.startMs <= maxWindowMs;

interface PeaksAnswer {
  state?: string;
  startMs?: number;
  stepMs?: number;
  values?: unknown;
}

export async function loadPeaks(
  media: Pick<Api['media'], 'peaks'>,
  cache: PeaksCache,
  sourceId: string,
  w: PeakWindow,
  debug: (line: string) => void = (line) => console.debug(line),
): Promise<Peaks | undefined> {
  if (!usableWindow(w)) return undefined;
  const key = peaksKey(sourceId, w);
  const cached = cache.get(key);
  if (cached) return cached;
  let answer: PeaksAnswer;
  try {
    answer = (await media.peaks(sourceId, w.startMs, w.endMs)) as PeaksAnswer;
  } catch {
    debug('Media.peaks failed; the synthetic wave stays');
    return undefined;
  }
  const values = Array.isArray(answer?.values) ? (answer.values as unknown[]) : [];
  if (answer?.state !== 'available' || values.length === 0 || !(typeof answer.stepMs === 'number' && answer.stepMs > 0)) {
    return undefined;
  }
  const peaks: Peaks = {
    startMs: typeof answer.startMs === 'number' ? answer.startMs : w.startMs,
    stepMs: answer.stepMs,
    values: values.map((v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0)),
  };
  cache.set(key, peaks);
  return peaks;
}

// Reports nothing first, then the peaks, unless a later `show` or `stop` came in between.
export function createPeaksLoader(
  load: (sourceId: string, w: PeakWindow) => Promise<Peaks | undefined>,
  callback: (peaks: Peaks | undefined) => void,
) {
  let ticket = 0;
  return {
    show(sourceId: string, w: PeakWindow) {
      const mine = ++ticket;
      callback(undefined);
      void load(sourceId, w).then((p) => {
        if (mine === ticket && p) callback(p);
      });
    },
    stop() {
      ticket++;
    },
  };
}

// n levels from 0 to 1; quiet audio is raised at most fourfold and never above the top.
export function reducePeaks(peaks: Peaks | undefined, w: PeakWindow, n: number): number[] {
  const length = w.endMs - w.startMs;
  if (n <= 0) return [];
  if (!peaks || !(length > 0) || !(peaks.stepMs > 0)) return new Array<number>(n).fill(0);
  const last = peaks.values.length - 1;
  const cols = new Array<number>(n).fill(0);
  for (let a = 0; a < n; a++) {
    const from = w.startMs + (length * a) / n;
    const to = w.startMs + (length * (a + 1)) / n;
    const i0 = Math.max(0, Math.floor((from - peaks.startMs) / peaks.stepMs));
    const i1 = Math.min(last, Math.ceil((to - peaks.startMs) / peaks.stepMs) - 1);
    let best = 0;
    for (let i = i0; i <= i1; i++) best = Math.max(best, peaks.values[i]);
    cols[a] = best / 255;
  }
  const m = Math.max(...cols);
  const gain = m > 0 ? Math.min(4, 1 / m) : 1;
  return cols.map((c) => Math.min(1, c * gain));
}

// The thumbnail's window: a segment's first minute when one is named and found, else the
// source's first minute.
export async function thumbnailWindow(
  library: Pick<Api['library'], 'segments'>,
  sourceId: string,
  segmentId: string | undefined,
  durationMs: number,
): Promise<PeakWindow> {
  const whole = { startMs: 0, endMs: Math.min(maxWindowMs, Math.max(0, durationMs || 0)) };
  if (!segmentId) return whole;
  try {
    const segs = await library.segments(sourceId);
    const seg = (Array.isArray(segs) ? segs : []).find((s) => s.id === segmentId);
    if (!seg) return whole;
    const start = seg.startMs ?? 0;
    return { startMs: start, endMs: Math.min(seg.endMs ?? start, start + maxWindowMs) };
  } catch {
    return whole;
  }
}

// Park–Miller "minimal standard" values in (0, 1).
export function parkMiller(seed: number, count: number): number[] {
  let state = (((Math.floor(seed) % 2147483646) + 2147483646) % 2147483646) * 31 + 5;
  const out: number[] = [];
  for (let i = 0; i < count; i++) {
    state = (state * 16807) % 2147483647;
    out.push(state / 2147483647);
  }
  return out;
}

export const thumbColumns = 64;

export function thumbLevels(seed: number, peaks: Peaks | undefined, w: PeakWindow | undefined): number[] {
  if (peaks && w) return reducePeaks(peaks, w, thumbColumns).map((v) => Math.max(0.12, v));
  return parkMiller(seed, thumbColumns).map((r) => 0.2 + 0.8 * r);
}

// The 4 × 4 ordered-dither matrix.
export const bayer = [0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5];

export const ditherOn = (level: number, row: number, col: number) => level > (bayer[(row % 4) * 4 + (col % 4)] + 0.5) / 16;

// A symmetric wave that fades towards its edges.
export function thumbCell(levels: readonly number[], x: number, y: number): number {
  const col = Math.min(levels.length - 1, Math.floor(levels.length * x));
  const a = levels[col] * 0.42;
  const d = Math.abs(y - 0.5);
  return d < a ? 1 - (0.6 * d) / a : 0;
}
