import { describe, expect, test } from 'vitest';
import { createApi } from '../api/api';
import { FakeBridge } from '../test/fakeBridge';
import { createPeaksCache, createPeaksLoader, loadPeaks, parkMiller, reducePeaks, thumbLevels, thumbnailWindow } from './peaks';

const available = (values: number[]) => ({ result: { state: 'available', startMs: 0, stepMs: 10, values } });

describe('loading peaks', () => {
  test('a window of 60,000 ms is asked for, one of 60,001 ms or an empty one never', async () => {
    const bridge = new FakeBridge().reply('Media.Peaks', available([1, 2]));
    const media = createApi(bridge).media;
    const cache = createPeaksCache();
    expect(await loadPeaks(media, cache, 's', { startMs: 0, endMs: 60_000 })).toMatchObject({ values: [1, 2] });
    expect(await loadPeaks(media, cache, 's', { startMs: 0, endMs: 60_001 })).toBeUndefined();
    expect(await loadPeaks(media, cache, 's', { startMs: 5, endMs: 5 })).toBeUndefined();
    expect(bridge.callsOf('Media.Peaks')).toEqual([['s', 0, 60_000]]);
    // Cached: not asked again.
    await loadPeaks(media, cache, 's', { startMs: 0, endMs: 60_000 });
    expect(bridge.callsOf('Media.Peaks')).toHaveLength(1);
  });

  test.each([
    ['unavailable', { result: { state: 'unavailable', stepMs: 10, values: [] } }],
    ['no values', { result: { state: 'available', stepMs: 10, values: [] } }],
    ['no step', { result: { state: 'available', stepMs: 0, values: [3] } }],
    ['a failure', { error: 'internal: x' }],
  ])('%s yields nothing and is asked again next time', async (_name, reply) => {
    const bridge = new FakeBridge().reply('Media.Peaks', reply);
    const media = createApi(bridge).media;
    const cache = createPeaksCache();
    const logged: string[] = [];
    const w = { startMs: 0, endMs: 1000 };
    expect(await loadPeaks(media, cache, 's', w, (l) => logged.push(l))).toBeUndefined();
    await loadPeaks(media, cache, 's', w, (l) => logged.push(l));
    expect(bridge.callsOf('Media.Peaks')).toHaveLength(2);
    expect(logged.length).toBe('error' in reply ? 2 : 0);
  });

  test('the 49th entry drops the oldest stored; reading does not refresh', () => {
    const cache = createPeaksCache();
    const p = { startMs: 0, stepMs: 10, values: [1] };
    for (let i = 0; i < 48; i++) cache.set('k' + i, p);
    expect(cache.get('k0')).toBe(p);
    cache.set('k48', p);
    expect(cache.get('k0')).toBeUndefined();
    expect(cache.get('k1')).toBe(p);
    expect(cache.size()).toBe(48);
  });

  test('the loader drops an answer that a later show overtook', async () => {
    const seen: (string | undefined)[] = [];
    const answers: Record<string, (v: { startMs: number; stepMs: number; values: number[] }) => void> = {};
    const loader = createPeaksLoader(
      (id) => new Promise((ok) => (answers[id] = ok)),
      (p) => seen.push(p ? String(p.values[0]) : undefined),
    );
    loader.show('a', { startMs: 0, endMs: 10 });
    loader.show('b', { startMs: 0, endMs: 10 });
    answers.a({ startMs: 0, stepMs: 10, values: [1] });
    answers.b({ startMs: 0, stepMs: 10, values: [2] });
    await Promise.resolve();
    await Promise.resolve();
    expect(seen).toEqual([undefined, undefined, '2']);
  });
});

describe('reducing and the synthetic wave', () => {
  test('columns take their largest peak; quiet audio is raised at most fourfold and capped at 1', () => {
    const w = { startMs: 0, endMs: 40 };
    const loud = reducePeaks({ startMs: 0, stepMs: 10, values: [100, 200, 150, 0] }, w, 2);
    expect(loud[0]).toBeCloseTo(1);
    expect(loud[1]).toBeCloseTo(150 / 200);
    // Very quiet: 25/255 times four.
    const quiet = reducePeaks({ startMs: 0, stepMs: 10, values: [25, 5, 0, 0] }, w, 4);
    expect(quiet[0]).toBeCloseTo((25 / 255) * 4);
    expect(quiet[1]).toBeCloseTo((5 / 255) * 4);
    expect(reducePeaks({ startMs: 0, stepMs: 10, values: [0, 0] }, w, 3)).toEqual([0, 0, 0]);
    expect(reducePeaks({ startMs: 0, stepMs: 0, values: [9] }, w, 2)).toEqual([0, 0]);
  });

  test('Park–Miller first values', () => {
    // Seed 0: state 5, then 5 × 16807 = 84035, then 84035 × 16807 mod (2^31 − 1).
    const [a, b] = parkMiller(0, 2);
    expect(a).toBe(84035 / 2147483647);
    expect(b).toBe(((84035 * 16807) % 2147483647) / 2147483647);
    expect(parkMiller(2147483646 + 7, 3)).toEqual(parkMiller(7, 3));
    const levels = thumbLevels(42, undefined, undefined);
    expect(levels).toHaveLength(64);
    expect(Math.min(...levels)).toBeGreaterThanOrEqual(0.2);
  });

  test('real peaks in the thumbnail never drop below 0.12', () => {
    const w = { startMs: 0, endMs: 640 };
    const levels = thumbLevels(1, { startMs: 0, stepMs: 10, values: new Array(64).fill(0).map((_, i) => (i === 3 ? 255 : 0)) }, w);
    expect(levels[3]).toBe(1);
    expect(levels[0]).toBe(0.12);
  });

  test('the thumbnail window is the named segment\'s first minute, else the source\'s', async () => {
    const bridge = new FakeBridge().reply('Library.Segments', { result: [{ id: 'x', startMs: 5000, endMs: 90_000 }] });
    const lib = createApi(bridge).library;
    expect(await thumbnailWindow(lib, 's', 'x', 200_000)).toEqual({ startMs: 5000, endMs: 65_000 });
    expect(await thumbnailWindow(lib, 's', 'gone', 30_000)).toEqual({ startMs: 0, endMs: 30_000 });
    expect(await thumbnailWindow(lib, 's', undefined, 200_000)).toEqual({ startMs: 0, endMs: 60_000 });
    bridge.fail('Library.Segments', 'internal: x');
    expect(await thumbnailWindow(lib, 's', 'x', 200_000)).toEqual({ startMs: 0, endMs: 60_000 });
  });
});
