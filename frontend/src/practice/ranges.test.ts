import { describe, expect, test } from 'vitest';
import { extendSelection, isKept, mergeTokens, moveSelection, overTextLimit, rangeText, requestSequence, staleReason, tokenGroups, utf8Length, type VocabToken } from './ranges';

// Seven groups of one token each, except group 1 ("ice cream", tokens 1-2).
const tokens: VocabToken[] = [
  { index: 0, text: 'I', groupStart: 0, groupEnd: 1 },
  { index: 1, text: 'ice', groupStart: 1, groupEnd: 3 },
  { index: 2, text: 'cream', groupStart: 1, groupEnd: 3 },
  { index: 3, text: 'on', groupStart: 3, groupEnd: 4 },
  { index: 4, text: 'hot', groupStart: 4, groupEnd: 5 },
  { index: 5, text: 'summer', groupStart: 5, groupEnd: 6 },
  { index: 6, text: 'days', groupStart: 6, groupEnd: 7 },
];
// Group positions: 0:[0,1) 1:[1,3) 2:[3,4) 3:[4,5) 4:[5,6) 5:[6,7)

describe('word ranges', () => {
  test('pages merge with the first token of an index winning; groups come from group starts', () => {
    const merged = mergeTokens([[tokens[2], tokens[0]], [{ ...tokens[0], text: 'X' }, tokens[1]]]);
    expect(merged.map((t) => t.text)).toEqual(['I', 'ice', 'cream']);
    expect(tokenGroups(tokens).map((g) => [g.start, g.end])).toEqual([[0, 1], [1, 3], [3, 4], [4, 5], [5, 6], [6, 7]]);
  });

  test('clicks: B after a single A selects A through B; A again without Shift starts anew; A alone clears', () => {
    const a = extendSelection(tokens, undefined, 2, false)!;
    expect(a).toEqual({ anchor: 2, tokenStart: 1, tokenEnd: 3 });
    const ab = extendSelection(tokens, a, 4, false)!;
    expect(ab).toEqual({ anchor: 2, tokenStart: 1, tokenEnd: 5 });
    expect(extendSelection(tokens, ab, 1, false)).toEqual({ anchor: 1, tokenStart: 1, tokenEnd: 3 });
    expect(extendSelection(tokens, a, 1, false)).toBeUndefined();
    expect(extendSelection(tokens, ab, 6, true)).toEqual({ anchor: 2, tokenStart: 1, tokenEnd: 7 });
    expect(extendSelection(tokens, a, 99, false)).toBe(a);
  });

  test.each([
    [-1, { tokenStart: 4, tokenEnd: 6 }],
    [-3, { tokenStart: 3, tokenEnd: 5 }],
    [+9, { tokenStart: 4, tokenEnd: 7 }],
  ])('a selection anchored at group 3 over groups 3 to 5 moved by %s', (n, want) => {
    const sel = { anchor: 4, tokenStart: 4, tokenEnd: 7 };
    expect(moveSelection(tokens, sel, n)).toEqual({ anchor: 4, ...want });
  });

  test('kept groups, range text, stale reasons and the request sequence', () => {
    expect(isKept({ start: 1, end: 3 }, [{ tokenStart: 0, tokenEnd: 3 }])).toBe(true);
    expect(isKept({ start: 1, end: 3 }, [{ tokenStart: 2, tokenEnd: 5 }])).toBe(false);
    expect(rangeText([...tokens, { index: 7, text: '', groupStart: 7, groupEnd: 8 }], { tokenStart: 1, tokenEnd: 8 })).toBe('ice cream on hot summer days');
    expect([staleReason({}), staleReason({ sourceId: 's' }), staleReason({ sourceId: 's', segmentId: 'g' })]).toEqual(['deleted', 'removed', 'changed']);
    const seq = requestSequence();
    const first = seq.next();
    expect(seq.current(first)).toBe(true);
    seq.next();
    expect(seq.current(first)).toBe(false);
  });

  test('UTF-8 lengths and the 8,192-byte limit', () => {
    expect([utf8Length('é'), utf8Length('€'), utf8Length('😀'), utf8Length('a')]).toEqual([2, 3, 4, 1]);
    expect(overTextLimit('a'.repeat(8192))).toBe(false);
    expect(overTextLimit('a'.repeat(8193))).toBe(true);
    expect(overTextLimit('a'.repeat(8191) + 'é')).toBe(true);
  });
});
