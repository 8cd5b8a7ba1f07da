import { describe, expect, test } from 'vitest';
import { allRevealed, blankWidth, missedOnlyRevealed, progressFill, readLayout, splitText, createAnswerClock, idleAfterMs, waveWords, writtenWords } from './pane';
import { barOwners, bracketSpan } from './PracticeStage';
import { wordBounds } from './stage';

describe('layouts', () => {
  test('the page splits a sentence itself at blanks, keeping what lies between', () => {
    expect(splitText('  Well, it’s  fine.\n')).toEqual({
      words: [{ before: '  ', text: 'Well,' }, { before: ' ', text: 'it’s' }, { before: '  ', text: 'fine.' }],
      tail: '\n',
      mask: [],
    });
  });

  test('a mask keeps only words that exist, once, and have something to type; normal and hard ignore it', () => {
    const doc = { words: [{ before: '', text: 'Hi' }, { before: ' ', text: '—' }, { before: ' ', text: 'you' }], tail: '.', mask: [2, 2, 1, 7, -1, 0.5, 0] };
    expect(readLayout(doc, true).mask).toEqual([2, 0]);
    expect(readLayout(doc, false).mask).toEqual([]);
    expect(readLayout(null, true)).toEqual({ words: [], tail: '', mask: [] });
  });

  // The program's layout keeps punctuation between the words; a result read word by word shows
  // each word as the sentence writes it.
  test.each([
    ['commas and the end mark', [['', 'Anna\u2019s'], [' ', 'bag'], [', ', 'is'], [' ', 'it']], '?', ['Anna\u2019s', 'bag,', 'is', 'it?']],
    ['quotes open on the word after them', [['\u201c', 'Car'], ['.\u201d ', 'She'], [' ', 'left']], '.', ['\u201cCar.\u201d', 'She', 'left.']],
    ['no space between', [['', 'one'], ['/', 'two']], '', ['one/', 'two']],
  ] as const)('written words: %s', (_name, words, tail, want) => {
    const layout = { words: words.map(([before, text]) => ({ before, text })), tail, mask: [] };
    expect(writtenWords(layout)).toEqual(want);
  });

  test('word timings are used only when they match the words one to one', () => {
    const layout = splitText('a b');
    const seg = { id: 's', startMs: 0, endMs: 100, words: [{ startMs: 0, endMs: 40 }, { startMs: 50, endMs: 90 }] };
    expect(waveWords(layout, [0, 1], seg)[1]).toEqual({ text: 'b', startMs: 50, endMs: 90 });
    expect(waveWords(layout, [0, 1], { ...seg, words: seg.words.slice(1) })[1]).toEqual({ text: 'b' });
  });
});

describe('checks with revealed words', () => {
  const op = (kind: string, expectedIdx: number) => ({ kind, expected: 'w', got: kind === 'missing' ? '' : 'x', expectedIdx });
  test.each([
    ['only revealed words missed', [op('equal', 0), op('missing', 1)], [1], true],
    ['a revealed word typed wrong', [op('sub', 1), op('equal', 2)], [1], true],
    ['an open word missed too', [op('missing', 1), op('missing', 2)], [1], false],
    ['an extra word typed', [op('missing', 1), op('extra', -1)], [1], false],
    ['nothing revealed', [op('missing', 1)], [], false],
    ['no steps at all', [], [1], false],
    ['steps that are not a list', null, [1], false],
  ])('%s', (_, ops, revealed, expected) => {
    expect(missedOnlyRevealed(ops, new Set(revealed))).toBe(expected);
  });

  test('nothing is left to type only when there was something and all of it is revealed', () => {
    expect(allRevealed([1, 3], new Set([3, 1, 5]))).toBe(true);
    expect(allRevealed([1, 3], new Set([1]))).toBe(false);
    expect(allRevealed([], new Set([1]))).toBe(false);
  });
});

describe('numbers', () => {
  test.each([
    ['a', '', 3],
    ['extraordinarily-long-word-indeed', '', 21],
    ['cat', 'catastrophe', 13],
  ])('blank width of %s with %s typed', (word, typed, width) => {
    expect(blankWidth(word, typed)).toBe(width);
  });

  test.each([
    [1, 4, false, 0],
    [2, 4, true, 0.5],
    [1, 0, true, 1],
    [9, 4, true, 1],
  ])('progress at %i of %i (done %s)', (p, total, done, fill) => {
    expect(progressFill(p, total, done)).toBe(fill);
  });

});

describe('the answer clock', () => {
  type Step = ['touch' | 'hide' | 'show' | 'add', number];
  const min = 60_000;
  // Each case: the steps at their times (ms from 0), then the time read at the end.
  test.each<[string, Step[], number, number]>([
    ['nothing yet counts nothing', [], 5_000, 0],
    ['from the first key or play on', [['touch', 1_000], ['touch', 4_000]], 6_000, 5_000],
    ['a 45-minute meal before the answer counts a minute of it', [['touch', 0], ['touch', 5_000], ['touch', 45 * min + 5_000], ['touch', 45 * min + 9_000]], 45 * min + 9_000, 5_000 + idleAfterMs + 4_000],
    ['left open overnight and read in the morning', [['touch', 0], ['touch', 3_000]], 14 * 3_600_000, 3_000 + idleAfterMs],
    ['a hidden page counts nothing while hidden', [['touch', 0], ['hide', 10_000], ['touch', 20_000], ['show', 40 * min], ['touch', 40 * min + 2_000]], 40 * min + 2_000, 12_000],
    ['keys while hidden do not restart it', [['hide', 0], ['touch', 1_000]], 9_000, 0],
    ['a resumed draft adds its time', [['add', 10_000], ['touch', 0]], 2_000, 12_000],
    ['a gap just under the idle time counts whole', [['touch', 0], ['touch', idleAfterMs]], idleAfterMs, idleAfterMs],
  ])('%s', (_, steps, at, want) => {
    const clock = createAnswerClock();
    for (const [what, t] of steps) {
      if (what === 'touch') clock.touch(t);
      else if (what === 'hide') clock.hidden(true, t);
      else if (what === 'show') clock.hidden(false, t);
      else clock.add(t);
    }
    expect(clock.elapsed(at)).toBe(want);
  });
});

describe('wave geometry', () => {
  test('every bar belongs to the word under its centre, and a bracket covers its words in time', () => {
    const bounds = wordBounds([{ text: 'aa' }, { text: 'bbbbb' }], 1_000, 2_000);
    const owners = barOwners(bounds, 10);
    expect(owners).toEqual([0, 0, 0, 1, 1, 1, 1, 1, 1, 1]);
    expect(bracketSpan({ key: '1-1', from: 1, to: 1 }, bounds, { id: 's', startMs: 1_000, endMs: 2_000 }))
      .toMatchObject({ left: 3 / 9, fromMs: 1_333, toMs: 2_000 });
  });
});
