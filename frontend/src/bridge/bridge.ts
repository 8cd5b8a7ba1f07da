// The page's one way to the back end, the same in both hosts: calls of bound methods by name,
// pushed events, dropped files, the interface locale, and the mapping of dovira: media URLs.
//
// A host announces itself through the script "dovira-host.js" that it serves beside the page
// (it sets window.__doviraHost). Without it the page runs outside any host: every call rejects
// at once and every subscription throws, both with the runtime-not-found error.

export interface FileDrop {
  paths: string[];
  x: number;
  y: number;
}

export type Unsubscribe = () => void;

export interface HostInfo {
  kind: 'http' | 'webkit';
  mediaBase: string;
  locale: string;
  titleBarHeight: number;
  // Whether the back end can show file dialogs (the page host has none without a display).
  fileDialogs?: boolean;
  // Whether dropped files arrive with their paths (the window; the page host's test mode).
  fileDrops?: boolean;
}

// What the window host delivers through window.__doviraReceive, in batches.
export type HostMessage =
  | { kind: 'reply'; id: number; result?: unknown; error?: string }
  | { kind: 'event'; name: string; payload: unknown }
  | { kind: 'drop'; paths: string[]; x: number; y: number };

interface MessageHandler {
  postMessage(message: string): void;
}

export interface HostWindow {
  __doviraHost?: HostInfo;
  __doviraReceive?: (batch: HostMessage[]) => void;
  __doviraQueue?: HostMessage[];
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  navigator?: { language?: string };
  fetch?: typeof fetch;
  EventSource?: typeof EventSource;
  addEventListener?: (type: string, listener: () => void) => void;
}

export const runtimeNotFound = 'the window runtime was not found';

// What the page host answers a request whose token it does not know: the page was opened by an
// earlier run of Dovira, whose token died with it.
export const tokenRefused = 'forbidden: token';

// The code of a call that could not reach the page host at all (refused, reset): Dovira is not
// running, or stopped while the call was on its way.
export const hostUnreachable = 'bridge.unreachable';

// The event of a file drop that the page host's test mode pushes.
export const testFileDropEvent = 'TestFileDrop';

export interface Bridge {
  // False outside any host.
  readonly available: boolean;
  // The interface locale (BCP 47) for the message runtime.
  readonly locale: string;
  // The height of a title bar the page must leave free; 0 where the window keeps its own.
  readonly titleBarHeight: number;
  // Whether "choose a file" calls can open a dialog; without one they answer nothing chosen.
  readonly fileDialogs: boolean;
  // Whether dropped files reach the page with their paths (a browser never gives them).
  readonly fileDrops: boolean;
  call<T = unknown>(name: string, ...args: unknown[]): Promise<T>;
  on<T = unknown>(event: string, handler: (payload: T) => void): Unsubscribe;
  once<T = unknown>(event: string, handler: (payload: T) => void): Unsubscribe;
  onFileDrop(handler: (drop: FileDrop) => void): Unsubscribe;
  // "dovira://video/<id>" and the like to the URL the host serves them at; other URLs as they are.
  mediaUrl(url: string): string;
  // Whether the page lost its session: the page host refused a call or the event stream for its
  // token (Dovira was restarted since the page opened), so nothing the page asks can work again;
  // only the address the new run printed can. Never in the window, whose page goes with its run.
  readonly sessionLost: boolean;
  // Runs the handler once the session is lost (at once when it already is).
  onSessionLost(handler: () => void): Unsubscribe;
}

type Handler = (payload: unknown) => void;

class Listeners {
  private byName = new Map<string, Set<Handler>>();
  private drops = new Set<(drop: FileDrop) => void>();

  add(name: string, handler: Handler): Unsubscribe {
    let set = this.byName.get(name);
    if (!set) {
      set = new Set();
      this.byName.set(name, set);
    }
    // A wrapper per subscription, so that the same handler subscribed twice is two entries.
    const entry: Handler = (p) => handler(p);
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  }

  addDrop(handler: (drop: FileDrop) => void): Unsubscribe {
    const entry = (d: FileDrop) => handler(d);
    this.drops.add(entry);
    return () => {
      this.drops.delete(entry);
    };
  }

  emit(name: string, payload: unknown) {
    const set = this.byName.get(name);
    if (!set) return;
    for (const h of [...set]) {
      try {
        h(payload);
      } catch (err) {
        // One faulty subscriber must not keep the event from the others.
        console.error(err);
      }
    }
  }

  drop(d: FileDrop) {
    for (const h of [...this.drops]) {
      try {
        h(d);
      } catch (err) {
        // As with events: the rest of the batch (replies among it) must still be delivered.
        console.error(err);
      }
    }
  }
}

const schemePrefix = 'dovira://';

function mapMedia(base: string, url: string): string {
  if (!url.startsWith(schemePrefix)) return url;
  return base + url.slice(schemePrefix.length);
}

function outsideHost(win: HostWindow): Bridge {
  const fail = (): never => {
    throw new Error(runtimeNotFound);
  };
  return {
    available: false,
    locale: win.navigator?.language || 'en',
    titleBarHeight: 0,
    fileDialogs: false,
    fileDrops: false,
    call: () => Promise.reject(new Error(runtimeNotFound)),
    on: fail,
    once: fail,
    onFileDrop: fail,
    mediaUrl: (url) => url,
    sessionLost: false,
    onSessionLost: () => () => {},
  };
}

