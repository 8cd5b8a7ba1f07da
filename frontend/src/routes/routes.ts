// The address behind "#" selects the screen. The route is derived from it and stored nowhere
// else, so back, forward and links work through the address alone.
import { useSyncExternalStore } from 'react';
import type { Api } from '../api/api';
import type { Segment, Source } from '../api/types';
import { parseError } from '../stores/errors';

export type RouteName =
  | 'today' | 'library' | 'tasks' | 'stats' | 'mistakes' | 'words' | 'settings' | 'source' | 'practice' | 'notFound';

export interface Route {
  name: RouteName;
  path: string;
  params: Record<string, string>;
}

export type Panel = 'transcript' | 'practice' | 'sentences';

export function panelOf(value: unknown): Panel {
  return value === 'practice' || value === 'sentences' ? value : 'transcript';
}

export interface SourcePathOptions {
  panel?: string;
  seg?: string;
  session?: string;
  t?: number | string;
}

export function sourcePath(sourceId: string, opts: SourcePathOptions = {}): string {
  const q = new URLSearchParams();
  const panel = panelOf(opts.panel);
  if (panel !== 'transcript') q.set('panel', panel);
  if (panel === 'practice' && opts.seg) q.set('seg', opts.seg);
  if (panel === 'practice' && opts.session) q.set('session', opts.session);
  const t = typeof opts.t === 'string' ? Number(opts.t) : opts.t;
  if (typeof t === 'number' && Number.isFinite(t)) q.set('t', String(Math.floor(Math.max(0, t))));
  const query = q.toString();
  return '/library/' + encodeURIComponent(sourceId) + (query ? '?' + query : '');
}

const simple = new Set(['today', 'library', 'tasks', 'stats', 'mistakes', 'words', 'settings']);

function decodeId(raw: string): string | null {
  let id: string;
  try {
    id = decodeURIComponent(raw);
  } catch {
    return null;
  }
  return id.length === 0 || id.length > 128 ? null : id;
}

export function parseRoute(address: string): Route {
  const cut = address.indexOf('#') >= 0 ? address.slice(0, address.indexOf('#')) : address;
  const qAt = cut.indexOf('?');
  const pathPart = qAt >= 0 ? cut.slice(0, qAt) : cut;
  let queryText = qAt >= 0 ? cut.slice(qAt + 1) : '';
  if (queryText.indexOf('?') >= 0) queryText = queryText.slice(0, queryText.indexOf('?'));
  const q = new URLSearchParams(queryText);
  const segs = pathPart.split('/').filter((s) => s !== '');
  const notFound: Route = { name: 'notFound', path: pathPart, params: {} };

  if (segs.length === 0) return { name: 'today', path: '/today', params: {} };
  if (segs.length === 1) {
    const s = segs[0];
    if (s === 'import') return { name: 'library', path: '/library', params: {} };
    if (!simple.has(s)) return notFound;
    if (s === 'settings') {
      const section = q.get('section');
      if (section !== null && /^[a-z]{1,24}$/.test(section)) {
        if (section === 'speech' && q.get('focus') === 'models') {
          return { name: 'settings', path: '/settings?section=speech&focus=models', params: { section, focus: 'models' } };
        }
        return { name: 'settings', path: '/settings?section=' + section, params: { section } };
      }
    }
    return { name: s as RouteName, path: '/' + s, params: {} };
  }
  if (segs.length !== 2) return notFound;
  const [head, raw] = segs;
  if (head === 'words') {
    const id = decodeId(raw);
    if (id === null) return notFound;
    return { name: 'words', path: '/words/' + encodeURIComponent(id), params: { id } };
  }
  if (head !== 'practice' && head !== 'library' && head !== 'watch') return notFound;
  const id = decodeId(raw);
  if (id === null) return notFound;
  const tRaw = q.get('t');
  const t = tRaw !== null && /^\d{1,12}$/.test(tRaw) ? tRaw : undefined;
  if (head === 'library') {
    const params: Record<string, string> = { id };
    const panel = q.get('panel');
    if (panel === 'practice' || panel === 'sentences') params.panel = panel;
    if (panel === 'practice') {
      for (const k of ['seg', 'session'] as const) {
        const v = q.get(k);
        if (v && v.length <= 128) params[k] = v;
      }
    }
    if (t !== undefined) params.t = t;
    return { name: 'source', path: sourcePath(id, params), params };
  }
  if (head === 'watch') {
    const params: Record<string, string> = { id };
    if (t !== undefined) params.t = t;
    return { name: 'source', path: sourcePath(id, params), params };
  }
  const source = q.get('source');
  if (source && source.length <= 128) {
    const params = { id: source, panel: 'practice', seg: id };
    return { name: 'source', path: sourcePath(source, params), params };
  }
  return { name: 'practice', path: '/practice/' + encodeURIComponent(id), params: { id } };
}

