// The arithmetic behind the statistics charts: scale tops, ticks, which days get a label and
// how a line with gaps is drawn. Kept apart from React so the rules can be read and tested alone.

export interface Tick {
  value: number;
  label: string;
}

export function niceMax(values: readonly number[]): number {
  let top = 1;
  for (const v of values) if (Number.isFinite(v) && v > top) top = v;
  const p = 10 ** Math.floor(Math.log10(top));
  for (const m of [1, 2, 5, 10]) if (m * p >= top) return m * p;
  return 10 * p;
}

export function ticksFor(max: number): Tick[] {
  return [0, max / 2, max].filter((v) => Number.isInteger(v)).map((v) => ({ value: v, label: String(v) }));
}

export function xLabelIndexes(n: number): number[] {
  if (n <= 0) return [];
  if (n <= 7) return Array.from({ length: n }, (_, i) => i);
  return [...new Set([0, Math.floor((n - 1) / 2), n - 1])];
}

// Height of a value in percent of the plot.
export function heightOf(v: number, max: number): number {
  return (Math.min(max, Math.max(0, v)) / Math.max(1e-9, max)) * 100;
}

// Centre of index i of n in percent across.
export function centreOf(i: number, n: number): number {
  return ((i + 0.5) / Math.max(1, n)) * 100;
}

export type Align = 'start' | 'centre' | 'end';

export function alignOf(i: number, n: number): Align {
  if (i < 0.2 * n) return 'start';
  if (i >= 0.8 * n) return 'end';
  return 'centre';
}

// Runs of consecutive indexes that have a value.
export function lineRuns(line: readonly (number | null | undefined)[]): number[][] {
  const runs: number[][] = [];
  let run: number[] = [];
  line.forEach((v, i) => {
    if (typeof v === 'number' && Number.isFinite(v)) {
      run.push(i);
    } else if (run.length) {
      runs.push(run);
      run = [];
    }
  });
  if (run.length) runs.push(run);
  return runs;
}

// The index a chart key leads to, or undefined when the key is not one of the chart's.
export function keyStep(key: string, active: number | null, n: number): number | undefined {
  if (n <= 0) return undefined;
  if (key === 'Home') return 0;
  if (key === 'End') return n - 1;
  if (key !== 'ArrowLeft' && key !== 'ArrowRight') return undefined;
  if (active === null) return key === 'ArrowRight' ? 0 : n - 1;
  return key === 'ArrowRight' ? Math.min(n - 1, active + 1) : Math.max(0, active - 1);
}
