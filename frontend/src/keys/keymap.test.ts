import { describe, expect, test } from 'vitest';
import { memoryStorage } from '../test/fakeBridge';
import { actionTable, comboFromEvent, comboKeys, comboLabel, createKeymap, keymapStorageKey, normalizeCombo, type Scope } from './keymap';
import { dispatchKey } from './keyboard';
import { createStore } from '../stores/store';

function make(stored?: unknown) {
  const storage = memoryStorage(stored === undefined ? {} : { [keymapStorageKey]: typeof stored === 'string' ? stored : JSON.stringify(stored) });
  return { storage, km: createKeymap({ storage, mac: false, actions: actionTable(false) }) };
}

describe('combinations', () => {
  test.each([
    ['shift+mod+h', undefined],
    ['Shift+Mod+h', 'Mod+Shift+H'],
    ['Alt+Alt+x', 'Alt+X'],
    ['Mod++', 'Mod++'],
    ['+', '+'],
    ['Mod+', undefined],
    ['Mod+Shift', undefined],
    ['Hyper+K', undefined],
    ['Mod+' + 'F'.repeat(25), undefined],
    ['Meta+Control', undefined],
    ['?', '?'],
  ])('normalise %s', (text, want) => {
    expect(normalizeCombo(text)).toBe(want);
  });

  test.each([
    [{ key: '?', code: 'Slash', shiftKey: true }, '?'],
    [{ key: 'y', code: 'KeyZ', ctrlKey: true }, 'Mod+Z'], // Z and Y swapped: the physical key names it
    [{ key: '&', code: 'Digit1', ctrlKey: true, shiftKey: true }, 'Mod+Shift+1'],
    [{ key: ' ', code: 'Space' }, 'Space'],
    [{ key: 'H', code: 'KeyH', shiftKey: true }, 'Shift+H'],
    [{ key: 'Shift', code: 'ShiftLeft', shiftKey: true }, undefined],
    [{ key: 'Dead', code: 'Quote' }, undefined],
    [{ key: 'k', code: 'KeyK', metaKey: true }, 'Meta+K'],
  ])('event %j', (e, want) => {
    expect(comboFromEvent(e, false)).toBe(want);
  });

  test('on a Mac Command is Mod and Control is Ctrl', () => {
    expect(comboFromEvent({ key: 'k', code: 'KeyK', metaKey: true, ctrlKey: true }, true)).toBe('Mod+Ctrl+K');
  });

  test('key caps and labels', () => {
    expect(comboKeys('Mod+Shift+ArrowUp', false)).toEqual(['Ctrl', 'Shift', '↑']);
    expect(comboKeys('Meta+Enter', false)).toEqual(['Super', '↵']);
    expect(comboKeys('Mod+Alt+K', true)).toEqual(['⌘', '⌥', 'K']);
    expect(comboKeys('Hyper+K', false)).toEqual(['Hyper+K']);
    expect(comboLabel('Mod+Enter', false)).toBe('Ctrl+Enter');
    expect(comboLabel('Mod+Shift+H', true)).toBe('⌘⇧H');
    expect(comboLabel('Escape', false)).toBe('Esc');
  });
});

describe('match', () => {
  const { km } = make();
  const ev = (key: string, code: string, mods: Partial<KeyboardEvent> = {}) => ({ key, code, ...mods });
  test.each<[string, ReturnType<typeof ev> & { isComposing?: boolean; keyCode?: number }, Scope, boolean, string | undefined]>([
    ['? opens the shortcuts', ev('?', 'Slash', { shiftKey: true }), 'global', false, 'help.shortcuts'],
    ['T in a text field types', ev('t', 'KeyT'), 'global', true, undefined],
    ['Mod+K from any field', ev('k', 'KeyK', { ctrlKey: true }), 'practice', true, 'palette.open'],
    ['Enter submits in the answer field', ev('Enter', 'Enter'), 'practice', true, 'practice.submit'],
    ['scope first: R in result', ev('r', 'KeyR'), 'result', true, 'result.replay'],
    ['scope first: R in watch', ev('r', 'KeyR'), 'watch', false, 'watch.repeat'],
    ['out of scope R matches nothing', ev('r', 'KeyR'), 'global', false, undefined],
    ['composition', { ...ev('t', 'KeyT'), isComposing: true }, 'global', false, undefined],
    ['key code 229', { ...ev('t', 'KeyT'), keyCode: 229 }, 'global', false, undefined],
    // watch.prev may not fire in a field; global is not tried then.
    ['ArrowLeft in a field in watch', ev('ArrowLeft', 'ArrowLeft'), 'watch', true, undefined],
    ['Ctrl+digit on a layout without digits', ev('+', 'Digit1', { ctrlKey: true }), 'global', false, 'nav.today'],
  ])('%s', (_name, e, scope, inInput, want) => {
    expect(km.match(e, { scope, inInput })).toBe(want);
  });
});

