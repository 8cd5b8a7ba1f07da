// The practice stage's model: word bounds on the wave, missed-part brackets, synthetic bar
// heights and the clean-answer streak with its zone.
import { createStore, isRecord, readJSON, type KeyValue } from '../stores/store';
import { learningDay } from './forecast';

export interface WaveWord {
  text: string;
  startMs?: number;
  endMs?: number;
}

export interface Bound {
  from: number;
  to: number;
}

const points = (s: string) => [...s].length;

// From the timings when every word has one inside the segment and the starts never go back;
// otherwise by characters.
export function wordBounds(words: readonly WaveWord[], startMs: number, endMs: number): Bound[] {
  const length = endMs - startMs;
  const timed =
    length > 0 &&
    words.length > 0 &&
    words.every((w, i) =>
      typeof w.startMs === 'number' && typeof w.endMs === 'number' &&
      w.startMs >= startMs && w.endMs <= endMs && (i === 0 || w.startMs >= words[i - 1].startMs!));
  if (timed) {
    return words.map((w, i) => ({
      from: i === 0 ? 0 : (w.startMs! - startMs) / length,
      to: i === words.length - 1 ? 1 : (words[i + 1].startMs! - startMs) / length,
    }));
  }
  const n = words.reduce((sum, w) => sum + points(w.text) + 1, 0);
  let c = 0;
  return words.map((w) => {
    const b = { from: c / n, to: (c + points(w.text) + 1) / n };
    c += points(w.text) + 1;
    return b;
  });
}

export interface Bracket {
  key: string;
  from: number;
  to: number;
}

// Adjacent missed words join in full mode; in a cloze every missed blank stands alone.
export function brackets(missed: readonly boolean[], cloze: boolean): Bracket[] {
  const out: Bracket[] = [];
  missed.forEach((m, i) => {
    if (!m) return;
    const last = out[out.length - 1];
    if (!cloze && last && last.to === i - 1) last.to = i;
    else out.push({ key: '', from: i, to: i });
  });
  for (const b of out) b.key = `${b.from}-${b.to}`;
  return out;
}

// FNV-1a over the code points, then mulberry32.
export function wordSeed(text: string): number {
  let h = 0x811c9dc5;
  for (const ch of text.toLowerCase()) {
    h ^= ch.codePointAt(0)!;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}

export function mulberry32(seed: number) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export function syntheticHeights(text: string, k: number): number[] {
  const next = mulberry32(wordSeed(text));
  return Array.from({ length: k }, (_, j) => (0.18 + 0.82 * next()) * (0.25 + 0.75 * Math.sin((Math.PI * (j + 0.5)) / k)));
}

export const streakKey = 'dovira.streak.v1';
export const streakBestKey = 'dovira.streakBest.v1';
export const zoneAt = 3;

export type Finish = 'clean' | 'fixed' | 'hints' | 'shown';

export interface StreakReport {
  count: number;
  best: number;
  entered: boolean;
  left: boolean;
  bumped: boolean;
}

const countOf = (v: unknown) => (typeof v === 'number' && Number.isInteger(v) && v >= 0 ? v : 0);

export function createStreak(storage: KeyValue, planId: string, dayStartHour: number, now: () => number = Date.now) {
  const day = learningDay(now(), dayStartHour);
  const session = readJSON(storage, streakKey);
  const stored = isRecord(session) && planId && session.planId === planId && session.day === day ? countOf(session.count) : 0;
  const bestDoc = readJSON(storage, streakBestKey);
  const storedBest = isRecord(bestDoc) && bestDoc.day === day ? countOf(bestDoc.best) : 0;
  const state = createStore({ count: stored, best: Math.max(storedBest, stored) });
  let savedBest = storedBest;
  return {
    state,
    inZone: () => state.get().count >= zoneAt,
    report(event: Finish | 'wrong'): StreakReport {
      const before = state.get().count;
      const count = event === 'clean' ? before + 1 : event === 'wrong' || event === 'shown' ? 0 : before;
      const best = Math.max(state.get().best, count);
      state.set({ count, best });
      if (planId) storage.setItem(streakKey, JSON.stringify({ planId, day, count }));
      if (best > savedBest) {
        storage.setItem(streakBestKey, JSON.stringify({ day, best }));
        savedBest = best;
      }
      return { count, best, entered: before < zoneAt && count >= zoneAt, left: before >= zoneAt && count < zoneAt, bumped: count > before };
    },
  };
}

// The workspace drops the session's record when the Today plan is done.
export function clearStreakSession(storage: KeyValue) {
  storage.removeItem(streakKey);
}
