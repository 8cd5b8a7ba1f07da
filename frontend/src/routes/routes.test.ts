import { describe, expect, test } from 'vitest';
import { createApi } from '../api/api';
import { FakeBridge } from '../test/fakeBridge';
import { locateSegment, locateSessionSegment, parseRoute, sourcePath } from './routes';

describe('parseRoute', () => {
  const long = 'x'.repeat(129);
  test.each([
    ['', 'today', '/today', {}],
    ['/', 'today', '/today', {}],
    ['/import', 'library', '/library', {}],
    ['/stats', 'stats', '/stats', {}],
    ['/settings?section=speech&focus=models', 'settings', '/settings?section=speech&focus=models', { section: 'speech', focus: 'models' }],
    ['/settings?section=ai&focus=models', 'settings', '/settings?section=ai', { section: 'ai' }],
    ['/settings?section=Speech', 'settings', '/settings', {}],
    ['/library/abc?panel=sentences&seg=s1&t=42', 'source', '/library/abc?panel=sentences&t=42', { id: 'abc', panel: 'sentences', t: '42' }],
    ['/library/abc?t=1234567890123', 'source', '/library/abc', { id: 'abc' }],
    ['/library/abc?panel=practice&seg=s1&session=d1', 'source', '/library/abc?panel=practice&seg=s1&session=d1', { id: 'abc', panel: 'practice', seg: 's1', session: 'd1' }],
    ['/watch/abc?t=5&panel=practice', 'source', '/library/abc?t=5', { id: 'abc', t: '5' }],
    ['/practice/seg1?source=src1&t=9', 'source', '/library/src1?panel=practice&seg=seg1', { id: 'src1', panel: 'practice', seg: 'seg1' }],
    ['/practice/seg1', 'practice', '/practice/seg1', { id: 'seg1' }],
    ['/words/a%20b', 'words', '/words/a%20b', { id: 'a b' }],
    ['/library/' + long, 'notFound', '/library/' + long, {}],
    ['/library/%E0%A4%A', 'notFound', '/library/%E0%A4%A', {}],
    ['/words/%E0%A4%A', 'notFound', '/words/%E0%A4%A', {}],
    ['/nowhere', 'notFound', '/nowhere', {}],
    ['/stats/extra/more', 'notFound', '/stats/extra/more', {}],
    // The query ends at a second "?" and the address at "#".
    ['/settings?section=ai?section=bad', 'settings', '/settings?section=ai', { section: 'ai' }],
    ['/library/abc#x?t=3', 'source', '/library/abc', { id: 'abc' }],
  ])('%s', (address, name, path, params) => {
    expect(parseRoute(address)).toEqual({ name, path, params });
  });
});

test('sourcePath encodes the id and keeps only the parameters its panel uses', () => {
  expect(sourcePath('a b', { panel: 'transcript', t: -5 })).toBe('/library/a%20b?t=0');
  expect(sourcePath('x', { panel: 'sentences', seg: 's', session: 'd', t: 12.9 })).toBe('/library/x?panel=sentences&t=12');
  expect(sourcePath('x', { panel: 'bogus', t: Number.NaN })).toBe('/library/x');
  expect(sourcePath('x/y', { panel: 'practice', seg: 's', session: 'd' })).toBe('/library/x%2Fy?panel=practice&seg=s&session=d');
});

describe('locateSegment', () => {
  const sources = [{ id: 'a', title: 'A' }, { id: 'b', title: 'B' }, { id: 'c', title: 'C' }];
  const segs: Record<string, { id: string }[]> = { a: [{ id: 'a1' }], b: [{ id: 'b1' }, { id: 'b2' }], c: [{ id: 'c1' }] };

  function setup() {
    const bridge = new FakeBridge()
      .reply('Library.List', { result: sources })
      .reply('Library.Get', (id) => sources.find((s) => s.id === id))
      .reply('Library.SegmentSource', (id) => {
        const holder = Object.keys(segs).find((k) => segs[k].some((s) => s.id === id));
        if (!holder) throw new Error('invalid.argument: no such sentence');
        return holder;
      })
      .reply('Library.Segments', (id) => {
        if (id === 'gone') throw new Error('internal: no such source');
        return segs[id as string];
      });
    return { bridge, library: createApi(bridge).library };
  }
  const looks = (bridge: FakeBridge) => bridge.calls.filter((c) => c.name.startsWith('Library.')).length;

  // However many sources the library holds, a sentence is found with a few calls and the
  // library is never listed.
  test.each([
    ['in the hinted source', 'b2', 'b', { source: { id: 'b' }, index: 1 }, 2],
    ['hinted elsewhere', 'c1', 'a', { source: { id: 'c' }, index: 0 }, 5],
    ['hinted to a gone source', 'b1', 'gone', { source: { id: 'b' }, index: 0 }, 5],
    ['with no hint', 'c1', undefined, { source: { id: 'c' }, index: 0 }, 3],
    ['held by no source', 'zz', undefined, undefined, 1],
  ])('finds a sentence %s', async (_, seg, hint, found, calls) => {
    const { bridge, library } = setup();
    const got = await locateSegment(library, seg, hint);
    if (found) expect(got).toMatchObject(found);
    else expect(got).toBeUndefined();
    expect(bridge.callsOf('Library.List')).toEqual([]);
    expect(looks(bridge)).toBe(calls);
  });

  test('a sentence of a session: its source from the session\'s list, else the program names it', async () => {
    const { bridge } = setup();
    const api = createApi(bridge);
    bridge.reply('Today.Items', { result: [{ segmentId: 'a1', sourceId: 'a' }, { segmentId: 'c1', sourceId: 'c' }] });
    expect(await locateSessionSegment(api, 'p1', 'c1')).toMatchObject({ source: { id: 'c' }, index: 0 });
    expect(bridge.callsOf('Today.Items')).toEqual([['p1']]);
    expect(bridge.callsOf('Library.SegmentSource')).toEqual([]);
    expect(bridge.callsOf('Library.Segments')).toEqual([['c']]);
    for (const items of [{ result: [{ segmentId: 'a1', sourceId: 'a' }] }, { error: 'store.io: disk' }]) {
      bridge.reply('Today.Items', items);
      bridge.calls = [];
      expect(await locateSessionSegment(api, 'p1', 'b2')).toMatchObject({ source: { id: 'b' }, index: 1 });
      expect(bridge.callsOf('Library.SegmentSource')).toEqual([['b2']]);
      expect(bridge.callsOf('Library.List')).toEqual([]);
    }
  });

  test('a failing look-up rejects; only a sentence that is not there is not found', async () => {
    const { bridge, library } = setup();
    bridge.fail('Library.SegmentSource', 'store.io: disk');
    await expect(locateSegment(library, 'a1')).rejects.toThrow('store.io');
    bridge.reply('Library.SegmentSource', { result: 'gone' });
    await expect(locateSegment(library, 'a1')).rejects.toThrow('internal');
  });
});

