// The page's one drill store, over the tab's session storage.
import { createDrillStore } from './drill';

function sessionStore() {
  try {
    const s = globalThis.sessionStorage;
    if (s) return s;
  } catch {
    // Storage can be blocked; the drill then lives for the page's life only.
  }
  const map = new Map<string, string>();
  return {
    getItem: (k: string) => map.get(k) ?? null,
    setItem: (k: string, v: string) => void map.set(k, v),
    removeItem: (k: string) => void map.delete(k),
  };
}

export const drills = createDrillStore(sessionStore());
