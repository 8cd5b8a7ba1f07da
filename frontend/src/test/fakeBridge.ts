// A bridge for unit tests: replies are scripted per method name or held back and settled by
// the test in any order; events are pushed by the test; outside-host behaviour on demand.
import { runtimeNotFound, type Bridge, type FileDrop } from '../bridge/bridge';

type Reply = { result?: unknown; error?: string } | ((...args: unknown[]) => unknown);

export interface Deferred {
  name: string;
  args: unknown[];
  resolve(value: unknown): void;
  reject(text: string): void;
}

export class FakeBridge implements Bridge {
  available = true;
  locale = 'en';
  titleBarHeight = 0;
  fileDialogs = true;
  fileDrops = true;
  sessionLost = false;
  calls: { name: string; args: unknown[] }[] = [];
  pending: Deferred[] = [];
  private replies = new Map<string, Reply>();
  private held = new Set<string>();
  private handlers = new Map<string, Set<(p: unknown) => void>>();
  private dropHandlers = new Set<(d: FileDrop) => void>();

  constructor(options: { outside?: boolean } = {}) {
    if (options.outside) this.available = false;
  }

  reply(name: string, reply: Reply) {
    this.replies.set(name, reply);
    this.held.delete(name);
    return this;
  }

  fail(name: string, text: string) {
    return this.reply(name, { error: text });
  }

  // Calls of this method wait in `pending` until the test settles them.
  hold(name: string) {
    this.held.add(name);
    return this;
  }

  call<T>(name: string, ...args: unknown[]): Promise<T> {
    if (!this.available) return Promise.reject(new Error(runtimeNotFound));
    this.calls.push({ name, args });
    if (this.held.has(name)) {
      return new Promise<T>((resolve, reject) => {
        this.pending.push({ name, args, resolve: (v) => resolve(v as T), reject: (e) => reject(new Error(e)) });
      });
    }
    const r = this.replies.get(name);
    if (!r) return Promise.reject(new Error(`internal: no reply scripted for ${name}`));
    if (typeof r === 'function') {
      try {
        return Promise.resolve(r(...args) as T);
      } catch (e) {
        return Promise.reject(e);
      }
    }
    if (r.error !== undefined) return Promise.reject(new Error(r.error));
    return Promise.resolve(r.result as T);
  }

  on<T>(event: string, handler: (payload: T) => void) {
    if (!this.available) throw new Error(runtimeNotFound);
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    const entry = (p: unknown) => handler(p as T);
    set.add(entry);
    return () => void set.delete(entry);
  }

  once<T>(event: string, handler: (payload: T) => void) {
    const off = this.on<T>(event, (p) => {
      off();
      handler(p);
    });
    return off;
  }

  onFileDrop(handler: (drop: FileDrop) => void) {
    if (!this.available) throw new Error(runtimeNotFound);
    this.dropHandlers.add(handler);
    return () => void this.dropHandlers.delete(handler);
  }

  onSessionLost() {
    return () => {};
  }

  mediaUrl(url: string) {
    return url.replace(/^dovira:\/\//, 'http://media.test/');
  }

  emit(event: string, payload: unknown) {
    for (const h of [...(this.handlers.get(event) ?? [])]) h(payload);
  }

  drop(paths: string[]) {
    for (const h of [...this.dropHandlers]) h({ paths, x: 0, y: 0 });
  }

  listeners(event: string) {
    return this.handlers.get(event)?.size ?? 0;
  }

  callsOf(name: string) {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }
}

export function memoryStorage(initial: Record<string, string> = {}) {
  const map = new Map(Object.entries(initial));
  return {
    map,
    getItem: (k: string) => (map.has(k) ? map.get(k)! : null),
    setItem: (k: string, v: string) => void map.set(k, v),
    removeItem: (k: string) => void map.delete(k),
  };
}
