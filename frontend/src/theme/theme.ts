// The colour palettes and modes, their storage, and the window background behind the page.
import type { MessageKey } from '../i18n/i18n';
import { createStore, isRecord, readJSON, type KeyValue } from '../stores/store';

export const palettes = ['klein', 'forest', 'riso', 'phosphor', 'aurora', 'bauhaus'] as const;
export type Palette = (typeof palettes)[number];
export const modes = ['light', 'dark', 'system'] as const;
export type Mode = (typeof modes)[number];
export type Scheme = 'light' | 'dark';

export interface Theme {
  palette: Palette;
  mode: Mode;
}

export const defaultTheme: Theme = { palette: 'riso', mode: 'system' };
export const themeKey = 'dovira.theme.v2';
export const oldThemeKey = 'dovira.theme.v1';

const cap = (p: string) => p.charAt(0).toUpperCase() + p.slice(1);
export const paletteName = (p: Palette) => ('palette' + cap(p)) as MessageKey;
export const paletteNote = (p: Palette) => ('palette' + cap(p) + 'Note') as MessageKey;
export const modeLabel: Record<Mode, MessageKey> = { light: 'settingsThemeLight', dark: 'settingsThemeDark', system: 'settingsThemeSystem' };

const isPalette = (v: unknown): v is Palette => (palettes as readonly unknown[]).includes(v);
const isMode = (v: unknown): v is Mode => (modes as readonly unknown[]).includes(v);

export function loadTheme(storage: KeyValue): Theme {
  const old = storage.getItem(oldThemeKey);
  const doc = readJSON(storage, themeKey);
  const parsed: Theme | undefined = isRecord(doc)
    ? { palette: isPalette(doc.palette) ? doc.palette : defaultTheme.palette, mode: isMode(doc.mode) ? doc.mode : defaultTheme.mode }
    : undefined;
  if (old === null) return parsed ?? { ...defaultTheme };
  storage.removeItem(oldThemeKey);
  if (parsed) return parsed;
  const migrated: Theme = { palette: 'riso', mode: isMode(old) ? old : 'system' };
  storage.setItem(themeKey, JSON.stringify(migrated));
  return migrated;
}

export function resolveScheme(mode: Mode, systemDark: boolean): Scheme {
  return mode === 'system' ? (systemDark ? 'dark' : 'light') : mode;
}

export interface SchemeQuery {
  matches: boolean;
  addEventListener(type: 'change', fn: () => void): void;
  removeEventListener(type: 'change', fn: () => void): void;
}

export interface ThemeStoreOptions {
  storage: KeyValue;
  query: SchemeQuery | null;
  root: HTMLElement;
  host: (theme: Theme) => void;
}

export function createThemeStore({ storage, query, root, host }: ThemeStoreOptions) {
  const store = createStore<Theme>(loadTheme(storage));
  const previewing = createStore<Palette | null>(null);
  const scheme = createStore<Scheme>('light');

  const apply = () => {
    const s = resolveScheme(store.get().mode, query?.matches ?? false);
    scheme.set(s);
    root.setAttribute('data-palette', previewing.get() ?? store.get().palette);
    root.setAttribute('data-theme', s);
  };

  const set = (partial: Partial<Theme>) => {
    const next = { ...store.get(), ...partial };
    store.set(next);
    previewing.set(null);
    storage.setItem(themeKey, JSON.stringify(next));
    apply();
    host(next);
  };

  return {
    store,
    previewing,
    scheme,
    set,
    preview(p: Palette | null) {
      previewing.set(p);
      apply();
    },
    toggleScheme() {
      set({ mode: scheme.get() === 'dark' ? 'light' : 'dark' });
    },
    apply,
    start(): () => void {
      apply();
      host(store.get());
      const onChange = () => {
        if (store.get().mode !== 'system') return;
        apply();
        host(store.get());
      };
      query?.addEventListener('change', onChange);
      return () => query?.removeEventListener('change', onChange);
    },
  };
}

export type ThemeStore = ReturnType<typeof createThemeStore>;

const hex = /^#[0-9a-f]{6}$/;

// Reads the palette's background from the real style sheet in both schemes and sends it; the
// window shell paints it behind the page and keeps it for the next start.
// Sends the window background one value at a time, the latest waiting value after the one in
// flight. Two calls in flight can be handled in either order, and the one handled last is the
// colour the program keeps for its next start: a quick change of palette must not leave the
// one before it kept.
export function oneAtATime(send: (value: string) => Promise<unknown>): (value: string) => Promise<unknown> {
  let inFlight = false;
  let waiting: string | null = null;
  const run = (value: string): Promise<unknown> => {
    inFlight = true;
    const sent = send(value);
    void sent
      .catch(() => undefined)
      .then(() => {
        inFlight = false;
        if (waiting === null) return;
        const next = waiting;
        waiting = null;
        void run(next).catch(() => undefined);
      });
    return sent;
  };
  return (value) => {
    if (!inFlight) return run(value);
    waiting = value;
    return Promise.resolve();
  };
}

export function pushBackground(theme: Theme, doc: Document, send: ((value: string) => Promise<unknown>) | null) {
  if (!send || !doc.body) return;
  const probe = doc.createElement('div');
  probe.hidden = true;
  probe.setAttribute('data-palette', theme.palette);
  doc.body.appendChild(probe);
  const read = (s: Scheme) => {
    probe.setAttribute('data-theme', s);
    return (doc.defaultView?.getComputedStyle(probe).getPropertyValue('--bg') ?? '').trim().toLowerCase();
  };
  const light = read('light');
  const dark = read('dark');
  probe.remove();
  let value: string;
  if (theme.mode === 'light') {
    if (!hex.test(light)) return;
    value = light;
  } else if (theme.mode === 'dark') {
    if (!hex.test(dark)) return;
    value = dark;
  } else {
    if (!hex.test(light) || !hex.test(dark)) return;
    value = `light-dark(${light}, ${dark})`;
  }
  send(value).catch(() => {
    // The page keeps its colours; the window keeps the last background it had.
  });
}
