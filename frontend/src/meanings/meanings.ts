// What a word means: dictionary lookups sorted into what the page can show, the one HTML form it
// accepts, the word-meaning request and its reply check, and the word's place in its sentence.

export interface DictDocument {
  documentType?: string;
  content?: string;
}

export interface DictHtml {
  documentType?: string;
  sanitizationVersion?: number;
  content?: string;
}

export interface DictEntry {
  entryId: string;
  headword?: string;
  relatedHeadwords?: string[];
  truncated?: boolean;
  attribution?: string;
  document?: DictDocument | null;
  html?: DictHtml | null;
}

export interface DictGroup {
  installId: string;
  title?: string;
  entries?: DictEntry[];
  truncated?: boolean;
  error?: { code?: string } | null;
}

export interface LookupResult {
  groups?: DictGroup[];
}

export type Meanings = { kind: 'none' } | { kind: 'noEntry' } | { kind: 'groups'; groups: DictGroup[] };

export function classifyLookup(result: LookupResult | null | undefined, enabled: number): Meanings {
  const groups = Array.isArray(result?.groups) ? result.groups : [];
  if (groups.length === 0) return enabled > 0 ? { kind: 'noEntry' } : { kind: 'none' };
  if (groups.some((g) => g.error || (g.entries?.length ?? 0) > 0)) return { kind: 'groups', groups };
  return { kind: 'noEntry' };
}

export const enabledCount = (list: unknown): number =>
  Array.isArray(list) ? list.filter((d) => d && typeof d === 'object' && (d as { enabled?: unknown }).enabled === true).length : 0;

// The only HTML the page shows: a cleaned copy that carries this exact head, so that the policy
// inside the document refuses everything but inline styles and data images.
export const htmlHead =
  '<!doctype html><html><head><meta http-equiv="Content-Security-Policy" content="' +
  "default-src 'none'; script-src 'none'; connect-src 'none'; style-src 'unsafe-inline'; img-src data:; " +
  "font-src 'none'; media-src 'none'; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'" +
  '">';

export function acceptableHtml(entry: DictEntry): boolean {
  const h = entry.html;
  return !!h && h.documentType === 'sandboxed-html' && h.sanitizationVersion === 2 &&
    typeof h.content === 'string' && h.content.startsWith(htmlHead);
}

export function plainText(entry: DictEntry): string | null {
  const d = entry.document;
  return d && d.documentType === 'plain-text' && typeof d.content === 'string' ? d.content : null;
}

// Plain-text entries often come wrapped at a fixed width by their maker (or carry the line
// breaks of their HTML source), and the page's column wraps them a second time. Reflow: a break
// after a line that fills most of the entry's widest line (at least 50 characters) is a wrap and
// becomes a space (nothing between two CJK characters; a hyphen at its end stays and joins); a
// break after a short line, or before a numbered, lettered, bulleted or labelled line ("2.",
// "(b)", "•", "n. ", "vt. "), stays, and so do blank lines between paragraphs (runs of them become one).
const listStart = /^\s*(?:\d+[.):]|[a-z][.)]\s|\([a-z0-9]{1,4}\)|[•·▪◦‣*\-–—]\s|[IVXivx]{1,5}\.\s|(?:[a-z]{1,5}\.)+\s)/;
const cjk = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}\u3000-\u303f\uff00-\uffef]/u;
const wrapWidth = 50;

const visibleLength = (line: string) => [...line.trimEnd()].length;

export function reflowPlainText(text: string): string {
  const lines = text.replace(/\r\n?/g, '\n').split('\n').map((l) => l.trimEnd());
  const widest = Math.max(0, ...lines.map(visibleLength));
  const paragraphs: string[] = [];
  let current: string | null = null;
  let lastLength = 0;
  const flush = () => {
    if (current !== null) paragraphs.push(current);
    current = null;
  };
  for (const line of lines) {
    if (line.trim() === '') {
      flush();
      continue;
    }
    if (current === null) {
      current = line;
    } else if (widest >= wrapWidth && lastLength >= 0.6 * widest && !listStart.test(line)) {
      const next = line.trimStart();
      const before = [...current].at(-1) ?? '';
      const after = [...next][0] ?? '';
      const tight = (cjk.test(before) && cjk.test(after)) || (/\p{L}-$/u.test(current) && /^\p{Ll}/u.test(next));
      current += (tight ? '' : ' ') + next;
    } else {
      current += '\n' + line;
    }
    lastLength = visibleLength(line);
  }
  flush();
  return paragraphs.join('\n\n');
}