describe('rebinding', () => {
  test.each([
    ['nav.today', 'Q', { ok: false, reason: 'needsModifier' }],
    ['nav.today', 'F7', { ok: true }],
    ['nav.today', 'Mod+W', { ok: false, reason: 'reserved' }],
    ['nav.library', 'Mod+1', { ok: false, reason: 'conflict', with: 'nav.today' }],
    ['watch.loop', 'R', { ok: false, reason: 'conflict', with: 'watch.repeat' }],
    ['practice.hint', 'R', { ok: false, reason: 'needsModifier' }],
    ['no.such', 'Mod+J', { ok: false, reason: 'invalid' }],
    ['nav.today', 'Hyper+J', { ok: false, reason: 'invalid' }],
    // Different scopes do not collide.
    ['result.replay', 'L', { ok: true }],
  ])('%s to %s', (id, text, want) => {
    expect(make().km.set(id, text)).toEqual(want);
  });

  test('a set replaces both defaults, is stored, and the last reset removes the key', () => {
    const { km, storage } = make();
    const v = km.version.get();
    expect(km.set('practice.slower', 'Mod+J')).toEqual({ ok: true });
    expect(km.bindings('practice.slower')).toEqual(['Mod+J']);
    expect(km.version.get()).toBeGreaterThan(v);
    expect(JSON.parse(storage.map.get(keymapStorageKey)!)).toEqual({ version: 1, overrides: { 'practice.slower': ['Mod+J'] } });
    km.reset('practice.slower');
    expect(storage.map.has(keymapStorageKey)).toBe(false);
    expect(km.bindings('practice.slower')).toEqual(['Mod+ArrowDown', 'Alt+ArrowDown']);
  });

  test('reset takes a default back from the action that was given it', () => {
    const { km } = make();
    km.clear('nav.today');
    expect(km.set('nav.library', 'Mod+1')).toEqual({ ok: true });
    km.reset('nav.today');
    expect(km.bindings('nav.today')).toEqual(['Mod+1']);
    expect(km.bindings('nav.library')).toEqual([]);
    expect(km.isCustomised('nav.library')).toBe(true);
    expect(km.match({ key: '1', code: 'Digit1', ctrlKey: true }, { scope: 'global', inInput: false })).toBe('nav.today');
  });

  test('registering an id twice throws', () => {
    const { km } = make();
    expect(() => km.register([{ id: 'nav.today', group: 'actionGroupHelp', label: 'actionGoToday', defaults: [] }])).toThrow('duplicate action nav.today');
  });
});

describe('stored key map', () => {
  test.each([
    ['version 2', { version: 2, overrides: { 'nav.today': ['F2'] } }],
    ['not JSON', '{oops'],
    ['a list', [1]],
  ])('%s is ignored', (_n, stored) => {
    expect(make(stored).km.bindings('nav.today')).toEqual(['Mod+1']);
  });

  test('unknown ids, bad entries, reserved, repeats and collisions are dropped one by one', () => {
    const { km } = make({
      version: 1,
      overrides: {
        'no.such': ['F1'],
        'nav.today': ['F2', 5, 'Mod+W', 'F2', 'Hyper+X', 'F3'],
        'nav.library': ['F3', 'F4'],
        'watch.loop': 'L',
        'help.shortcuts': [],
      },
    });
    expect(km.bindings('nav.today')).toEqual(['F2', 'F3']);
    expect(km.bindings('nav.library')).toEqual(['F4']);
    expect(km.bindings('watch.loop')).toEqual(['L']);
    expect(km.bindings('help.shortcuts')).toEqual([]);
    expect(km.isCustomised('no.such')).toBe(false);
  });
});

describe('dispatch', () => {
  function setup(html: string, scope: Scope = 'global') {
    document.body.innerHTML = html;
    const { km } = make();
    const handlers = new Map<string, { current: (e: KeyboardEvent) => boolean | void }>();
    const ran: string[] = [];
    for (const id of ['help.shortcuts', 'today.start', 'practice.replayTab', 'appearance.open']) {
      handlers.set(id, { current: () => void ran.push(id) });
    }
    const navigated: string[] = [];
    const kc = { keymap: km, handlers, scope: createStore<Scope>(scope) };
    const press = (sel: string, init: KeyboardEventInit) => {
      const e = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
      document.querySelector(sel)!.dispatchEvent(e);
      const handled = dispatchKey(e, kc, { navigate: (p) => navigated.push(p) });
      return { handled, prevented: e.defaultPrevented };
    };
    return { press, ran, navigated };
  }

  test('button-like elements keep Space, Tab outside a field moves focus, nav falls back to the route', () => {
    const { press, ran, navigated } = setup('<button id=b>x</button><a id=a href="#x">l</a><div id=d tabindex=0></div><input id=i type=checkbox>', 'today');
    expect(press('#b', { key: ' ', code: 'Space' }).handled).toBe(false);
    expect(press('#a', { key: ' ', code: 'Space' }).handled).toBe(false);
    expect(press('#d', { key: ' ', code: 'Space' })).toEqual({ handled: true, prevented: true });
    expect(ran).toEqual(['today.start']);
    expect(press('#d', { key: '2', code: 'Digit2', ctrlKey: true }).handled).toBe(true);
    expect(navigated).toEqual(['/library']);
  });

  test('Tab outside a text-entry field is left to focus movement', () => {
    const { press, ran } = setup('<input id=c type=checkbox><input id=t type=text>', 'practice');
    expect(press('#c', { key: 'Tab', code: 'Tab' }).handled).toBe(false);
    expect(press('#t', { key: 'Tab', code: 'Tab' }).handled).toBe(true);
    expect(ran).toEqual(['practice.replayTab']);
  });

  test('an overlay lets only its owner through; a modifier combination passes', () => {
    const { press, ran } = setup('<div data-key-overlay data-key-owner="appearance.open"><button id=in>x</button></div>');
    expect(press('#in', { key: '?', code: 'Slash', shiftKey: true }).handled).toBe(false);
    expect(press('#in', { key: 't', code: 'KeyT' }).handled).toBe(true);
    expect(ran).toEqual(['appearance.open']);
  });

  test('an event already handled is left alone', () => {
    const { ran } = setup('<div id=d></div>');
    document.body.addEventListener('keydown', (e) => e.preventDefault(), { once: true });
    const e = new KeyboardEvent('keydown', { key: '?', bubbles: true, cancelable: true, shiftKey: true });
    document.querySelector('#d')!.dispatchEvent(e);
    expect(ran).toEqual([]);
  });
});
