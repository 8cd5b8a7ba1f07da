import { describe, expect, test } from 'vitest';
import { memoryStorage } from '../test/fakeBridge';
import { createThemeStore, loadTheme, oneAtATime, pushBackground, themeKey, oldThemeKey } from './theme';

describe('loadTheme', () => {
  test.each([
    ['nothing stored', {}, { palette: 'riso', mode: 'system' }, undefined],
    ['old dark only: migrated', { [oldThemeKey]: 'dark' }, { palette: 'riso', mode: 'dark' }, { palette: 'riso', mode: 'dark' }],
    ['old junk only', { [oldThemeKey]: 'purple' }, { palette: 'riso', mode: 'system' }, { palette: 'riso', mode: 'system' }],
    ['new wins over old', { [oldThemeKey]: 'dark', [themeKey]: '{"palette":"klein","mode":"light"}' }, { palette: 'klein', mode: 'light' }, { palette: 'klein', mode: 'light' }],
    ['unknown palette falls back alone', { [themeKey]: '{"palette":"neon","mode":"dark"}' }, { palette: 'riso', mode: 'dark' }, { palette: 'neon', mode: 'dark' }],
    ['a list is no theme', { [themeKey]: '["klein"]' }, { palette: 'riso', mode: 'system' }, ['klein']],
    ['broken JSON', { [themeKey]: '{' }, { palette: 'riso', mode: 'system' }, undefined],
  ])('%s', (_n, stored, want, storedAfter) => {
    const s = memoryStorage(stored as Record<string, string>);
    expect(loadTheme(s)).toEqual(want);
    expect(s.map.has(oldThemeKey)).toBe(false);
    const raw = s.map.get(themeKey);
    if (storedAfter === undefined) expect(raw === undefined || raw === '{').toBe(true);
    else expect(JSON.parse(raw!)).toEqual(storedAfter);
  });
});

describe('theme store', () => {
  function setup(stored: Record<string, string> = {}, dark = false) {
    const listeners = new Set<() => void>();
    const query = {
      matches: dark,
      addEventListener: (_: 'change', fn: () => void) => listeners.add(fn),
      removeEventListener: (_: 'change', fn: () => void) => listeners.delete(fn),
    };
    const root = document.createElement('html');
    const sent: unknown[] = [];
    const storage = memoryStorage(stored);
    const themes = createThemeStore({ storage, query, root, host: (t) => sent.push({ ...t }) });
    const flip = (d: boolean) => {
      query.matches = d;
      for (const l of listeners) l();
    };
    return { themes, root, sent, storage, flip };
  }

  test('previews change the page but never the host; set ends the preview and stores', () => {
    const { themes, root, sent, storage } = setup();
    themes.start();
    expect(sent).toEqual([{ palette: 'riso', mode: 'system' }]);
    themes.preview('forest');
    expect(root.getAttribute('data-palette')).toBe('forest');
    themes.preview(null);
    expect(root.getAttribute('data-palette')).toBe('riso');
    expect(sent).toHaveLength(1);
    themes.preview('forest');
    themes.set({ palette: 'klein' });
    expect(themes.previewing.get()).toBeNull();
    expect(root.getAttribute('data-palette')).toBe('klein');
    expect(JSON.parse(storage.map.get(themeKey)!)).toEqual({ palette: 'klein', mode: 'system' });
    expect(sent).toHaveLength(2);
  });

  test('the system scheme is followed only in system mode', () => {
    const { themes, root, sent, flip } = setup({}, false);
    themes.start();
    flip(true);
    expect(root.getAttribute('data-theme')).toBe('dark');
    expect(sent).toHaveLength(2);
    themes.set({ mode: 'light' });
    flip(false);
    flip(true);
    expect(root.getAttribute('data-theme')).toBe('light');
    expect(sent).toHaveLength(3);
    themes.toggleScheme();
    expect(themes.store.get().mode).toBe('dark');
  });
});

describe('pushBackground', () => {
  // jsdom has no cascade of custom properties worth trusting; a style element keyed like the sheet.
  function sheet() {
    document.head.innerHTML = `<style>
      [data-palette="klein"][data-theme="light"] { --bg: #00248A; }
      [data-palette="klein"][data-theme="dark"] { --bg: #000a2e; }
      [data-palette="riso"][data-theme="light"] { --bg: rgb(1,2,3); }
      [data-palette="riso"][data-theme="dark"] { --bg: #0f1630; }
    </style>`;
  }

  test.each([
    [{ palette: 'klein', mode: 'light' }, ['#00248a']],
    [{ palette: 'klein', mode: 'system' }, ['light-dark(#00248a, #000a2e)']],
    [{ palette: 'riso', mode: 'dark' }, ['#0f1630']],
    // A colour that is not six hex digits sends nothing.
    [{ palette: 'riso', mode: 'system' }, []],
  ] as const)('%j', (theme, want) => {
    sheet();
    const sent: string[] = [];
    pushBackground(theme, document, async (v) => void sent.push(v));
    expect(sent).toEqual(want);
    expect(document.body.querySelector('[data-palette]')).toBeNull();
  });

  test('outside the window shell nothing is sent; a failing send is ignored', async () => {
    sheet();
    pushBackground({ palette: 'klein', mode: 'light' }, document, null);
    pushBackground({ palette: 'klein', mode: 'light' }, document, () => Promise.reject(new Error('internal: x')));
    await Promise.resolve();
  });
});

describe('oneAtATime', () => {
  // Each send stays in flight until the test answers it, as a busy program would.
  function held() {
    const calls: { value: string; answer: (ok: boolean) => void }[] = [];
    const send = (value: string) =>
      new Promise<void>((resolve, reject) => {
        calls.push({ value, answer: (ok) => (ok ? resolve() : reject(new Error('internal: x'))) });
      });
    return { calls, send };
  }
  const settle = () => new Promise((r) => setTimeout(r, 0));

  test('a value sent while another is in flight waits, and only the latest goes', async () => {
    const { calls, send } = held();
    const push = oneAtATime(send);
    void push('#111111');
    void push('#222222');
    void push('#333333');
    expect(calls.map((c) => c.value)).toEqual(['#111111']);
    calls[0].answer(true);
    await settle();
    expect(calls.map((c) => c.value)).toEqual(['#111111', '#333333']);
    calls[1].answer(true);
    await settle();
    void push('#444444');
    expect(calls.map((c) => c.value)).toEqual(['#111111', '#333333', '#444444']);
  });

  test('a failed send still lets the waiting value go', async () => {
    const { calls, send } = held();
    const push = oneAtATime(send);
    push('#111111').catch(() => undefined);
    void push('#222222');
    calls[0].answer(false);
    await settle();
    expect(calls.map((c) => c.value)).toEqual(['#111111', '#222222']);
  });
});
