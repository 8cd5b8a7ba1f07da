import { describe, expect, test } from 'vitest';
import { createApi, createEvents } from '../api/api';
import { FakeBridge, memoryStorage } from '../test/fakeBridge';
import {
  createLastSegmentStore, createLayoutStore, createRecentStore, filterSources, hueOf, lastSegmentKey, layoutKey, oldLayoutKey,
  progressPercent, recentKey, shorten, tapeNumber, totalsLine,
} from './sources';
import { createTasksStore, seenKey, taskCounts } from './tasks';

test('hashes, tapes and shortening', () => {
  expect(hueOf('')).toBe(61);
  expect(tapeNumber('')).toBe(2);
  expect(shorten('A very long source title here')).toBe('A very long source…');
  expect(shorten('exactly twenty chars')).toBe('exactly twenty chars');
});

test.each([
  [[30, 45], 1, '1.3 hours of English · 1 sentence'],
  [[59 + 40 / 60], 0, '1 hour of English · 0 sentences'],
  [[120], 7, '2 hours of English · 7 sentences'],
  [[1, -5], 2, '1 minute of English · 2 sentences'],
])('totals of %j minutes', (mins, segs, want) => {
  const sources = mins.map((m, i) => ({ id: String(i), title: '', durationMs: m * 60000, segmentCount: i === 0 ? segs : -3 }));
  expect(totalsLine(sources)).toBe(want);
});

test('search needs every word in the title or channel; filters and progress', () => {
  const news = { id: 'a', title: 'Evening News', channel: 'BBC', status: 'ready', segmentCount: 4, learnedCount: 1 };
  const sport = { id: 'b', title: 'BBC Sport', hasVideo: true, segmentCount: 0 };
  expect(filterSources([news, sport], 'bbc news', 'all')).toEqual([news]);
  expect(filterSources([news, sport], '  ', 'video')).toEqual([sport]);
  expect(filterSources([news, sport], '', 'unfinished')).toEqual([news]);
  expect([progressPercent(news), progressPercent(sport), progressPercent({ ...news, learnedCount: 9 })]).toEqual([25, 0, 100]);
});

describe('stored lists', () => {
  test('layout: the old value list migrates, junk reads as thumbs and is replaced', () => {
    const s = memoryStorage({ [oldLayoutKey]: 'list' });
    expect(createLayoutStore(s).store.get()).toBe('tapes');
    expect(s.map.get(layoutKey)).toBe('tapes');
    const g = memoryStorage({ [layoutKey]: 'grid' });
    const layout = createLayoutStore(g);
    expect(layout.store.get()).toBe('thumbs');
    layout.toggle();
    expect(g.map.get(layoutKey)).toBe('tapes');
  });

  test('recent: reads only texts, keeps six, does not rewrite an id already first', () => {
    const s = memoryStorage({ [recentKey]: JSON.stringify(['a', '', 5, 'b']) });
    const recent = createRecentStore(s);
    expect(recent.store.get()).toEqual(['a', 'b']);
    recent.open('a');
    expect(s.map.get(recentKey)).toBe(JSON.stringify(['a', '', 5, 'b']));
    for (const id of ['c', 'd', 'e', 'f', 'g', 'b']) recent.open(id);
    expect(recent.store.get()).toEqual(['b', 'g', 'f', 'e', 'd', 'c']);
    recent.forget('zz');
    recent.forget('g');
    expect(JSON.parse(s.map.get(recentKey)!)).toEqual(['b', 'f', 'e', 'd', 'c']);
  });

  test('last segments: bad entries dropped, prune writes only when something goes', () => {
    const s = memoryStorage({ [lastSegmentKey]: JSON.stringify({ a: 's1', b: '', '': 'x', c: 3, d: 's4' }) });
    const last = createLastSegmentStore(s);
    expect(last.store.get()).toEqual({ a: 's1', d: 's4' });
    last.prune(['a', 'd', 'q']);
    expect(JSON.parse(s.map.get(lastSegmentKey)!)).toEqual({ a: 's1', b: '', '': 'x', c: 3, d: 's4' });
    last.prune(['a']);
    last.set('a', 's2');
    last.set('', 's9');
    expect(JSON.parse(s.map.get(lastSegmentKey)!)).toEqual({ a: 's2' });
    expect(createLastSegmentStore(memoryStorage({ [lastSegmentKey]: '[1]' })).store.get()).toEqual({});
  });
});

