import { describe, expect, test } from 'vitest';
import { drillSegments, earPairs, habitOf, habitSummary, locateWord, roundOptions, wordGroups, wordTiming, type MistakeItem } from './model';

let n = 0;
function item(over: Partial<MistakeItem>): MistakeItem {
  n++;
  return { id: 'm' + n, segmentId: 's1', text: 'a sentence', pos: 0, expected: 'x', got: 'y', type: 'spelling', nearSound: false, fixed: false, at: n, ...over };
}

describe('habits', () => {
  test.each([
    ['missing_function', false, 'small'],
    ['connected_speech', false, 'small'],
    ['homophone', false, 'sounds'],
    ['split', false, 'split'],
    ['spelling', false, 'other'],
    ['spelling', true, 'sounds'],
    ['missing_function', true, 'sounds'],
    ['whatever', false, 'other'],
  ])('%s (near sound %s) → %s', (type, nearSound, want) => {
    expect(habitOf({ type, nearSound })).toBe(want);
  });

  test('summary counts misses and sentences, examples newest first and distinct by lower-cased pair', () => {
    const items = [
      item({ type: 'homophone', expected: 'their', got: 'there', segmentId: 'a', at: 1 }),
      item({ type: 'homophone', expected: 'Their', got: 'There', segmentId: 'b', at: 5 }),
      item({ type: 'homophone', expected: 'for', got: 'four', segmentId: 'a', at: 3 }),
      item({ type: 'homophone', expected: 'by', got: 'buy', segmentId: 'c', at: 2 }),
      item({ type: 'homophone', expected: 'to', got: 'two', segmentId: 'c', at: 0 }),
      item({ type: 'spelling', expected: 'walk', got: 'wok', segmentId: 'd', at: 4 }),
    ];
    const s = habitSummary(items);
    expect(s.sounds.misses).toBe(5);
    expect(s.sounds.sentences).toBe(3);
    expect(s.sounds.examples).toEqual([
      { expected: 'Their', got: 'There' },
      { expected: 'for', got: 'four' },
      { expected: 'by', got: 'buy' },
    ]);
    expect(s.sounds.segments).toEqual(['b', 'a', 'c']);
    expect(s.other.misses).toBe(1);
    expect(s.small).toEqual({ misses: 0, sentences: 0, examples: [], segments: [] });
  });
});

describe('the wall', () => {
  test('groups by word, extra words apart, ordered by newest then size then key', () => {
    const items = [
      item({ expected: 'ship', got: 'sheep', at: 10, segmentId: 'a' }),
      item({ expected: 'Ship', got: '', at: 3, segmentId: 'b', type: 'missing' }),
      item({ expected: '', got: 'the', at: 10, segmentId: 'c', type: 'extra' }),
      item({ expected: '', got: '', at: 20 }),
      item({ expected: 'apple', got: 'able', at: 10, segmentId: 'd' }),
    ];
    const groups = wordGroups(items);
    expect(groups.map((g) => [g.key, g.items.length, g.extra])).toEqual([
      ['w:ship', 2, false],
      ['w:apple', 1, false],
      ['x:the', 1, true],
    ]);
    expect(groups[0].newest.segmentId).toBe('a');
  });

  test('drill segments: lit groups in order, only the chosen habit\u2019s items, each once', () => {
    const items = [
      item({ expected: 'the', got: '', type: 'missing_function', segmentId: 's1', at: 9 }),
      item({ expected: 'the', got: 'a', type: 'spelling', segmentId: 's2', at: 8 }),
      item({ expected: 'to', got: '', type: 'missing_function', segmentId: 's1', at: 7 }),
      item({ expected: 'sea', got: 'see', type: 'homophone', segmentId: 's3', at: 6 }),
    ];
    const groups = wordGroups(items);
    expect(drillSegments(groups, null)).toEqual(['s1', 's2', 's3']);
    expect(drillSegments(groups, 'small')).toEqual(['s1']);
    expect(drillSegments(groups, 'other')).toEqual(['s2']);
  });
});

describe('ear test pairs', () => {
  test('trimmed, lower-cased, without empty, equal or repeated pairs in either order, at most five', () => {
    const raw = [
      { expected: ' Ship ', got: 'sheep' },
      { expected: 'sheep', got: 'ship' },
      { expected: 'live', got: '' },
      { expected: 'Same', got: 'same' },
      { expected: 'bad', got: 'bed' },
      null,
      { expected: 1, got: 'x' },
      { expected: 'a1', got: 'b1' },
      { expected: 'a2', got: 'b2' },
      { expected: 'a3', got: 'b3' },
      { expected: 'a4', got: 'b4' },
    ];
    expect(earPairs(raw)).toEqual([['ship', 'sheep'], ['bad', 'bed'], ['a1', 'b1'], ['a2', 'b2'], ['a3', 'b3']]);
    expect(earPairs('nope')).toEqual([]);
  });

  test('two pairs over five rounds alternate, options in locale order', () => {
    const pairs: [string, string][] = [['ship', 'sheep'], ['bed', 'bad']];
    expect([0, 1, 2, 3, 4].map((r) => roundOptions(pairs, r))).toEqual([
      ['sheep', 'ship'], ['bad', 'bed'], ['sheep', 'ship'], ['bad', 'bed'], ['sheep', 'ship'],
    ]);
  });
});

describe('word timing', () => {
  const words = [{ startMs: 0, endMs: 300 }, { startMs: 300, endMs: 600 }, { startMs: 600, endMs: 600 }];
  test.each([
    ['one two three', 1, { startMs: 300, endMs: 600 }],
    ['one two three', 2, undefined],
    ['one two', 1, undefined],
    ['one two three', 7, undefined],
  ])('%s at %d', (text, pos, want) => {
    expect(wordTiming({ text, words }, pos)).toEqual(want);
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