export function createBridge(win: HostWindow): Bridge {
  const host = win.__doviraHost;
  if (!host) return outsideHost(win);

  const listeners = new Listeners();
  let send: (name: string, args: unknown[]) => Promise<unknown>;
  let lost = false;
  const lostHandlers = new Set<() => void>();
  const loseSession = () => {
    if (lost) return;
    lost = true;
    for (const h of [...lostHandlers]) {
      try {
        h();
      } catch (err) {
        console.error(err);
      }
    }
  };

  if (host.kind === 'webkit') {
    const handler = win.webkit?.messageHandlers?.dovira;
    if (!handler) return outsideHost(win);
    const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void }>();
    let nextId = 0;
    const receive = (batch: HostMessage[]) => {
      for (const m of batch) {
        if (m.kind === 'reply') {
          const p = pending.get(m.id);
          if (!p) continue;
          pending.delete(m.id);
          if (typeof m.error === 'string') p.reject(new Error(m.error));
          else p.resolve(m.result ?? null);
        } else if (m.kind === 'event') {
          listeners.emit(m.name, m.payload);
        } else if (m.kind === 'drop') {
          listeners.drop({ paths: m.paths, x: m.x, y: m.y });
        }
      }
    };
    win.__doviraReceive = receive;
    // Messages the host delivered before this module ran.
    const early = win.__doviraQueue ?? [];
    win.__doviraQueue = [];
    receive(early);
    // The window counts the page as ready from here (its test scripts, asking it to save what is
    // typed), not once every picture has loaded.
    try {
      handler.postMessage(JSON.stringify({ kind: 'ready' }));
    } catch (err) {
      console.error(err);
    }
    send = (name, args) =>
      new Promise((resolve, reject) => {
        const id = ++nextId;
        pending.set(id, { resolve, reject });
        try {
          handler.postMessage(JSON.stringify({ id, name, args }));
        } catch (err) {
          pending.delete(id);
          reject(err instanceof Error ? err : new Error(String(err)));
        }
      });
  } else {
    const doFetch = win.fetch?.bind(win);
    if (!doFetch) return outsideHost(win);
    // A browser drops the requests of a page it unloads unless they are marked to outlive it;
    // the calls made while the tab closes or reloads (the typed text saved on the way out) are.
    // Only those: such requests share a small allowance of the browser's.
    let leaving = false;
    win.addEventListener?.('pagehide', () => (leaving = true));
    win.addEventListener?.('pageshow', () => (leaving = false));
    // Calls wait until the event stream is open, so that an event a call causes is never
    // sent before the page listens. A stream that fails still lets calls through.
    let ready: Promise<void> = Promise.resolve();
    if (win.EventSource) {
      const source = new win.EventSource('/bridge/events');
      ready = new Promise<void>((resolve) => {
        source.addEventListener('open', () => resolve());
        source.addEventListener('error', () => {
          resolve();
          // A stream that only dropped is reconnected by the browser, and stays connecting while
          // Dovira is away; one the host refused on reconnecting is closed for good.
          if (source.readyState === 2) loseSession();
        });
      });
      source.addEventListener('message', (e: MessageEvent<string>) => {
        try {
          const m = JSON.parse(e.data) as { name: string; payload: unknown };
          // A browser gives the page no paths of dropped files; the test mode sends them this way.
          if (m.name === testFileDropEvent) {
            const d = m.payload as Partial<FileDrop> | null;
            if (d && Array.isArray(d.paths)) listeners.drop({ paths: d.paths.filter((p) => typeof p === 'string'), x: Number(d.x) || 0, y: Number(d.y) || 0 });
            return;
          }
          listeners.emit(m.name, m.payload);
        } catch (err) {
          console.error(err);
        }
      });
    }
    send = async (name, args) => {
      await ready;
      let res: Response;
      try {
        res = await doFetch('/bridge/call', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          credentials: 'same-origin',
          keepalive: leaving,
          body: JSON.stringify({ name, args }),
        });
      } catch (err) {
        // fetch fails only when no answer came at all; the page host always answers when it runs.
        throw new Error(`${hostUnreachable}: ${err instanceof Error ? err.message : String(err)}`);
      }
      if (!res.ok) {
        const why = await res.text();
        if (res.status === 403 && why === tokenRefused) loseSession();
        throw new Error(`bridge: ${res.status} ${why}`);
      }
      const body = (await res.json()) as { result?: unknown; error?: string };
      if (typeof body.error === 'string') throw new Error(body.error);
      return body.result ?? null;
    };
  }

  return {
    available: true,
    locale: host.locale || 'en',
    titleBarHeight: host.titleBarHeight || 0,
    fileDialogs: host.kind === 'webkit' ? host.fileDialogs !== false : host.fileDialogs === true,
    fileDrops: host.kind === 'webkit' ? host.fileDrops !== false : host.fileDrops === true,
    call: <T>(name: string, ...args: unknown[]) => send(name, args) as Promise<T>,
    on: <T>(event: string, handler: (payload: T) => void) => listeners.add(event, handler as Handler),
    once: <T>(event: string, handler: (payload: T) => void) => {
      const off = listeners.add(event, (p) => {
        off();
        (handler as Handler)(p);
      });
      return off;
    },
    onFileDrop: (handler) => listeners.addDrop(handler),
    mediaUrl: (url) => mapMedia(host.mediaBase, url),
    get sessionLost() {
      return lost;
    },
    onSessionLost: (handler) => {
      if (lost) {
        handler();
        return () => {};
      }
      const entry = () => handler();
      lostHandlers.add(entry);
      return () => {
        lostHandlers.delete(entry);
      };
    },
  };
}

export const bridge: Bridge = createBridge(window as unknown as HostWindow);
