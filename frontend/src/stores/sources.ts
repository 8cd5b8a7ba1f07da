// The page-level stores that the source lists share, and the list rules themselves.
import type { Source } from '../api/types';
import { t } from '../i18n/i18n';
import { createStore, isRecord, readJSON, type KeyValue } from './store';

export type Layout = 'thumbs' | 'tapes';
export const layoutKey = 'dovira.library.layout.v2';
export const oldLayoutKey = 'dovira.library.layout.v1';
export const recentKey = 'dovira.recent.v1';
export const lastSegmentKey = 'dovira.lastSegment.v1';

export function createLayoutStore(storage: KeyValue) {
  const stored = storage.getItem(layoutKey);
  const value: Layout = stored === 'thumbs' || stored === 'tapes' ? stored : storage.getItem(oldLayoutKey) === 'list' ? 'tapes' : 'thumbs';
  if (stored !== value) storage.setItem(layoutKey, value);
  const store = createStore<Layout>(value);
  const set = (l: Layout) => {
    store.set(l);
    storage.setItem(layoutKey, l);
  };
  return { store, set, toggle: () => set(store.get() === 'thumbs' ? 'tapes' : 'thumbs') };
}

export function createRecentStore(storage: KeyValue) {
  const doc = readJSON(storage, recentKey);
  const initial = Array.isArray(doc) ? doc.filter((x): x is string => typeof x === 'string' && x !== '').slice(0, 6) : [];
  const store = createStore<string[]>(initial);
  const write = (list: string[]) => {
    store.set(list);
    storage.setItem(recentKey, JSON.stringify(list));
  };
  return {
    store,
    open(id: string) {
      const list = store.get();
      if (list[0] === id) return;
      write([id, ...list.filter((x) => x !== id)].slice(0, 6));
    },
    forget(id: string) {
      const list = store.get();
      if (list.includes(id)) write(list.filter((x) => x !== id));
    },
  };
}

export function createLastSegmentStore(storage: KeyValue) {
  const doc = readJSON(storage, lastSegmentKey);
  const initial: Record<string, string> = {};
  if (isRecord(doc)) for (const [k, v] of Object.entries(doc)) if (k !== '' && typeof v === 'string' && v !== '') initial[k] = v;
  const store = createStore<Record<string, string>>(initial);
  const write = (m: Record<string, string>) => {
    store.set(m);
    storage.setItem(lastSegmentKey, JSON.stringify(m));
  };
  return {
    store,
    set(sourceId: string, segmentId: string) {
      if (!sourceId || !segmentId || store.get()[sourceId] === segmentId) return;
      write({ ...store.get(), [sourceId]: segmentId });
    },
    forget(sourceId: string) {
      if (!(sourceId in store.get())) return;
      const next = { ...store.get() };
      delete next[sourceId];
      write(next);
    },
    prune(ids: readonly string[]) {
      const keep = new Set(ids);
      const m = store.get();
      if (Object.keys(m).every((k) => keep.has(k))) return;
      write(Object.fromEntries(Object.entries(m).filter(([k]) => keep.has(k))));
    },
  };
}

export type Filter = 'all' | 'video' | 'unfinished';
export const filters: Filter[] = ['all', 'video', 'unfinished'];

export function orderByIds(ids: readonly string[], sources: readonly Source[]): Source[] {
  const byId = new Map(sources.map((s) => [s.id, s]));
  return ids.map((id) => byId.get(id)).filter((s): s is Source => !!s);
}

export function matchesFilter(s: Source, f: Filter): boolean {
  if (f === 'video') return !!s.hasVideo;
  if (f === 'unfinished') return s.status === 'ready' && (s.learnedCount ?? 0) < (s.segmentCount ?? 0);
  return true;
}

export function matchesSearch(s: Source, query: string): boolean {
  const words = query.toLocaleLowerCase().split(/\s+/).filter((w) => w !== '');
  if (words.length === 0) return true;
  const hay = `${s.title ?? ''} ${s.channel ?? ''}`.toLocaleLowerCase();
  return words.every((w) => hay.includes(w));
}

export function filterSources(sources: readonly Source[], query: string, f: Filter): Source[] {
  return sources.filter((s) => matchesFilter(s, f) && matchesSearch(s, query));
}

export function progressPercent(s: Source): number {
  const total = s.segmentCount ?? 0;
  if (total <= 0) return 0;
  return Math.round(Math.min(1, Math.max(0, (s.learnedCount ?? 0) / total)) * 100);
}

export function pickSegment<T extends { id: string }>(segments: readonly T[], id: string | undefined, index: number): T | undefined {
  return segments.find((s) => s.id === id) ?? segments[index] ?? segments[0];
}

export function totalsLine(sources: readonly Source[]): string {
  let ms = 0;
  let sentences = 0;
  for (const s of sources) {
    if ((s.durationMs ?? 0) > 0) ms += s.durationMs!;
    sentences += Math.max(0, s.segmentCount ?? 0);
  }
  const minutes = Math.round(ms / 60000);
  const hours = Math.round(ms / 360000) / 10;
  const time = minutes < 60 ? t('libTotalMinutes', { minutes }) : t('libTotalHours', { hours, text: hours.toFixed(1).replace(/\.0$/, '') });
  return t('libTotals', { time, sentences });
}

export function hashString(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

export const hueOf = (text: string) => hashString(text) % 360;
export const tapeNumber = (id: string) => (hashString(id) % 5) + 1;

export function shorten(text: string, max = 20): string {
  const chars = [...text];
  if (chars.length <= max) return text;
  return chars.slice(0, max - 1).join('').replace(/\s+$/, '') + '…';
}
