import { describe, expect, test, vi } from 'vitest';
import { errorMessage, parseError } from '../stores/errors';
import { createBridge, runtimeNotFound, type HostMessage, type HostWindow } from './bridge';

describe('outside any host', () => {
  const b = createBridge({ navigator: { language: 'de-DE' } });

  test('every call rejects at once and subscriptions throw', async () => {
    expect(b.available).toBe(false);
    await expect(b.call('Library.List')).rejects.toThrow(runtimeNotFound);
    expect(() => b.on('PlayerPosition', () => {})).toThrow(runtimeNotFound);
    expect(() => b.once('PlayerPosition', () => {})).toThrow(runtimeNotFound);
    expect(() => b.onFileDrop(() => {})).toThrow(runtimeNotFound);
    expect(b.locale).toBe('de-DE');
    expect(b.mediaUrl('dovira://video/x')).toBe('dovira://video/x');
  });

  test('a window host without its message handler counts as none', async () => {
    const w: HostWindow = { __doviraHost: { kind: 'webkit', mediaBase: 'x', locale: 'en', titleBarHeight: 0 } };
    await expect(createBridge(w).call('A.B')).rejects.toThrow(runtimeNotFound);
  });
});

describe('window host', () => {
  function setup(queue: HostMessage[] = []) {
    const posted: { id: number; name: string; args: unknown[] }[] = [];
    // The word the host takes as the page being ready, and whether replies could reach it then.
    const readies: boolean[] = [];
    const w: HostWindow = {
      __doviraHost: { kind: 'webkit', mediaBase: 'http://127.0.0.1:5/tok/', locale: 'en-GB', titleBarHeight: 0 },
      __doviraQueue: queue,
      webkit: {
        messageHandlers: {
          dovira: {
            postMessage: (m: string) => {
              const msg = JSON.parse(m);
              if (msg.kind === 'ready') readies.push(typeof w.__doviraReceive === 'function');
              else posted.push(msg);
            },
          },
        },
      },
    };
    const b = createBridge(w);
    const deliver = (batch: HostMessage[]) => w.__doviraReceive!(batch);
    return { b, posted, deliver, readies };
  }

  test('tells the host once, as soon as replies and events can reach the page', () => {
    const { readies } = setup();
    expect(readies).toEqual([true]);
  });

  test('calls settle with their own reply, in any order', async () => {
    const { b, posted, deliver } = setup();
    const first = b.call('Toy.Echo', 1, 'two');
    const second = b.call('Toy.Fail');
    expect(posted).toEqual([
      { id: 1, name: 'Toy.Echo', args: [1, 'two'] },
      { id: 2, name: 'Toy.Fail', args: [] },
    ]);
    deliver([
      { kind: 'reply', id: 2, error: 'toy.failed: The toy failed.' },
      { kind: 'reply', id: 1, result: [1, 'two'] },
      { kind: 'reply', id: 99, result: 'stray' },
    ]);
    await expect(first).resolves.toEqual([1, 'two']);
    await expect(second).rejects.toThrow(/^toy\.failed: The toy failed\.$/);
  });

  test('events reach on and once subscribers until they unsubscribe', () => {
    const { b, deliver } = setup();
    const seen: unknown[] = [];
    const onceSeen: unknown[] = [];
    const off = b.on('PlayerPosition', (p) => seen.push(p));
    b.once('PlayerPosition', (p) => onceSeen.push(p));
    const cancelled = vi.fn();
    b.once('PlayerPosition', cancelled)();
    deliver([
      { kind: 'event', name: 'PlayerPosition', payload: { positionMs: 1 } },
      { kind: 'event', name: 'ImportProgress', payload: {} },
    ]);
    off();
    deliver([{ kind: 'event', name: 'PlayerPosition', payload: { positionMs: 2 } }]);
    expect(seen).toEqual([{ positionMs: 1 }]);
    expect(onceSeen).toEqual([{ positionMs: 1 }]);
    expect(cancelled).not.toHaveBeenCalled();
  });

  test('a subscriber that throws keeps nothing else of the batch from arriving', async () => {
    const { b, deliver } = setup();
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    const pending = b.call('Toy.Echo');
    const seen: unknown[] = [];
    b.onFileDrop(() => {
      throw new Error('drop handler failed');
    });
    b.onFileDrop((d) => seen.push(d));
    b.on('PlayerPosition', () => {
      throw new Error('event handler failed');
    });
    b.on('PlayerPosition', (p) => seen.push(p));
    deliver([
      { kind: 'drop', paths: ['/a.mp3'], x: 1, y: 2 },
      { kind: 'event', name: 'PlayerPosition', payload: { positionMs: 3 } },
      { kind: 'reply', id: 1, result: 'answered' },
    ]);
    await expect(pending).resolves.toBe('answered');
    expect(seen).toEqual([{ paths: ['/a.mp3'], x: 1, y: 2 }, { positionMs: 3 }]);
    quiet.mockRestore();
  });

  test('drops, early messages, locale and media URLs', () => {
    const drops: unknown[] = [];
    const { b, deliver } = setup([{ kind: 'reply', id: 7, result: 1 }]);
    b.onFileDrop((d) => drops.push(d));
    deliver([{ kind: 'drop', paths: ['/a b.mp3'], x: 3, y: 4 }]);
    expect(drops).toEqual([{ paths: ['/a b.mp3'], x: 3, y: 4 }]);
    expect(b.locale).toBe('en-GB');
    expect(b.mediaUrl('dovira://video/01ABC')).toBe('http://127.0.0.1:5/tok/video/01ABC');
    expect(b.mediaUrl('dovira://thumb/x?s=1')).toBe('http://127.0.0.1:5/tok/thumb/x?s=1');
    expect(b.mediaUrl('https://example.org/a')).toBe('https://example.org/a');
  });
});

