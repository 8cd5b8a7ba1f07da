// The page's own, live view of a typed answer against the sentence: tokens, the alignment of
// the answer with the sentence's words, and the state of each word slot. The back end's
// grading is separate and authoritative.
const apostrophes = /[\u2018\u2019\u02BC]/g;
const tokenPattern = /\d+(?:[.,/-]\d+)+|[\p{L}\p{N}\p{M}]+(?:'[\p{L}\p{M}]+)*/gu;

const prepare = (text: string) => text.normalize('NFKC').toLowerCase().replace(apostrophes, "'");

export function tokenize(text: string): string[] {
  return prepare(text).match(tokenPattern) ?? [];
}

export const wordKey = (word: string) => tokenize(word).join(' ');

export interface Span {
  start: number;
  end: number;
  key: string;
}

// Token spans over the text as written (only the apostrophes mapped, which keeps offsets).
export function tokenSpans(text: string): Span[] {
  const out: Span[] = [];
  for (const m of text.replace(apostrophes, "'").matchAll(new RegExp(tokenPattern.source, 'gu'))) {
    out.push({ start: m.index, end: m.index + m[0].length, key: prepare(m[0]) });
  }
  return out;
}

export type StepKind = 'equal' | 'prefix' | 'sub' | 'del';

export interface Step {
  kind: StepKind;
  token?: string;
}

// Whether the last typed token may still be growing: nothing was typed after it.
export function mayBePrefix(answer: string): boolean {
  const prepared = answer.normalize('NFKC').replace(apostrophes, "'");
  return tokenize(answer).length > 0 && /[\p{L}\p{N}\p{M}']$/u.test(prepared);
}

// One step per expected word, by an edit distance from the end where a match costs nothing.
export function align(keys: readonly string[], answer: string): Step[] {
  const typed = tokenize(answer);
  const a = keys.length;
  const o = typed.length;
  const open = mayBePrefix(answer);
  const match = (i: number, j: number): StepKind | null => {
    if (keys[i] === typed[j]) return 'equal';
    if (j === o - 1 && open && typed[j] !== '' && keys[i].startsWith(typed[j])) return 'prefix';
    return null;
  };
  const cost: number[][] = Array.from({ length: a + 1 }, () => new Array<number>(o + 1).fill(0));
  for (let i = a; i >= 0; i--) {
    for (let j = o; j >= 0; j--) {
      if (i === a) cost[i][j] = o - j;
      else if (j === o) cost[i][j] = a - i;
      else {
        cost[i][j] = Math.min(
          (match(i, j) ? 0 : 1) + cost[i + 1][j + 1],
          1 + cost[i + 1][j],
          1 + cost[i][j + 1],
        );
      }
    }
  }
  const steps: Step[] = [];
  let i = 0;
  let j = 0;
  while (i < a) {
    const m = j < o ? match(i, j) : null;
    if (j < o && m && cost[i][j] === cost[i + 1][j + 1]) {
      steps.push({ kind: m, token: typed[j] });
      i++;
      j++;
    } else if (j < o && cost[i][j] === 1 + cost[i + 1][j + 1]) {
      steps.push({ kind: 'sub', token: typed[j] });
      i++;
      j++;
    } else if (j >= o || cost[i][j] === 1 + cost[i + 1][j]) {
      steps.push({ kind: 'del' });
      i++;
    } else {
      j++;
    }
  }
  return steps;
}

export type SlotState = 'correct' | 'filled' | 'typing' | 'revealed' | 'wrong' | 'empty';

export function slotStates(steps: readonly Step[], opts: { checked: boolean; done: boolean; revealed: ReadonlySet<number> }): SlotState[] {
  return steps.map((step, i) => {
    if (opts.done) return 'correct';
    if (step.kind === 'equal') return opts.checked ? 'correct' : 'filled';
    if (step.kind === 'prefix') return 'typing';
    if (opts.revealed.has(i)) return 'revealed';
    if (step.kind === 'sub') return opts.checked ? 'wrong' : 'filled';
    return 'empty';
  });
}

export function blankState(answer: string, word: string, opts: { checked: boolean; done: boolean; revealed: boolean }): SlotState {
  if (opts.revealed) return 'revealed';
  if (opts.done) return 'correct';
  if (answer.trim() === '') return opts.checked ? 'wrong' : 'empty';
  if (!opts.checked) return 'filled';
  return wordKey(answer) === wordKey(word) ? 'correct' : 'wrong';
}

export const remaining = (states: readonly SlotState[]) => states.filter((s) => s !== 'correct' && s !== 'revealed').length;

export const complete = (states: readonly SlotState[]) => states.length > 0 && remaining(states) === 0;

export interface LayoutWord {
  before: string;
  text: string;
}

// The sentence with every word not shown yet written as underscores (at least two).
export function maskedLine(words: readonly LayoutWord[], tail: string, shown: (i: number) => boolean): string {
  return words.map((w, i) => w.before + (shown(i) ? w.text : '_'.repeat(Math.max(2, [...w.text].length)))).join('') + tail;
}
