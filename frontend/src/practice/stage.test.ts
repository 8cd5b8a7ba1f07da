import { describe, expect, test } from 'vitest';
import { memoryStorage } from '../test/fakeBridge';
import { brackets, createStreak, mulberry32, syntheticHeights, wordBounds } from './stage';

describe('the practice stage', () => {
  test('word bounds follow the timings, and fall back to characters when they overlap or leave the segment', () => {
    const timed = [{ text: 'one', startMs: 1000, endMs: 1400 }, { text: 'three', startMs: 1500, endMs: 1900 }];
    expect(wordBounds(timed, 1000, 2000)).toEqual([{ from: 0, to: 0.5 }, { from: 0.5, to: 1 }]);
    // "one" is 3 + 1 of 10 characters.
    const byChars = [{ from: 0, to: 0.4 }, { from: 0.4, to: 1 }];
    expect(wordBounds([timed[0], { ...timed[1], startMs: 900 }], 1000, 2000)).toEqual(byChars);
    expect(wordBounds([timed[0], { ...timed[1], endMs: 2100 }], 1000, 2000)).toEqual(byChars);
    expect(wordBounds([{ text: 'one' }, { text: 'three' }], 1000, 2000)).toEqual(byChars);
  });

  test('brackets join adjacent misses in full mode and stay one per blank in a cloze', () => {
    const missed = [false, true, true, false, true];
    expect(brackets(missed, false)).toEqual([{ key: '1-2', from: 1, to: 2 }, { key: '4-4', from: 4, to: 4 }]);
    expect(brackets(missed, true).map((b) => b.key)).toEqual(['1-1', '2-2', '4-4']);
  });

  test('synthetic heights are seeded by the word and shaped like a hump', () => {
    expect(syntheticHeights('Hello', 6)).toEqual(syntheticHeights('hello', 6));
    const h = syntheticHeights('word', 9);
    expect(Math.max(...h)).toBeLessThanOrEqual(1);
    expect(h.every((x) => x > 0)).toBe(true);
    const next = mulberry32(1);
    expect(next()).toBeCloseTo(0.6270739405, 9);
  });

  test('three cleans enter the zone; hints keep the count, shown and wrong reset it; stored per plan and day', () => {
    const storage = memoryStorage();
    const now = () => new Date(2026, 2, 7, 10).getTime();
    const s = createStreak(storage, 'plan1', 4, now);
    expect(s.report('clean').entered).toBe(false);
    expect(s.report('hints')).toMatchObject({ count: 1, bumped: false });
    s.report('clean');
    expect(s.report('clean')).toMatchObject({ count: 3, entered: true, bumped: true });
    expect(s.inZone()).toBe(true);
    expect(s.report('fixed').count).toBe(3);
    // The same plan and day read the count back; another plan starts at 0 but keeps the day's best.
    expect(createStreak(storage, 'plan1', 4, now).state.get()).toEqual({ count: 3, best: 3 });
    expect(createStreak(storage, 'plan2', 4, now).state.get()).toEqual({ count: 0, best: 3 });
    expect(s.report('shown')).toMatchObject({ count: 0, left: true, best: 3 });
    s.report('clean');
    expect(s.report('wrong').count).toBe(0);
    const tomorrow = () => new Date(2026, 2, 8, 10).getTime();
    expect(createStreak(storage, 'plan1', 4, tomorrow).state.get()).toEqual({ count: 0, best: 0 });
    storage.setItem('dovira.streak.v1', '{"planId":"plan1","day":"2026-03-07","count":-2}');
    expect(createStreak(storage, 'plan1', 4, now).state.get().count).toBe(0);
  });
});
