import { describe, expect, test } from 'vitest';
import { align, blankState, complete, maskedLine, slotStates, tokenize, wordKey } from './align';

const sentence = ['She', 'walked', 'to', 'school'].map(wordKey);
const states = (answer: string, checked = false, revealed: number[] = []) =>
  slotStates(align(sentence, answer), { checked, done: false, revealed: new Set(revealed) });

describe('tokens', () => {
  test.each([
    ['It’s 3.5 km, isn\u02BCt it?', ["it's", '3.5', 'km', "isn't", 'it']],
    ['ＡＢＣ naïve 1/2', ['abc', 'naïve', '1/2']],
    ['— …', []],
  ])('%s', (text, want) => expect(tokenize(text)).toEqual(want));
});

describe('live slots', () => {
  test.each([
    ['she wal', ['filled', 'typing', 'empty', 'empty']],
    ['she wal ', ['filled', 'filled', 'empty', 'empty']],
    ['she ran to school', ['filled', 'filled', 'filled', 'filled']],
    ['', ['empty', 'empty', 'empty', 'empty']],
    ['she walked walked to school', ['filled', 'filled', 'filled', 'filled']],
  ])('before the first check: "%s"', (answer, want) => expect(states(answer)).toEqual(want));

  test('after the first check a wrong word is wrong, a missing one empty, a revealed one revealed', () => {
    expect(states('she ran school', true)).toEqual(['correct', 'wrong', 'empty', 'correct']);
    expect(states('she ran school', true, [1, 2])).toEqual(['correct', 'revealed', 'revealed', 'correct']);
    expect(complete(states('she ran school', true, [1, 2]))).toBe(true);
    expect(complete(states('she walked to school', true))).toBe(true);
  });

  test.each([
    ['', false, 'empty'],
    ['  ', true, 'wrong'],
    ['Walked', false, 'filled'],
    ['nope', false, 'filled'],
    ['Walked!', true, 'correct'],
    ['nope', true, 'wrong'],
  ])('cloze blank "%s" checked=%s is %s', (answer, checked, want) => {
    expect(blankState(answer, 'walked', { checked, done: false, revealed: false })).toBe(want);
  });

  test('the practice line hides words not shown yet', () => {
    const words = [{ before: '', text: 'I' }, { before: ' ', text: 'know' }, { before: ', ', text: 'right' }];
    expect(maskedLine(words, '?', (i) => i === 1)).toBe('__ know, _____?');
  });
});

describe('tokens as written by users', () => {
  test.each([
    ['Don’t stop', ["don't", 'stop']],
    ['It costs 3,000.50 or 1/2', ['it', 'costs', '3,000.50', 'or', '1/2']],
    ['Ｆｕｌｌ width', ['full', 'width']],
    ['café—naïve', ['café', 'naïve']],
    ["rock 'n' roll", ['rock', 'n', 'roll']],
    ['', []],
  ])('%s', (text, want) => {
    expect(tokenize(text)).toEqual(want);
  });

  test('an expected word may hold several tokens', () => {
    expect(wordKey('New-York')).toBe('new york');
  });
});
