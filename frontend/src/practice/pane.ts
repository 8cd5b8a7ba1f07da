// The practice pane's model: the sentence layout, what is sent to the back end on a check and
// in a draft, and what comes back from a draft.
import type { Segment } from '../api/types';
import { wordKey, type LayoutWord } from './align';
import { diffTokens } from './result';
import type { WaveWord } from './stage';

export interface Layout {
  words: LayoutWord[];
  tail: string;
  mask: number[];
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');

// The back end's layout, checked field by field; the mask keeps only words that can be blanks.
export function readLayout(v: unknown, useMask: boolean): Layout {
  const doc = (v && typeof v === 'object' ? v : {}) as { words?: unknown; tail?: unknown; mask?: unknown };
  const words = Array.isArray(doc.words)
    ? doc.words.map((w) => ({ before: str((w as LayoutWord)?.before), text: str((w as LayoutWord)?.text) }))
    : [];
  const seen = new Set<number>();
  const mask = useMask && Array.isArray(doc.mask)
    ? doc.mask.filter((i): i is number => {
      if (!Number.isInteger(i) || i < 0 || i >= words.length || seen.has(i) || wordKey(words[i].text) === '') return false;
      seen.add(i);
      return true;
    })
    : [];
  return { words, tail: str(doc.tail), mask };
}

// The page's own split when the back end's layout could not be had: every run of non-blank
// characters is a word.
export function splitText(text: string): Layout {
  const words: LayoutWord[] = [];
  let last = 0;
  for (const m of text.matchAll(/\S+/g)) {
    words.push({ before: text.slice(last, m.index), text: m[0] });
    last = m.index + m[0].length;
  }
  return { words, tail: text.slice(last), mask: [] };
}

// Each word as the sentence writes it, with the punctuation that clings to it ("bag," "it?"
// "“Car."): the layout keeps punctuation between words, and a result read word by word would
// otherwise lose it.
export function writtenWords(layout: Layout): string[] {
  return layout.words.map((w, i) => {
    const lead = /\S*$/.exec(w.before)?.[0] ?? '';
    const after = i + 1 < layout.words.length ? layout.words[i + 1].before : layout.tail;
    const trail = /^\S*/.exec(after)?.[0] ?? '';
    // Punctuation between two words with no space either side belongs to the word before it.
    return (i === 0 || /\s/.test(w.before) ? lead : '') + w.text + trail;
  });
}

// The word indices that are slots: words with something to type.
export const slotWords = (layout: Layout) => layout.words.flatMap((w, i) => (wordKey(w.text) !== '' ? [i] : []));

// The segment's word timings when they match the slot words one to one.
export function waveWords(layout: Layout, slots: readonly number[], segment: Segment): WaveWord[] {
  const timings = Array.isArray(segment.words) ? (segment.words as { startMs?: unknown; endMs?: unknown }[]) : [];
  const timed = timings.length === slots.length;
  return slots.map((w, i) => {
    const timing = timed ? timings[i] : undefined;
    const start = timing?.startMs;
    const end = timing?.endMs;
    return typeof start === 'number' && typeof end === 'number' && end > 0
      ? { text: layout.words[w].text, startMs: start, endMs: end }
      : { text: layout.words[w].text };
  });
}

// The stretch of a word with 80 ms around it, or the whole sentence without a usable timing.
export function wordSpan(word: WaveWord): { from: number; to: number } | null {
  if (word.startMs === undefined || word.endMs === undefined) return null;
  return { from: Math.max(0, word.startMs - 80), to: word.endMs + 80 };
}

export const lastWordsFrom = (segment: Segment) => {
  const start = segment.startMs ?? 0;
  const end = segment.endMs ?? start;
  return Math.round(start + 0.65 * (end - start));
};

export interface AnswerInput {
  mode: 'cloze' | 'full';
  answer: string;
  blanks: Readonly<Record<number, string>>;
  mask: readonly number[];
  replays: number;
  hints: number;
  rate: number;
}

export const answerText = (a: Pick<AnswerInput, 'mode' | 'answer' | 'blanks' | 'mask'>) =>
  a.mode === 'cloze' ? JSON.stringify(a.mask.map((i) => a.blanks[i] ?? '')) : a.answer;

export const hasAnswer = (a: Pick<AnswerInput, 'mode' | 'answer' | 'blanks' | 'mask'>) =>
  a.mode === 'cloze' ? a.mask.some((i) => (a.blanks[i] ?? '').trim() !== '') : a.answer.trim() !== '';

// Every word there was to type (the blanks, or the slots of the full sentence) has been revealed:
// there is nothing left to type, yet the sentence can still be checked.
export const allRevealed = (open: readonly number[], revealed: ReadonlySet<number>) =>
  open.length > 0 && open.every((i) => revealed.has(i));

// A check whose only misses are words the user had revealed is not a wrong answer: those words
// were never typed (a revealed blank goes out empty), so the back end counts them as missed.
export function missedOnlyRevealed(ops: unknown, revealed: ReadonlySet<number>): boolean {
  if (revealed.size === 0) return false;
  const tokens = diffTokens(ops);
  return tokens.length > 0 && tokens.every((x) => x.kind === 'equal' || (x.kind !== 'extra' && revealed.has(x.expectedIdx)));
}

export function submitInput(a: AnswerInput, durationMs: number) {
  return {
    mode: a.mode,
    input: answerText(a),
    replays: a.replays,
    hintsUsed: a.hints,
    rate: a.rate,
    durationMs: Math.max(0, Math.round(durationMs)),
    clozeMask: a.mode === 'cloze' ? [...a.mask] : [],
  };
}

// After this long without a key or a play the user is taken to be away: the time from the last
// key or play counts up to this much, and what follows counts only from the next key or play.
export const idleAfterMs = 60_000;

// The time spent answering one sentence: it starts with the first key or play and stops counting
// a minute after the last key, play or end of a play, and while the page is hidden. A sentence
// left open over a meal or a night thus counts about the time it was worked on. A play left
// looping counts its first minute only, like any other stretch without a key.
export function createAnswerClock() {
  let counted = 0;
  let since: number | null = null; // start of the stretch being counted
  let last = 0; // the last key or play in it
  let hidden = false;
  const endOf = (t: number) => Math.min(t, last + idleAfterMs);
  const close = (t: number) => {
    if (since !== null) counted += Math.max(0, endOf(t) - since);
    since = null;
  };
  return {
    // A key, a change of the answer, a click on the pane, a play starting or ending.
    touch(t: number) {
      if (hidden) return;
      if (since !== null && t > last + idleAfterMs) close(t);
      if (since === null) {
        since = t;
        last = t;
      } else last = Math.max(last, t);
    },
    hidden(on: boolean, t: number) {
      if (on === hidden) return;
      if (on) close(t);
      hidden = on;
      // Coming back to the page is a sign of attention of its own.
      if (!on) this.touch(t);
    },
    // The time a resumed draft had already counted.
    add(ms: number) {
      if (Number.isFinite(ms) && ms > 0) counted += ms;
    },
    elapsed(t: number) {
      return counted + (since !== null ? Math.max(0, endOf(t) - since) : 0);
    },
  };
}
export type AnswerClock = ReturnType<typeof createAnswerClock>;

export interface Draft {
  segmentId: string;
  mode: string;
  input: string;
  durationMs: number;
  clozeMask: number[];
  hintsUsed: number;
  replays: number;
}

// A resumed draft applies only to the same sentence in the same answer mode.
export function usableDraft(draft: Record<string, unknown> | null | undefined, segmentId: string, mode: 'cloze' | 'full'): Draft | null {
  if (!draft || draft.segmentId !== segmentId || draft.mode !== mode) return null;
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return {
    segmentId,
    mode,
    input: str(draft.input),
    durationMs: Math.max(0, num(draft.durationMs)),
    clozeMask: Array.isArray(draft.clozeMask) ? draft.clozeMask.filter((i): i is number => typeof i === 'number') : [],
    hintsUsed: num(draft.hintsUsed),
    replays: num(draft.replays),
  };
}

// Blank answers from a cloze draft: only for the same mask, only an array of its length, only
// the non-empty strings.
export function draftBlanks(draft: Draft, mask: readonly number[]): Record<number, string> | null {
  if (draft.clozeMask.length !== mask.length || draft.clozeMask.some((m, i) => m !== mask[i])) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(draft.input);
  } catch {
    return null;
  }
  if (!Array.isArray(parsed) || parsed.length !== mask.length) return null;
  const out: Record<number, string> = {};
  parsed.forEach((v, i) => {
    if (typeof v === 'string' && v !== '') out[mask[i]] = v;
  });
  return out;
}

export const blankWidth = (word: string, typed: string) =>
  Math.max(Math.min(20, Math.max(2, [...word].length)) + 1, [...typed].length + 2);

export const progressFill = (position: number, total: number, done: boolean) =>
  Math.min(1, Math.max(0, (position - 1 + (done ? 1 : 0)) / Math.max(1, total)));

export const percentOf = (accuracy: number) => Math.round(Math.min(1, Math.max(0, Number.isFinite(accuracy) ? accuracy : 0)) * 100);

export const gradeOf = (g: unknown) => (typeof g === 'number' && Number.isInteger(g) && g >= 1 && g <= 4 ? g : 3);
