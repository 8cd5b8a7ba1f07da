import { describe, expect, test } from 'vitest';
import { hasMessage } from '../i18n/i18n';
import { diffCounts, diffTokens, mistakeType, outcomeOf, slipRows, slipText, TEST_mistakeTypeKeys } from './result';

const ops = [
  { kind: 'equal', expected: 'she', got: 'she', expectedIdx: 0 },
  { kind: 'replace', expected: 'walked', got: 'woke', mistakeType: 'homophone', expectedIdx: 1 },
  { kind: 'extra', got: 'up', mistakeType: 'extra', expectedIdx: -1 },
  { kind: 'missing', expected: 'to', mistakeType: 'missing_function', expectedIdx: 2 },
  { kind: 'sub', expected: 'school', got: 'scool', mistakeType: 'spelling', expectedIdx: 4 },
  { kind: 'sub', expected: 'early', got: 'nearly', mistakeType: 'missing_prefix', expectedIdx: 3 },
];

describe('the result of a first check', () => {
  test('diff tokens and counts; unknown kinds count as substitutions', () => {
    const tokens = diffTokens(ops);
    expect(tokens[1].kind).toBe('sub');
    expect(diffCounts(tokens)).toEqual({ correct: 1, wrong: 3, missing: 1, extra: 1 });
    expect(diffTokens(null)).toEqual([]);
  });

  test.each([
    [{ shown: true, reveals: 2, checkedWrong: true }, { kind: 'shown' }],
    [{ shown: false, reveals: 2, checkedWrong: true }, { kind: 'hints', count: 2 }],
    [{ shown: false, reveals: 0, checkedWrong: true }, { kind: 'fixed' }],
    [{ shown: false, reveals: 0, checkedWrong: false }, { kind: 'clean' }],
  ])('outcome %j', (p, want) => expect(outcomeOf(p)).toEqual(want));

  test('slip rows in sentence order with their reasons; a revealed word is a hint', () => {
    const rows = slipRows(diffTokens(ops), new Set([4]));
    expect(rows.map((r) => [r.word, r.reason])).toEqual([
      ['walked', 'soundsAlike'],
      ['to', 'leftOut'],
      ['early', 'leftOut'],
      ['school', 'hint'],
    ]);
    expect(slipText(rows[0])).toBe('you typed “woke” · sounds alike');
  });

  test('mistake types have their labels and hues; anything else is Other', () => {
    for (const key of TEST_mistakeTypeKeys) expect(hasMessage(key), key).toBe(true);
    expect(mistakeType('homophone')).toEqual({ label: 'Homophone', hue: 285 });
    expect(mistakeType('weird')).toEqual({ label: 'Other', hue: 270 });
  });
});