// "r" and 32 lower-case hex digits from 16 random bytes.
export function newRequestId(random: (bytes: Uint8Array) => Uint8Array = (b) => crypto.getRandomValues(b)): string {
  const bytes = random(new Uint8Array(16));
  return 'r' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// What a word-meaning request is made of, without its language and id.
export interface MeaningBase {
  vocabId?: string;
  occurrenceId?: string;
  segmentId: string;
  checkedAttemptId: string;
  segmentTextHash: string;
  segmentTextHashVersion: number;
  tokenizationVersion: number;
  tokenStart: number;
  tokenEnd: number;
}

export interface MeaningRequest extends MeaningBase {
  targetLang: string;
  requestId: string;
}

export interface MeaningReply extends Partial<MeaningRequest> {
  providerIdentity?: string;
  content?: { meaning?: string; usage?: string };
  cacheHit?: boolean;
}

export function meaningRequest(base: MeaningBase, configuredTarget: unknown, requestId: string): MeaningRequest {
  const target = typeof configuredTarget === 'string' && configuredTarget.trim() !== '' ? configuredTarget : 'zh-Hans';
  return { ...base, targetLang: target, requestId };
}

const same = (a: unknown, b: unknown) => (a ?? '') === (b ?? '');

export function replyMatches(req: MeaningRequest, reply: MeaningReply | null | undefined): boolean {
  if (!reply) return false;
  return (['requestId', 'segmentId', 'checkedAttemptId', 'vocabId', 'occurrenceId', 'segmentTextHash', 'tokenStart', 'tokenEnd', 'targetLang'] as const)
    .every((k) => same(req[k], reply[k]));
}

export interface Occurrence {
  id: string;
  vocabId?: string;
  segmentId: string | null;
  sourceId: string | null;
  segmentTextHash: string;
  segmentTextHashVersion: number;
  tokenizationVersion: number;
  surface: string;
  tokenStart: number;
  tokenEnd: number;
  sentenceSnapshot: string;
  sourceTitleSnapshot: string;
  createdAt: number;
  stale: boolean;
}

export function occurrenceBase(vocabId: string, occ: Occurrence): MeaningBase {
  return {
    vocabId,
    occurrenceId: occ.id,
    segmentId: occ.segmentId ?? '',
    checkedAttemptId: '',
    segmentTextHash: occ.segmentTextHash,
    segmentTextHashVersion: occ.segmentTextHashVersion,
    tokenizationVersion: occ.tokenizationVersion,
    tokenStart: occ.tokenStart,
    tokenEnd: occ.tokenEnd,
  };
}

// ---- The word inside its sentence ----

export interface Mark {
  before: string;
  text: string;
  after: string;
}

const symbol = /\p{S}/u;
const apostrophes = /[\u2018\u2019\u02BC]/g;
// The practice pane's word tokens.
const wordToken = /\d+(?:[.,/-]\d+)+|[\p{L}\p{N}\p{M}]+(?:'[\p{L}\p{M}]+)*/gu;

function wordTokens(sentence: string): { start: number; end: number }[] {
  // Each apostrophe-like character is one code unit, as is its replacement, so offsets hold.
  const straight = sentence.replace(apostrophes, "'");
  return [...straight.matchAll(wordToken)].map((m) => ({ start: m.index, end: m.index + m[0].length }));
}

const isWordChar = (ch: string | undefined) => ch !== undefined && /^[\p{L}\p{N}\p{M}]$/u.test(ch);

function charBefore(s: string, at: number): string | undefined {
  if (at <= 0) return undefined;
  const low = s.charCodeAt(at - 1);
  return low >= 0xdc00 && low <= 0xdfff && at >= 2 ? s.slice(at - 2, at) : s[at - 1];
}

const charAfter = (s: string, at: number) => (at < s.length ? String.fromCodePoint(s.codePointAt(at)!) : undefined);

function fallbackMark(sentence: string, surface: string): Mark | null {
  const lower = sentence.toLowerCase();
  const needle = surface.toLowerCase();
  if (needle === '' || lower.length !== sentence.length) return null;
  const found: number[] = [];
  for (let at = lower.indexOf(needle); at >= 0; at = lower.indexOf(needle, at + 1)) {
    if (!isWordChar(charBefore(lower, at)) && !isWordChar(charAfter(lower, at + needle.length))) found.push(at);
  }
  if (found.length !== 1) return null;
  const at = found[0];
  return { before: sentence.slice(0, at), text: sentence.slice(at, at + needle.length), after: sentence.slice(at + needle.length) };
}

const folded = (s: string) => s.normalize('NFKC').toLowerCase();

export function sentenceMark(sentence: string, tokenStart: number, tokenEnd: number, surface: string): Mark | null {
  if (sentence.normalize('NFKC') !== sentence || symbol.test(sentence)) return fallbackMark(sentence, surface);
  const tokens = wordTokens(sentence);
  if (!(tokenStart >= 0 && tokenStart < tokenEnd && tokenEnd <= tokens.length)) return null;
  const start = tokens[tokenStart].start;
  const end = Math.max(...tokens.slice(tokenStart, tokenEnd).map((tok) => tok.end));
  const text = sentence.slice(start, end);
  if (folded(text) !== folded(surface)) return null;
  return { before: sentence.slice(0, start), text, after: sentence.slice(end) };
}