// The address that opens a sentence for practice. With its source the sentence opens at once;
// without it the page has to find the source first.
export function practicePath(segmentId: string, sourceId?: string | null): string {
  const path = '/practice/' + encodeURIComponent(segmentId);
  return sourceId && sourceId.length <= 128 ? path + '?source=' + encodeURIComponent(sourceId) : path;
}

function currentAddress(): string {
  const h = window.location.hash;
  return h.startsWith('#') ? h.slice(1) : h;
}

export function routeHref(path: string): string {
  return '#' + path;
}

export function navigate(path: string) {
  if (currentAddress() !== path) window.location.hash = path;
}

export function replaceRoute(path: string) {
  const url = new URL(window.location.href);
  url.hash = path;
  window.location.replace(url.href);
}

// Keeps the address in step with a screen's own state without a route change: listeners of the
// address are not told.
export function rewriteRoute(path: string) {
  // An address the user went to that the screens have not followed yet belongs to the next
  // screen: a screen still drawn (a source page that just finished loading) must not write its
  // own address over it, or the move is lost.
  if (isUnfollowedMove(currentAddress())) return;
  const url = new URL(window.location.href);
  url.hash = path;
  window.history.replaceState(window.history.state, '', url.href);
  rewritten = currentAddress();
}

// The route follows address changes only, so that `rewriteRoute` changes the address alone.
let cached: { address: string; route: Route } | null = null;
// The address the last rewrite wrote, which the route does not follow (until it follows a move).
let rewritten: string | null = null;

// A rewrite is not a move, even when the event of a move made before it arrives after it.
function isUnfollowedMove(address: string): boolean {
  return cached !== null && address !== cached.address && address !== rewritten;
}

// Follows the address when it is a move the route has not followed yet; says whether it did.
function refresh(): boolean {
  const address = currentAddress();
  if (cached && !isUnfollowedMove(address)) return false;
  cached = { address, route: parseRoute(address) };
  rewritten = null;
  return true;
}

function snapshot(): Route {
  if (!cached) refresh();
  return cached!.route;
}

function subscribe(listener: () => void) {
  const onChange = () => {
    refresh();
    listener();
  };
  window.addEventListener('hashchange', onChange);
  // A move made after a screen was drawn but before it listened (the window's script or a quick
  // key at start, or while no screen was drawn) may have sent its event to nobody: follow it now.
  if (cached && refresh()) listener();
  return () => window.removeEventListener('hashchange', onChange);
}

export function useRoute(): Route {
  return useSyncExternalStore(subscribe, snapshot, snapshot);
}

export interface Located {
  source: Source;
  segments: Segment[];
  index: number;
}

// Finds a sentence and its source's sentences with a number of calls that does not grow with
// the library: the hinted source first, else the program names the source that holds it.
// Undefined when no source holds it (deleted, say).
export async function locateSegment(
  library: Pick<Api['library'], 'get' | 'segments' | 'segmentSource'>,
  segmentId: string,
  sourceId?: string,
): Promise<Located | undefined> {
  const inSource = async (id: string): Promise<Located | undefined> => {
    const [source, segments] = await Promise.all([library.get(id), library.segments(id)]);
    const index = segments.findIndex((s) => s.id === segmentId);
    return index >= 0 ? { source, segments, index } : undefined;
  };
  if (sourceId) {
    try {
      const found = await inSource(sourceId);
      if (found) return found;
    } catch {
      // A stale source hint: the program names the source instead.
    }
  }
  let holder: string;
  try {
    holder = await library.segmentSource(segmentId);
  } catch (err) {
    if (parseError(err).code === 'invalid.argument') return undefined;  // no such sentence
    throw err;
  }
  return inSource(holder);
}

// A sentence of a day's session. The session's own list names the source of each of its
// sentences; a list that cannot be read, or that no longer holds the sentence, leaves it to the
// program to name the source.
export async function locateSessionSegment(
  api: { library: Pick<Api['library'], 'get' | 'segments' | 'segmentSource'>; today: Pick<Api['today'], 'items'> },
  session: string,
  segmentId: string,
): Promise<Located | undefined> {
  let sourceId: string | undefined;
  try {
    const items = (await api.today.items(session)) as { segmentId?: unknown; sourceId?: unknown }[];
    const hit = Array.isArray(items) ? items.find((i) => i.segmentId === segmentId) : undefined;
    if (typeof hit?.sourceId === 'string' && hit.sourceId !== '') sourceId = hit.sourceId;
  } catch {
    // The program names the source as well.
  }
  return locateSegment(api.library, segmentId, sourceId);
}
