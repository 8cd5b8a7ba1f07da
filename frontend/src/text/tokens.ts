// Words as the page compares them: NFKC, lower case, the apostrophe-like marks as one, then
// numbers with separators or runs of letters, digits and marks with inner apostrophes.
const apostrophes = /[\u2018\u2019\u02bc]/g;
const tokenPattern = () => /\d+(?:[.,/-]\d+)+|[\p{L}\p{N}\p{M}]+(?:'[\p{L}\p{M}]+)*/gu;

export function normalise(text: string): string {
  return text.normalize('NFKC').toLowerCase().replace(apostrophes, "'");
}

export function tokens(text: string): string[] {
  return normalise(text).match(tokenPattern()) ?? [];
}

// An expected word's key: its tokens joined with one blank.
export function tokenKey(word: string): string {
  return tokens(word).join(' ');
}

export interface Span {
  start: number;
  end: number;
  key: string;
}

// Token spans over the text as written (only the apostrophes mapped, which keeps offsets).
export function tokenSpans(text: string): Span[] {
  const mapped = text.replace(apostrophes, "'");
  const out: Span[] = [];
  for (const m of mapped.matchAll(tokenPattern())) {
    out.push({ start: m.index, end: m.index + m[0].length, key: normalise(m[0]) });
  }
  return out;
}

export interface LocatedWord {
  before: string;
  word: string;
  after: string;
}

// The word at a token position in a sentence, as written there.
export function locateWord(sentence: string, pos: number, word: string): LocatedWord | undefined {
  const want = tokens(word);
  if (pos < 0 || !Number.isInteger(pos) || want.length === 0) return undefined;
  const spans = tokenSpans(sentence).slice(pos, pos + want.length);
  if (spans.length !== want.length || spans.some((s, i) => s.key !== want[i])) return undefined;
  const start = spans[0].start;
  const end = spans[spans.length - 1].end;
  return { before: sentence.slice(0, start), word: sentence.slice(start, end), after: sentence.slice(end) };
}
