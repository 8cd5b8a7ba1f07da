// The mistake drill: an ordered list of segments the source workspace walks through, kept in
// session storage so a reload inside the drill keeps it.
export const drillKey = 'dovira.drill.v1';

export interface Drill {
  ids: string[];
  label: string;
  // The source of each sentence where it was known when the drill began: each sentence opens
  // without a search through the whole library.
  sources?: Record<string, string>;
  skipped?: string[];
  // The sentences answered and checked in the drill: only these count as practised (an answer
  // only shown, or a sentence passed over, does not).
  practised?: string[];
}

interface Storage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

function parse(text: string | null): Drill | null {
  if (text === null) return null;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const o = v as { ids?: unknown; label?: unknown; sources?: unknown; skipped?: unknown; practised?: unknown };
  if (!Array.isArray(o.ids) || o.ids.length === 0 || !o.ids.every((id) => typeof id === 'string' && id !== '')) return null;
  const ids = o.ids as string[];
  const drill: Drill = { ids, label: typeof o.label === 'string' ? o.label : '' };
  if (o.sources && typeof o.sources === 'object' && !Array.isArray(o.sources)) {
    const sources: Record<string, string> = {};
    for (const [id, src] of Object.entries(o.sources as Record<string, unknown>)) {
      if (ids.includes(id) && typeof src === 'string' && src !== '') sources[id] = src;
    }
    if (Object.keys(sources).length) drill.sources = sources;
  }
  if (Array.isArray(o.skipped)) {
    const skipped = o.skipped.filter((id): id is string => typeof id === 'string' && ids.includes(id));
    if (skipped.length) drill.skipped = skipped;
  }
  if (Array.isArray(o.practised)) {
    const practised = [...new Set(o.practised.filter((id): id is string => typeof id === 'string' && ids.includes(id)))];
    if (practised.length) drill.practised = practised;
  }
  return drill;
}

export function createDrillStore(storage: Storage) {
  const read = (): Drill | null => {
    try {
      return parse(storage.getItem(drillKey));
    } catch {
      return null;
    }
  };
  const write = (d: Drill) => {
    try {
      storage.setItem(drillKey, JSON.stringify(d));
    } catch {
      // A full or blocked storage only loses the drill.
    }
  };
  return {
    read,
    clear() {
      try {
        storage.removeItem(drillKey);
      } catch {
        // Nothing to clear.
      }
    },
    start(ids: readonly string[], label: string, sources: Readonly<Record<string, string>> = {}): string | undefined {
      const unique = [...new Set(ids.filter((id) => typeof id === 'string' && id !== ''))];
      if (unique.length === 0) return undefined;
      const known: Record<string, string> = {};
      for (const id of unique) if (typeof sources[id] === 'string' && sources[id] !== '') known[id] = sources[id];
      write(Object.keys(known).length ? { ids: unique, label, sources: known } : { ids: unique, label });
      return unique[0];
    },
    // The source of a drill sentence, where the drill was told it.
    sourceOf(id: string): string | undefined {
      return read()?.sources?.[id];
    },
    markSkipped(ids: readonly string[]) {
      const d = read();
      if (!d || ids.length === 0) return;
      const skipped = new Set(d.skipped ?? []);
      for (const id of ids) if (d.ids.includes(id)) skipped.add(id);
      write({ ...d, skipped: [...skipped] });
    },
    markPractised(id: string) {
      const d = read();
      if (!d || !d.ids.includes(id) || d.practised?.includes(id)) return;
      write({ ...d, practised: [...(d.practised ?? []), id] });
    },
    position(id: string): { position: number; total: number; next?: string } | undefined {
      const d = read();
      const at = d ? d.ids.indexOf(id) : -1;
      if (!d || at < 0) return undefined;
      return { position: at + 1, total: d.ids.length, next: d.ids[at + 1] };
    },
    membership(id?: string): 'none' | 'keep' | 'end' {
      const d = read();
      if (!d) return 'none';
      return id === undefined || id === '' || d.ids.includes(id) ? 'keep' : 'end';
    },
    idsBetween(from: string, to?: string): string[] {
      const d = read();
      if (!d) return [];
      const a = d.ids.indexOf(from);
      const b = to === undefined ? d.ids.length : d.ids.indexOf(to);
      if (a < 0 || b < 0) return [];
      return d.ids.slice(a, b);
    },
    doneCount(): number {
      return read()?.practised?.length ?? 0;
    },
    async findNext<T>(from: string, lookUp: (id: string) => Promise<T | undefined>): Promise<{ id: string; found: T } | undefined> {
      const d = read();
      if (!d) return undefined;
      const at = d.ids.indexOf(from);
      if (at < 0) return undefined;
      for (const id of d.ids.slice(at)) {
        let found: T | undefined;
        try {
          found = await lookUp(id);
        } catch {
          found = undefined;
        }
        if (found !== undefined) return { id, found };
      }
      return undefined;
    },
  };
}

export type DrillStore = ReturnType<typeof createDrillStore>;
