// Selecting a word or a phrase inside a sentence that the back end split into tokens and word
// groups, and the small guards that go with texts the page sends.
export interface VocabToken {
  index: number;
  text: string;
  groupStart: number;
  groupEnd: number;
}

export interface Group {
  start: number;
  end: number;
  text: string;
}

export interface TokenRange {
  tokenStart: number;
  tokenEnd: number;
}

export interface Selection extends TokenRange {
  anchor: number;
}

// One token per index, the first seen winning, in index order.
export function mergeTokens(pages: readonly (readonly VocabToken[])[]): VocabToken[] {
  const byIndex = new Map<number, VocabToken>();
  for (const page of pages) for (const tok of page) if (!byIndex.has(tok.index)) byIndex.set(tok.index, tok);
  return [...byIndex.values()].sort((a, b) => a.index - b.index);
}

export function tokenGroups(tokens: readonly VocabToken[]): Group[] {
  return tokens
    .filter((tok) => tok.index === tok.groupStart)
    .map((tok) => ({ start: tok.groupStart, end: tok.groupEnd, text: tok.text }));
}

const byIndex = (tokens: readonly VocabToken[], i: number) => tokens.find((tok) => tok.index === i);

export function rangeBetween(tokens: readonly VocabToken[], a: number, b: number): TokenRange | undefined {
  const first = byIndex(tokens, Math.min(a, b));
  const last = byIndex(tokens, Math.max(a, b));
  if (!first || !last) return undefined;
  return { tokenStart: first.groupStart, tokenEnd: last.groupEnd };
}

function isSingleGroup(tokens: readonly VocabToken[], sel: Selection): boolean {
  return tokenGroups(tokens).some((g) => g.start === sel.tokenStart && g.end === sel.tokenEnd);
}

export function extendSelection(
  tokens: readonly VocabToken[],
  selection: Selection | undefined,
  index: number,
  extend: boolean,
): Selection | undefined {
  const own = rangeBetween(tokens, index, index);
  if (!own) return selection;
  if (!selection) return { anchor: index, ...own };
  if (extend || isSingleGroup(tokens, selection)) {
    if (!extend && own.tokenStart === selection.tokenStart && own.tokenEnd === selection.tokenEnd) return undefined;
    const range = rangeBetween(tokens, selection.anchor, index);
    return range ? { anchor: selection.anchor, ...range } : selection;
  }
  return { anchor: index, ...own };
}

export function moveSelection(tokens: readonly VocabToken[], selection: Selection, n: number): Selection {
  const groups = tokenGroups(tokens);
  if (groups.length === 0) return selection;
  const anchorGroup = groups.find((g) => selection.anchor >= g.start && selection.anchor < g.end);
  if (!anchorGroup) return selection;
  const freeAtEnd = selection.tokenEnd > anchorGroup.end || selection.tokenStart === anchorGroup.start;
  const edge = freeAtEnd
    ? groups.findIndex((g) => g.end === selection.tokenEnd)
    : groups.findIndex((g) => g.start === selection.tokenStart);
  if (edge < 0) return selection;
  const target = groups[Math.min(groups.length - 1, Math.max(0, edge + n))];
  const range = rangeBetween(tokens, selection.anchor, target.start);
  return range ? { anchor: selection.anchor, ...range } : selection;
}

export function isKept(group: { start: number; end: number }, ranges: readonly TokenRange[]): boolean {
  return ranges.some((r) => group.start >= r.tokenStart && group.end <= r.tokenEnd);
}

export function rangeText(tokens: readonly VocabToken[], range: TokenRange): string {
  return tokens
    .filter((tok) => tok.index >= range.tokenStart && tok.index < range.tokenEnd && tok.text !== '')
    .map((tok) => tok.text)
    .join(' ');
}

export function isNewItem(createdAt: number, requestedAt: number): boolean {
  return createdAt >= requestedAt;
}

export function requestSequence() {
  let last = 0;
  return {
    next: () => ++last,
    current: (n: number) => n === last,
  };
}

export function utf8Length(text: string): number {
  let bytes = 0;
  for (const ch of text) {
    const cp = ch.codePointAt(0)!;
    bytes += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  }
  return bytes;
}

export const textLimitBytes = 8192;
export const overTextLimit = (text: string) => utf8Length(text) > textLimitBytes;

export type StaleReason = 'deleted' | 'removed' | 'changed';

export function staleReason(occurrence: { segmentId?: string | null; sourceId?: string | null }): StaleReason {
  if (occurrence.segmentId) return 'changed';
  return occurrence.sourceId ? 'removed' : 'deleted';
}