describe('page host', () => {
  test('calls are JSON posts; answers resolve or reject with the error text', async () => {
    const fetchMock = vi.fn(async (_url: string, init: RequestInit) => {
      const { name } = JSON.parse(init.body as string) as { name: string };
      if (name === 'Gone.Away') return new Response('forbidden: token', { status: 403 });
      const body = name === 'Toy.Fail' ? { error: 'toy.failed: no' } : { result: { got: name } };
      return new Response(JSON.stringify(body), { status: 200 });
    });
    // The page host serves media from an origin of its own, apart from the page's calls.
    const b = createBridge({
      __doviraHost: { kind: 'http', mediaBase: 'http://127.0.0.1:7/tok/', locale: 'en', titleBarHeight: 0 },
      fetch: fetchMock as unknown as typeof fetch,
    });
    await expect(b.call('Toy.Echo', 'x')).resolves.toEqual({ got: 'Toy.Echo' });
    expect(fetchMock.mock.calls[0][0]).toBe('/bridge/call');
    expect(fetchMock.mock.calls[0][1]).toMatchObject({ method: 'POST', headers: { 'Content-Type': 'application/json' } });
    expect(JSON.parse(fetchMock.mock.calls[0][1].body as string)).toEqual({ name: 'Toy.Echo', args: ['x'] });
    await expect(b.call('Toy.Fail')).rejects.toThrow(/^toy\.failed: no$/);
    await expect(b.call('Gone.Away')).rejects.toThrow('bridge: 403 forbidden: token');
    expect(b.mediaUrl('dovira://video/v')).toBe('http://127.0.0.1:7/tok/video/v');
  });

  test('calls made while the tab goes away are marked to outlive it; a page shown again sends plain ones', async () => {
    const fetchMock = vi.fn(async () => new Response(JSON.stringify({ result: null }), { status: 200 }));
    const handlers: Record<string, () => void> = {};
    const b = createBridge({
      __doviraHost: { kind: 'http', mediaBase: '/dovira/', locale: 'en', titleBarHeight: 0 },
      fetch: fetchMock as unknown as typeof fetch,
      addEventListener: (type, h) => (handlers[type] = h),
    });
    await b.call('A.Before');
    handlers.pagehide();
    await b.call('A.Leaving');
    handlers.pageshow();
    await b.call('A.Back');
    expect(fetchMock.mock.calls.map((c) => (c as unknown as [string, RequestInit])[1].keepalive)).toEqual([false, true, false]);
  });

  test('a call that finds no Dovira (stopped, or stopping mid-call) says Dovira is not running and how to start it', async () => {
    const failures = [new TypeError('Failed to fetch'), new TypeError('NetworkError when attempting to fetch resource.')];
    const fetchMock = vi.fn(async () => {
      throw failures.shift();
    });
    const b = createBridge({
      __doviraHost: { kind: 'http', mediaBase: '/dovira/', locale: 'en', titleBarHeight: 0 },
      fetch: fetchMock as unknown as typeof fetch,
    });
    for (let i = 0; i < 2; i++) {
      const err = await b.call('Library.List').catch((e: unknown) => e);
      expect(parseError(err).code).toBe('bridge.unreachable');
      expect(errorMessage(err)).toBe(
        'Dovira is not running, so this tab cannot reach it. Start Dovira again: run dovira in a terminal if it is installed, or scripts/run.sh in its source checkout. Then open the address it prints.');
    }
    // Only a new run that refuses the tab's token makes it a lost session.
    expect(b.sessionLost).toBe(false);
  });

  test('what the host can do with files: the window both, a browser page only what its host says', () => {
    const host = (kind: 'http' | 'webkit', more: object = {}): HostWindow => ({
      __doviraHost: { kind, mediaBase: '', locale: 'en', titleBarHeight: 0, ...more },
      webkit: { messageHandlers: { dovira: { postMessage: () => {} } } },
      fetch: vi.fn() as unknown as typeof fetch,
    });
    const cases: [HostWindow, boolean, boolean][] = [
      [host('webkit'), true, true],
      [host('http'), false, false],
      [host('http', { fileDialogs: true }), true, false],
      [host('http', { fileDialogs: true, fileDrops: true }), true, true],
      [host('http', { fileDialogs: 'yes' }), false, false],
      [{}, false, false],
    ];
    for (const [w, dialogs, drops] of cases) {
      const b = createBridge(w);
      expect([b.fileDialogs, b.fileDrops]).toEqual([dialogs, drops]);
    }
  });

  test('a refusal of the token, for a call or the event stream, loses the session; other failures do not', async () => {
    let source: { readyState: number; listeners: Record<string, (e: unknown) => void> } | null = null;
    class FakeSource {
      readyState = 0;
      listeners: Record<string, (e: unknown) => void> = {};
      constructor() {
        source = this;
      }
      addEventListener(name: string, h: (e: unknown) => void) {
        this.listeners[name] = h;
      }
    }
    const answers: Record<string, [number, string]> = {
      'Toy.Origin': [403, 'forbidden: origin'],
      'Toy.Broken': [500, 'internal'],
      'Toy.Stale': [403, 'forbidden: token'],
    };
    const fetchMock = vi.fn(async (_url: string, init: RequestInit) => {
      const { name } = JSON.parse(init.body as string) as { name: string };
      const [status, text] = answers[name];
      return new Response(text, { status });
    });
    const make = () => createBridge({
      __doviraHost: { kind: 'http', mediaBase: '/dovira/', locale: 'en', titleBarHeight: 0 },
      fetch: fetchMock as unknown as typeof fetch,
      EventSource: FakeSource as unknown as typeof EventSource,
    });

    const b = make();
    const lost = vi.fn();
    b.onSessionLost(lost);
    source!.listeners.open({});
    // Dovira away: the browser keeps reconnecting; the page carries on.
    source!.listeners.error({});
    await expect(b.call('Toy.Origin')).rejects.toThrow('bridge: 403 forbidden: origin');
    await expect(b.call('Toy.Broken')).rejects.toThrow('bridge: 500 internal');
    expect([b.sessionLost, lost.mock.calls.length]).toEqual([false, 0]);
    await expect(b.call('Toy.Stale')).rejects.toThrow('bridge: 403 forbidden: token');
    await expect(b.call('Toy.Stale')).rejects.toThrow('bridge: 403 forbidden: token');
    expect([b.sessionLost, lost.mock.calls.length]).toEqual([true, 1]);
    const late = vi.fn();
    b.onSessionLost(late);
    expect(late).toHaveBeenCalledTimes(1);

    // The stream the new run refused is closed for good: lost without a call.
    const quiet = make();
    const streamLost = vi.fn();
    const off = quiet.onSessionLost(() => {});
    quiet.onSessionLost(streamLost);
    off();
    source!.readyState = 2;
    source!.listeners.error({});
    expect([quiet.sessionLost, streamLost.mock.calls.length]).toEqual([true, 1]);
  });

  test('the test mode\'s drop event reaches drop subscribers, not event subscribers', () => {
    let source: { listeners: Record<string, (e: unknown) => void> } | null = null;
    class FakeSource {
      listeners: Record<string, (e: unknown) => void> = {};
      constructor() {
        source = this;
      }
      addEventListener(name: string, h: (e: unknown) => void) {
        this.listeners[name] = h;
      }
    }
    const b = createBridge({
      __doviraHost: { kind: 'http', mediaBase: '/dovira/', locale: 'en', titleBarHeight: 0 },
      fetch: vi.fn() as unknown as typeof fetch,
      EventSource: FakeSource as unknown as typeof EventSource,
    });
    const drops: unknown[] = [];
    const events: unknown[] = [];
    b.onFileDrop((d) => drops.push(d));
    b.on('TestFileDrop', (p) => events.push(p));
    const send = (data: unknown) => source!.listeners.message({ data: JSON.stringify(data) });
    send({ name: 'TestFileDrop', payload: { paths: ['/m/a.mp3', 7, '/m/a.srt'], x: 0, y: 0 } });
    send({ name: 'TestFileDrop', payload: null });
    expect(drops).toEqual([{ paths: ['/m/a.mp3', '/m/a.srt'], x: 0, y: 0 }]);
    expect(events).toEqual([]);
  });
});
