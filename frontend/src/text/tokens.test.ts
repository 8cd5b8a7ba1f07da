import { describe, expect, test } from 'vitest';
import { locateWord, tokenKey, tokens } from './tokens';

describe('tokens', () => {
  test.each([
    ['Don’t stop', ["don't", 'stop']],
    ['It costs 3,000.50 or 1/2', ['it', 'costs', '3,000.50', 'or', '1/2']],
    ['Ｆｕｌｌ width', ['full', 'width']],
    ['café—naïve', ['café', 'naïve']],
    ["rock 'n' roll", ['rock', 'n', 'roll']],
    ['', []],
  ])('%s', (text, want) => {
    expect(tokens(text)).toEqual(want);
  });

  test('an expected word may hold several tokens', () => {
    expect(tokenKey('New-York')).toBe('new york');
  });
});

describe('locateWord', () => {
  test.each([
    ['I don’t know her.', 1, "don't", { before: 'I ', word: 'don’t', after: ' know her.' }],
    ['See you in New York, then.', 3, 'New-York', { before: 'See you in ', word: 'New York', after: ', then.' }],
    ['See you soon.', 2, 'soon', { before: 'See you ', word: 'soon', after: '.' }],
    ['See you soon.', 1, 'soon', undefined],
    ['See you soon.', -1, 'see', undefined],
    ['See you soon.', 2, '...', undefined],
    ['See you soon.', 3, 'soon', undefined],
  ])('%s at %d for %s', (sentence, pos, word, want) => {
    expect(locateWord(sentence, pos, word)).toEqual(want);
  });
});
