// Small observable values and the storage wrapper every page store is built on.
import { useSyncExternalStore } from 'react';

export interface Store<T> {
  get(): T;
  set(value: T): void;
  update(fn: (old: T) => T): void;
  subscribe(listener: () => void): () => void;
}

export function createStore<T>(initial: T): Store<T> {
  let value = initial;
  const listeners = new Set<() => void>();
  const store: Store<T> = {
    get: () => value,
    set(next) {
      if (Object.is(next, value)) return;
      value = next;
      for (const l of [...listeners]) l();
    },
    update: (fn) => store.set(fn(value)),
    subscribe(listener) {
      // A wrapper per subscription, so one listener subscribed twice is two entries.
      const entry = () => listener();
      listeners.add(entry);
      return () => listeners.delete(entry);
    },
  };
  return store;
}

export function useStore<T>(store: Store<T>): T {
  return useSyncExternalStore(store.subscribe, store.get, store.get);
}

export interface KeyValue {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

// Local storage with memory beside it. A key whose write failed is read from memory from then
// on: the stored text is older than what the page believes, and must not come back.
export function safeStorage(backing?: () => Storage | null | undefined): KeyValue {
  const memory = new Map<string, string | null>();
  const local = (): Storage | null => {
    try {
      return backing ? (backing() ?? null) : (globalThis.localStorage ?? null);
    } catch {
      return null;
    }
  };
  return {
    getItem(key) {
      if (memory.has(key)) return memory.get(key) ?? null;
      try {
        const s = local();
        if (s) return s.getItem(key);
      } catch {
        // Unreadable storage reads as empty.
      }
      return null;
    },
    setItem(key, value) {
      try {
        const s = local();
        if (s) {
          s.setItem(key, value);
          if (memory.has(key)) memory.delete(key);
          return;
        }
      } catch {
        // Full or denied: keep it for the life of the page.
      }
      memory.set(key, value);
    },
    removeItem(key) {
      try {
        local()?.removeItem(key);
        memory.delete(key);
      } catch {
        // The stored copy may survive; memory shadows it as removed.
        memory.set(key, null);
      }
    },
  };
}

export function readJSON(storage: KeyValue, key: string): unknown {
  const text = storage.getItem(key);
  if (text === null || text === '') return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

export function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}