test('rewriteRoute changes the address without a route change; navigate does change it', async () => {
  const { act, render, cleanup } = await import('@testing-library/react');
  const { createElement, useState } = await import('react');
  const { navigate, rewriteRoute, useRoute } = await import('./routes');
  const seen: string[] = [];
  let redraw = () => {};
  function Probe() {
    const [n, setN] = useState(0);
    redraw = () => setN(n + 1);
    seen.push(useRoute().path);
    return null;
  }
  window.location.hash = '/library/a';
  // Let the address change's own event arrive before the rewrite.
  await new Promise((r) => setTimeout(r, 20));
  render(createElement(Probe));
  await act(async () => rewriteRoute('/library/a?t=5'));
  await act(async () => redraw());
  expect(window.location.hash).toBe('#/library/a?t=5');
  expect(seen.at(-1)).toBe('/library/a');
  await act(async () => {
    navigate('/stats');
    window.dispatchEvent(new HashChangeEvent('hashchange'));
  });
  expect(seen.at(-1)).toBe('/stats');
  // A second rewrite of the same screen still follows the first.
  await act(async () => rewriteRoute('/stats?a=1'));
  await act(async () => rewriteRoute('/stats?a=2'));
  expect(window.location.hash).toBe('#/stats?a=2');
  // The user goes elsewhere; before the screens follow, the screen still drawn rewrites its
  // address: the user's move stands.
  window.location.hash = '/words';
  rewriteRoute('/stats?a=3');
  expect(window.location.hash).toBe('#/words');
  await act(async () => {
    window.dispatchEvent(new HashChangeEvent('hashchange'));
  });
  expect(seen.at(-1)).toBe('/words');
  cleanup();
});

test('a move made while no screen listened is followed once one listens; a rewrite is never taken for a move', async () => {
  const { act, render, cleanup } = await import('@testing-library/react');
  const { createElement } = await import('react');
  const { rewriteRoute, useRoute } = await import('./routes');
  let shown = '';
  function Probe() {
    shown = useRoute().path;
    return null;
  }
  // The event of this very move (events of earlier moves may still be on their way).
  const eventOf = (path: string) => new Promise<void>((arrived) => {
    const on = (e: HashChangeEvent) => {
      if (new URL(e.newURL).hash !== '#' + path) return;
      window.removeEventListener('hashchange', on);
      arrived();
    };
    window.addEventListener('hashchange', on);
  });
  const move = async (path: string) => {
    const arrived = eventOf(path);
    window.location.hash = path;
    await arrived;
  };
  await move('/today');
  render(createElement(Probe));
  expect(shown).toBe('/today');
  cleanup();

  // The screen was drawn, and the address moved before anything listened again.
  await move('/words/w1');
  await act(async () => {
    render(createElement(Probe));
  });
  expect(shown).toBe('/words/w1');
  cleanup();
  rewriteRoute('/stats?a=1');
  await act(async () => {
    render(createElement(Probe));
  });
  expect(window.location.hash).toBe('#/stats?a=1');
  expect(shown).toBe('/words/w1');
  cleanup();

  // A screen starts to listen while a move's event is on its way, and rewrites its address
  // before the event arrives.
  const late = eventOf('/words/w2');
  window.location.hash = '/words/w2';
  render(createElement(Probe));
  expect(shown).toBe('/words/w2');
  rewriteRoute('/stats?a=2');
  await act(async () => {
    await late;
  });
  expect(window.location.hash).toBe('#/stats?a=2');
  expect(shown).toBe('/words/w2');
  cleanup();
});
