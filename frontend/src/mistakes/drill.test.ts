import { describe, expect, test } from 'vitest';
import { memoryStorage } from '../test/fakeBridge';
import { createDrillStore, drillKey } from './drill';

describe('drill store', () => {
  test('start drops empty and repeated ids; nothing left starts nothing', () => {
    const storage = memoryStorage();
    const d = createDrillStore(storage);
    expect(d.start(['', ''], 'x')).toBeUndefined();
    expect(storage.map.has(drillKey)).toBe(false);
    expect(d.start(['a', '', 'b', 'a', 'c'], 'Small words vanish')).toBe('a');
    expect(d.read()).toEqual({ ids: ['a', 'b', 'c'], label: 'Small words vanish' });
  });

  test.each([
    ['not json', null],
    ['[]', null],
    ['{"ids":[]}', null],
    ['{"ids":["a",""]}', null],
    ['{"ids":["a",3]}', null],
    ['{"ids":["a","b"]}', { ids: ['a', 'b'], label: '' }],
    ['{"ids":["a","b"],"label":7,"skipped":["b","zz",4]}', { ids: ['a', 'b'], label: '', skipped: ['b'] }],
    ['{"ids":["a"],"label":"L","skipped":["zz"]}', { ids: ['a'], label: 'L' }],
    ['{"ids":["a","b"],"label":"L","practised":["b","b","zz",1]}', { ids: ['a', 'b'], label: 'L', practised: ['b'] }],
    ['{"ids":["a","b"],"label":"L","sources":{"a":"S1","b":"","zz":"S9"}}', { ids: ['a', 'b'], label: 'L', sources: { a: 'S1' } }],
    ['{"ids":["a"],"label":"L","sources":["S1"]}', { ids: ['a'], label: 'L' }],
  ])('reads %s', (text, want) => {
    expect(createDrillStore(memoryStorage({ [drillKey]: text })).read()).toEqual(want);
  });

  test('a drill keeps the source of each of its sentences that it was told', () => {
    const d = createDrillStore(memoryStorage());
    d.start(['a', 'b', 'c'], 'L', { a: 'S1', c: 'S2', zz: 'S9', b: '' });
    expect([d.sourceOf('a'), d.sourceOf('b'), d.sourceOf('c'), d.sourceOf('zz')]).toEqual(['S1', undefined, 'S2', undefined]);
    d.markPractised('a');
    expect(d.sourceOf('c')).toBe('S2');
  });

  test('position, membership, ids between, skipped and done count', () => {
    const d = createDrillStore(memoryStorage());
    expect(d.membership('a')).toBe('none');
    d.start(['a', 'b', 'c', 'd'], 'L');
    expect(d.position('b')).toEqual({ position: 2, total: 4, next: 'c' });
    expect(d.position('d')).toEqual({ position: 4, total: 4, next: undefined });
    expect(d.position('zz')).toBeUndefined();
    expect(d.membership()).toBe('keep');
    expect(d.membership('c')).toBe('keep');
    expect(d.membership('zz')).toBe('end');
    expect(d.idsBetween('b', 'd')).toEqual(['b', 'c']);
    expect(d.idsBetween('c')).toEqual(['c', 'd']);
    expect(d.idsBetween('zz')).toEqual([]);
    expect(d.idsBetween('b', 'zz')).toEqual([]);
    d.markSkipped(['b', 'c']);
    d.markSkipped(['c']);
    expect(d.read()?.skipped).toEqual(['b', 'c']);
    // Only checked answers count: a sentence only shown or passed over is not practised.
    expect(d.doneCount()).toBe(0);
    d.markPractised('a');
    d.markPractised('a');
    d.markPractised('zz');
    d.markPractised('d');
    expect(d.read()?.practised).toEqual(['a', 'd']);
    expect(d.doneCount()).toBe(2);
  });

  test('find next tries the ids in order; a failing look-up counts as not found', async () => {
    const d = createDrillStore(memoryStorage());
    d.start(['a', 'b', 'c'], 'L');
    const asked: string[] = [];
    const found = await d.findNext('a', async (id) => {
      asked.push(id);
      if (id === 'a') throw new Error('gone');
      return id === 'c' ? 'source-2' : undefined;
    });
    expect(asked).toEqual(['a', 'b', 'c']);
    expect(found).toEqual({ id: 'c', found: 'source-2' });
    expect(await d.findNext('b', async () => undefined)).toBeUndefined();
  });
});
