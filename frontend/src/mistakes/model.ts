// The Mistakes screen's reading of the recorded mistakes: habits, the wall's word groups, which
// of them are lit, the drill's segments and the ear test's pairs.
import { tokenSpans, tokenize } from '../practice/align';

export interface MistakeItem {
  id: string;
  segmentId: string;
  // The source holding the sentence (missing from an older back end): opens it without a search.
  sourceId?: string;
  sourceTitle?: string;
  text: string;
  pos: number;
  expected: string;
  got: string;
  type: string;
  nearSound: boolean;
  fixed: boolean;
  at: number;
}

export type Habit = 'small' | 'sounds' | 'split' | 'other';
export const shownHabits = ['small', 'sounds', 'split'] as const;

export function habitOf(item: Pick<MistakeItem, 'nearSound' | 'type'>): Habit {
  if (item.nearSound) return 'sounds';
  switch (item.type) {
    case 'missing_function':
    case 'connected_speech':
      return 'small';
    case 'homophone':
      return 'sounds';
    case 'split':
      return 'split';
    default:
      return 'other';
  }
}

export function newestFirst(items: readonly MistakeItem[]): MistakeItem[] {
  return items.map((item, i) => ({ item, i })).sort((a, b) => b.item.at - a.item.at || a.i - b.i).map((x) => x.item);
}

export interface HabitSummary {
  misses: number;
  sentences: number;
  examples: { expected: string; got: string }[];
  segments: string[];
}

export function habitSummary(items: readonly MistakeItem[]): Record<Habit, HabitSummary> {
  const out = {} as Record<Habit, HabitSummary>;
  const seen = {} as Record<Habit, { segments: Set<string>; pairs: Set<string> }>;
  for (const h of ['small', 'sounds', 'split', 'other'] as Habit[]) {
    out[h] = { misses: 0, sentences: 0, examples: [], segments: [] };
    seen[h] = { segments: new Set(), pairs: new Set() };
  }
  for (const item of newestFirst(items)) {
    const h = habitOf(item);
    const s = out[h];
    s.misses++;
    if (!seen[h].segments.has(item.segmentId)) {
      seen[h].segments.add(item.segmentId);
      s.segments.push(item.segmentId);
    }
    const pair = item.expected.toLowerCase() + '\u0000' + item.got.toLowerCase();
    if (s.examples.length < 3 && !seen[h].pairs.has(pair)) {
      seen[h].pairs.add(pair);
      s.examples.push({ expected: item.expected, got: item.got });
    }
  }
  for (const h of Object.keys(out) as Habit[]) out[h].sentences = out[h].segments.length;
  return out;
}

export interface WordGroup {
  key: string;
  word: string;
  extra: boolean;
  items: MistakeItem[];
  newest: MistakeItem;
}

export function wordGroups(items: readonly MistakeItem[]): WordGroup[] {
  const map = new Map<string, WordGroup>();
  for (const item of newestFirst(items)) {
    if (item.expected === '' && item.got === '') continue;
    const extra = item.expected === '';
    const key = extra ? 'x:' + item.got.toLowerCase() : 'w:' + item.expected.toLowerCase();
    let g = map.get(key);
    if (!g) map.set(key, (g = { key, word: extra ? item.got : item.expected, extra, items: [], newest: item }));
    g.items.push(item);
  }
  return [...map.values()].sort(
    (a, b) => b.newest.at - a.newest.at || b.items.length - a.items.length || a.key.localeCompare(b.key),
  );
}

export function isLit(group: WordGroup, habit: Habit | null): boolean {
  return habit === null || group.items.some((i) => habitOf(i) === habit);
}

// Each listed sentence's source, by sentence id.
export function sourcesOf(items: readonly Pick<MistakeItem, 'segmentId' | 'sourceId'>[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const i of items) if (typeof i.sourceId === 'string' && i.sourceId !== '') out[i.segmentId] = i.sourceId;
  return out;
}

export function drillSegments(groups: readonly WordGroup[], habit: Habit | null): string[] {
  const out: string[] = [];
  const seen = new Set<string>();
  for (const g of groups) {
    if (!isLit(g, habit)) continue;
    for (const i of g.items) {
      if (habit !== null && habitOf(i) !== habit) continue;
      if (!seen.has(i.segmentId)) {
        seen.add(i.segmentId);
        out.push(i.segmentId);
      }
    }
  }
  return out;
}

export type EarPair = [string, string];

export function earPairs(raw: unknown): EarPair[] {
  const out: EarPair[] = [];
  const taken = new Set<string>();
  if (!Array.isArray(raw)) return out;
  for (const p of raw) {
    if (out.length >= 5) break;
    if (!p || typeof p !== 'object') continue;
    const { expected, got } = p as { expected?: unknown; got?: unknown };
    if (typeof expected !== 'string' || typeof got !== 'string') continue;
    const a = expected.trim().toLowerCase();
    const b = got.trim().toLowerCase();
    if (!a || !b || a === b) continue;
    if (taken.has(a + '\u0000' + b) || taken.has(b + '\u0000' + a)) continue;
    taken.add(a + '\u0000' + b);
    out.push([a, b]);
  }
  return out;
}

export function roundOptions(pairs: readonly EarPair[], round: number): string[] {
  const pair = pairs[round % pairs.length];
  return [...pair].sort((x, y) => x.localeCompare(y));
}

export interface WordTiming {
  text?: string;
  startMs: number;
  endMs: number;
}

// A word's timing, trusted only when the segment has one timing per token of its text.
export function wordTiming(segment: { text?: string; words?: unknown }, pos: number): WordTiming | undefined {
  const words = Array.isArray(segment.words) ? (segment.words as WordTiming[]) : [];
  if (words.length === 0 || words.length !== tokenize(segment.text ?? '').length) return undefined;
  const w = words[pos];
  if (!w || typeof w.startMs !== 'number' || typeof w.endMs !== 'number' || !(w.endMs > w.startMs)) return undefined;
  return w;
}

export interface LocatedWord {
  before: string;
  word: string;
  after: string;
}

// The word at a token position in a sentence, as written there.
export function locateWord(sentence: string, pos: number, word: string): LocatedWord | undefined {
  const want = tokenize(word);
  if (pos < 0 || !Number.isInteger(pos) || want.length === 0) return undefined;
  const spans = tokenSpans(sentence).slice(pos, pos + want.length);
  if (spans.length !== want.length || spans.some((s, i) => s.key !== want[i])) return undefined;
  const start = spans[0].start;
  const end = spans[spans.length - 1].end;
  return { before: sentence.slice(0, start), word: sentence.slice(start, end), after: sentence.slice(end) };
}
