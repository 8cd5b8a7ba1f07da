// What the result view reads from the first check: diff tokens, counts, the outcome stamp,
// mistake types and the rows of "Where it slipped".
import { t, type MessageKey } from '../i18n/i18n';

export type DiffKind = 'equal' | 'sub' | 'missing' | 'extra';

export interface DiffToken {
  kind: DiffKind;
  expected: string;
  got: string;
  type: string;
  expectedIdx: number;
}

interface Op {
  kind?: unknown;
  expected?: unknown;
  got?: unknown;
  mistakeType?: unknown;
  expectedIdx?: unknown;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');

export function diffTokens(ops: unknown): DiffToken[] {
  if (!Array.isArray(ops)) return [];
  return (ops as Op[]).map((op) => ({
    kind: op?.kind === 'equal' || op?.kind === 'missing' || op?.kind === 'extra' ? op.kind : 'sub',
    expected: str(op?.expected),
    got: str(op?.got),
    type: str(op?.mistakeType),
    expectedIdx: typeof op?.expectedIdx === 'number' ? op.expectedIdx : -1,
  }));
}

export function diffCounts(tokens: readonly DiffToken[]) {
  const count = (k: DiffKind) => tokens.filter((x) => x.kind === k).length;
  return { correct: count('equal'), wrong: count('sub'), missing: count('missing'), extra: count('extra') };
}

export type Outcome = { kind: 'shown' } | { kind: 'hints'; count: number } | { kind: 'fixed' } | { kind: 'clean' };

export function outcomeOf(p: { shown: boolean; reveals: number; checkedWrong: boolean }): Outcome {
  if (p.shown) return { kind: 'shown' };
  if (p.reveals > 0) return { kind: 'hints', count: p.reveals };
  if (p.checkedWrong) return { kind: 'fixed' };
  return { kind: 'clean' };
}

const types: Record<string, [MessageKey, number]> = {
  homophone: ['mistakeTypeHomophone', 285],
  spelling: ['mistakeTypeSpelling', 25],
  missing: ['mistakeTypeMissing', 215],
  missing_function: ['mistakeTypeMissingFunction', 245],
  extra: ['mistakeTypeExtra', 150],
  unknown_word: ['mistakeTypeUnknownWord', 335],
  connected_speech: ['mistakeTypeConnectedSpeech', 60],
  split: ['mistakeTypeSplit', 270],
};
export const TEST_mistakeTypeKeys = Object.values(types).map(([k]) => k);

export function mistakeType(type: string): { label: string; hue: number } {
  const [key, hue] = types[type] ?? ['mistakeTypeOther', 270];
  return { label: t(key), hue };
}

export type SlipReason = 'hint' | 'leftOut' | 'soundsAlike' | 'different';

export interface SlipRow {
  word: string;
  got: string;
  reason: SlipReason;
  expectedIdx: number;
}

// `words` are the sentence's own words (the tokens' `expectedIdx` indexes them): a row shows the
// word as the sentence spells it, not the form answers are matched in ("neighbour", not "neighbor").
export function slipRows(tokens: readonly DiffToken[], revealed: ReadonlySet<number>, words: readonly string[] = []): SlipRow[] {
  const rows: SlipRow[] = [];
  const sorted = [...tokens].sort((a, b) => a.expectedIdx - b.expectedIdx);
  for (const tok of sorted) {
    if (tok.expectedIdx < 0 || tok.kind === 'extra') continue;
    const word = words[tok.expectedIdx] || tok.expected;
    if (revealed.has(tok.expectedIdx)) {
      rows.push({ word, got: '', reason: 'hint', expectedIdx: tok.expectedIdx });
    } else if (tok.kind !== 'equal') {
      const reason: SlipReason =
        tok.kind === 'missing' || tok.type.startsWith('missing') ? 'leftOut' : tok.type === 'homophone' ? 'soundsAlike' : 'different';
      rows.push({ word, got: tok.got, reason, expectedIdx: tok.expectedIdx });
    }
  }
  return rows;
}

export function slipText(row: SlipRow): string {
  switch (row.reason) {
    case 'soundsAlike':
      return t('slipSoundsAlike', { got: row.got });
    case 'different':
      return t('slipDifferent', { got: row.got });
    case 'leftOut':
      return t('slipLeftOut');
    default:
      return t('slipHint');
  }
}