describe('tasks store', () => {
  test('reload, pushed jobs, seen failures and the counts the rail shows', async () => {
    const bridge = new FakeBridge().reply('Import.Jobs', {
      result: [{ id: 'j1', state: 'running' }, { id: 'j2', state: 'running' }, { id: 'j3', state: 'failed' }],
    });
    const storage = memoryStorage({ [seenKey]: JSON.stringify(['j3', 'old']) });
    const tasks = createTasksStore(createApi(bridge).import, createEvents(bridge), storage);
    await tasks.reload();
    expect(JSON.parse(storage.map.get(seenKey)!)).toEqual(['j3']);
    expect(taskCounts(tasks.jobs.get(), tasks.seen.get())).toEqual({ running: 2, failed: 1, unseenFailed: 0 });
    const off = tasks.follow();
    bridge.emit('ImportProgress', { id: 'j1', state: 'failed' });
    bridge.emit('ImportProgress', { id: 'j4', state: 'queued' });
    expect(tasks.jobs.get().map((j) => `${j.id}:${j.state}`)).toEqual(['j1:failed', 'j2:running', 'j3:failed', 'j4:queued']);
    expect(taskCounts(tasks.jobs.get(), tasks.seen.get())).toEqual({ running: 1, failed: 2, unseenFailed: 1 });
    tasks.markSeen();
    expect(JSON.parse(storage.map.get(seenKey)!)).toEqual(['j3', 'j1']);
    off();
    expect(bridge.listeners('ImportProgress')).toBe(0);
  });

  // A cancelled run's end can be sent after the reload that followed its retry; the list can
  // answer after an event sent since it was read. Either way the newer snapshot stays.
  test('a snapshot older than the one held is dropped, from events and from a reload alike', async () => {
    const bridge = new FakeBridge().hold('Import.Jobs');
    const tasks = createTasksStore(createApi(bridge).import, createEvents(bridge), memoryStorage());
    const off = tasks.follow();
    const states = () => tasks.jobs.get().map((j) => `${j.id}:${j.state}`);
    bridge.emit('ImportProgress', { id: 'j1', state: 'running', seq: 3 });
    // The retry's reload.
    const reload = tasks.reload();
    bridge.pending.shift()!.resolve([{ id: 'j1', state: 'running', seq: 9 }, { id: 'j2', state: 'failed', seq: 8 }]);
    await reload;
    bridge.emit('ImportProgress', { id: 'j1', state: 'cancelled', seq: 7 });
    expect(states()).toEqual(['j1:running', 'j2:failed']);
    bridge.emit('ImportProgress', { id: 'j1', state: 'done', seq: 10 });
    expect(states()).toEqual(['j1:done', 'j2:failed']);

    // A reload read before the newest events answers after them.
    const late = tasks.reload();
    bridge.emit('ImportProgress', { id: 'j2', state: 'running', seq: 12 });
    bridge.pending.shift()!.resolve([{ id: 'j1', state: 'done', seq: 11 }, { id: 'j2', state: 'failed', seq: 11 }]);
    await late;
    expect(states()).toEqual(['j1:done', 'j2:running']);
    // A model download's progress has no number and is taken as it comes.
    bridge.emit('ImportProgress', { id: 'model:base', state: 'running' });
    bridge.emit('ImportProgress', { id: 'model:base', state: 'done' });
    expect(states()).toEqual(['j1:done', 'j2:running', 'model:base:done']);
    off();
  });

  test('outside the window shell following hears nothing instead of throwing', async () => {
    const bridge = new FakeBridge({ outside: true });
    const tasks = createTasksStore(createApi(bridge).import, createEvents(bridge), memoryStorage({ [seenKey]: '{bad' }));
    expect(() => tasks.follow()()).not.toThrow();
    await expect(tasks.reload()).rejects.toThrow('the window runtime was not found');
    expect(tasks.seen.get().size).toBe(0);
  });
});
