// Named keyboard actions, the text form of key combinations, and the user's rebindings.
import type { MessageKey } from '../i18n/i18n';
import { createStore, isRecord, readJSON, type KeyValue } from '../stores/store';

export type Scope = 'global' | 'today' | 'library' | 'practice' | 'result' | 'watch';

export interface Action {
  id: string;
  scope?: Scope;
  group: MessageKey;
  label: MessageKey;
  defaults: string[];
  allowBare?: boolean;
  inInput?: boolean;
}

const modifierOrder = ['Mod', 'Ctrl', 'Alt', 'Shift', 'Meta'] as const;
type Modifier = (typeof modifierOrder)[number];
const modifierKeys = new Set(['Control', 'Alt', 'Shift', 'Meta', 'OS', 'AltGraph', 'CapsLock', 'Fn']);
export const reserved = new Set(['Mod+Q', 'Mod+W', 'Mod+M', 'Alt+F4', 'Meta+Space']);
export const keymapStorageKey = 'dovira.keymap.v1';

export function normalizeCombo(text: string): string | undefined {
  if (typeof text !== 'string' || text === '') return undefined;
  const { mods, key } = splitCombo(text);
  if (!key || key.length > 24) return undefined;
  if ((modifierOrder as readonly string[]).includes(key) || modifierKeys.has(key)) return undefined;
  const held = new Set<Modifier>();
  for (const m of mods) {
    if (!(modifierOrder as readonly string[]).includes(m)) return undefined;
    held.add(m as Modifier);
  }
  const name = key.length === 1 ? key.toUpperCase() : key;
  return [...modifierOrder.filter((m) => held.has(m)), name].join('+');
}

export interface KeyEventLike {
  key: string;
  code?: string;
  ctrlKey?: boolean;
  altKey?: boolean;
  shiftKey?: boolean;
  metaKey?: boolean;
  isComposing?: boolean;
  keyCode?: number;
}

export function keyName(e: KeyEventLike): string | undefined {
  if (modifierKeys.has(e.key) || e.key === 'Dead' || e.key === 'Unidentified') return undefined;
  if ((e.ctrlKey || e.altKey || e.metaKey) && e.code) {
    // Layout-independent names for letters and digits under a command modifier.
    const m = /^(?:Key([A-Z])|Digit([0-9]))$/.exec(e.code);
    if (m) return m[1] ?? m[2];
  }
  if (e.key === ' ') return 'Space';
  if (e.key.length === 1) return e.key.toUpperCase();
  return e.key || undefined;
}

export function comboFromEvent(e: KeyEventLike, mac: boolean): string | undefined {
  const name = keyName(e);
  if (!name) return undefined;
  const mods: string[] = [];
  if (mac ? e.metaKey : e.ctrlKey) mods.push('Mod');
  if (mac && e.ctrlKey) mods.push('Ctrl');
  if (e.altKey) mods.push('Alt');
  if (e.shiftKey && !(name.length === 1 && !/[\p{L}\p{N}]/u.test(name))) mods.push('Shift');
  if (!mac && e.metaKey) mods.push('Meta');
  return [...mods, name].join('+');
}

function splitCombo(combo: string): { mods: string[]; key: string } {
  if (combo === '+') return { mods: [], key: '+' };
  if (combo.endsWith('++')) {
    const head = combo.slice(0, -2);
    return { mods: head === '' ? [] : head.split('+'), key: '+' };
  }
  const parts = combo.split('+');
  return { mods: parts.slice(0, -1), key: parts[parts.length - 1] };
}

const macCaps: Record<string, string> = { Mod: '⌘', Ctrl: '⌃', Alt: '⌥', Shift: '⇧', Meta: '⌘' };
// The Windows key is "Super" on Linux desktops.
const otherCaps: Record<string, string> = { Mod: 'Ctrl', Ctrl: 'Ctrl', Alt: 'Alt', Shift: 'Shift', Meta: 'Super' };
const keyCaps: Record<string, string> = {
  ArrowUp: '↑', ArrowDown: '↓', ArrowLeft: '←', ArrowRight: '→', Enter: '↵', Escape: 'Esc', Space: 'Space',
  Backspace: '⌫', Delete: '⌦',
};
const spelled: Record<string, string> = {
  Enter: 'Enter', Space: 'Space', Tab: 'Tab', Escape: 'Esc', Backspace: 'Backspace', Delete: 'Delete',
};

export function comboKeys(combo: string, mac: boolean): string[] {
  const n = normalizeCombo(combo);
  if (!n) return [combo];
  const { mods, key } = splitCombo(n);
  const caps = mac ? macCaps : otherCaps;
  return [...mods.map((m) => caps[m]), keyCaps[key] ?? key];
}

export function comboLabel(combo: string, mac: boolean): string {
  const n = normalizeCombo(combo);
  if (!n) return combo;
  const { mods, key } = splitCombo(n);
  const caps = mac ? macCaps : otherCaps;
  return [...mods.map((m) => caps[m]), spelled[key] ?? keyCaps[key] ?? key].join(mac ? '' : '+');
}

function hasCommandModifier(combo: string): boolean {
  const { mods } = splitCombo(combo);
  return mods.some((m) => m === 'Mod' || m === 'Ctrl' || m === 'Alt' || m === 'Meta');
}

function isFunctionKey(combo: string): boolean {
  return /^F([1-9]|1[0-2])$/.test(splitCombo(combo).key);
}

export function firesInInput(action: Action, combo: string): boolean {
  if (action.inInput !== undefined) return action.inInput;
  return hasCommandModifier(combo) || (splitCombo(combo).mods.length === 0 && isFunctionKey(combo));
}

function scopeOf(a: Action): Scope {
  return a.scope ?? 'global';
}

function overlaps(a: Action, b: Action): boolean {
  const x = scopeOf(a);
  const y = scopeOf(b);
  return x === y || x === 'global' || y === 'global';
}

export type SetResult = { ok: true } | { ok: false; reason: 'invalid' | 'reserved' | 'needsModifier' | 'conflict'; with?: string };

export interface KeymapOptions {
  storage: KeyValue;
  mac: boolean;
  actions: Action[];
}

export function createKeymap({ storage, mac, actions: initial }: KeymapOptions) {
  const actions: Action[] = [];
  const byId = new Map<string, Action>();
  let overrides = new Map<string, string[]>();
  const version = createStore(0);
  const bump = () => version.set(version.get() + 1);

  const defaultsOf = (a: Action) => a.defaults.map((d) => normalizeCombo(d)).filter((d): d is string => !!d);
  const bindings = (id: string): string[] => {
    const o = overrides.get(id);
    if (o) return o;
    const a = byId.get(id);
    return a ? defaultsOf(a) : [];
  };

  const save = () => {
    if (overrides.size === 0) {
      storage.removeItem(keymapStorageKey);
    } else {
      const stored: Record<string, string[]> = {};
      for (const [id, list] of overrides) stored[id] = list;
      storage.setItem(keymapStorageKey, JSON.stringify({ version: 1, overrides: stored }));
    }
    bump();
  };

  const load = () => {
    overrides = new Map();
    const doc = readJSON(storage, keymapStorageKey);
    if (!isRecord(doc) || doc.version !== 1 || !isRecord(doc.overrides)) return;
    for (const [id, list] of Object.entries(doc.overrides)) {
      const action = byId.get(id);
      if (!action || !Array.isArray(list)) continue;
      const kept: string[] = [];
      for (const entry of list) {
        if (typeof entry !== 'string') continue;
        const c = normalizeCombo(entry);
        if (!c || reserved.has(c) || kept.includes(c)) continue;
        const clash = [...overrides].some(([other, combos]) => other !== id && combos.includes(c) && overlaps(action, byId.get(other)!));
        if (clash) continue;
        kept.push(c);
      }
      overrides.set(id, kept);
    }
  };

  const register = (list: Action[]) => {
    for (const a of list) {
      if (byId.has(a.id)) throw new Error('duplicate action ' + a.id);
      byId.set(a.id, a);
      actions.push(a);
    }
    load();
    bump();
  };

  register(initial);

  return {
    version,
    mac,
    actions: () => [...actions],
    register,
    bindings,
    isCustomised: (id: string) => overrides.has(id),
    set(id: string, text: string): SetResult {
      const action = byId.get(id);
      const combo = normalizeCombo(text);
      if (!action || !combo) return { ok: false, reason: 'invalid' };
      if (reserved.has(combo)) return { ok: false, reason: 'reserved' };
      if (!hasCommandModifier(combo) && !isFunctionKey(combo) && !action.allowBare) return { ok: false, reason: 'needsModifier' };
      const other = actions.find((a) => a.id !== id && overlaps(a, action) && bindings(a.id).includes(combo));
      if (other) return { ok: false, reason: 'conflict', with: other.id };
      overrides.set(id, [combo]);
      save();
      return { ok: true };
    },
    clear(id: string) {
      if (!byId.has(id)) return;
      overrides.set(id, []);
      save();
    },
    reset(id: string) {
      const action = byId.get(id);
      if (!action || !overrides.has(id)) return;
      for (const combo of defaultsOf(action)) {
        for (const other of actions) {
          if (other.id === id || !overlaps(other, action)) continue;
          const held = bindings(other.id);
          if (held.includes(combo)) overrides.set(other.id, held.filter((c) => c !== combo));
        }
      }
      overrides.delete(id);
      save();
    },
    resetAll() {
      overrides = new Map();
      save();
    },
    match(e: KeyEventLike, ctx: { scope: Scope; inInput: boolean }): string | undefined {
      if (e.isComposing || e.keyCode === 229) return undefined;
      const combo = comboFromEvent(e, mac);
      if (!combo) return undefined;
      const scopes: Scope[] = ctx.scope === 'global' ? ['global'] : [ctx.scope, 'global'];
      for (const scope of scopes) {
        const found = actions.find((a) => scopeOf(a) === scope && bindings(a.id).includes(combo));
        if (!found) continue;
        if (ctx.inInput && !firesInInput(found, combo)) return undefined;
        return found.id;
      }
      return undefined;
    },
  };
}

export type Keymap = ReturnType<typeof createKeymap>;

// On a Mac the practice keys use Control, elsewhere the command modifier.
function x(mac: boolean, rest: string) {
  return (mac ? 'Ctrl+' : 'Mod+') + rest;
}

export function actionTable(mac: boolean): Action[] {
  const nav = (id: string, label: MessageKey, key: string): Action => ({ id, group: 'actionGroupNavigation', label, defaults: ['Mod+' + key] });
  const P = 'actionGroupPractice' as const;
  const R = 'actionGroupResult' as const;
  const W = 'actionGroupWatch' as const;
  return [
    nav('nav.today', 'actionGoToday', '1'),
    nav('nav.library', 'actionGoLibrary', '2'),
    nav('nav.tasks', 'actionGoTasks', '3'),
    nav('nav.mistakes', 'actionGoMistakes', '4'),
    nav('nav.words', 'actionGoWords', '6'),
    nav('nav.stats', 'actionGoStats', '5'),
    nav('nav.settings', 'actionGoSettings', ','),
    { id: 'help.shortcuts', group: 'actionGroupHelp', label: 'actionShowShortcuts', defaults: ['?'], allowBare: true },
    { id: 'appearance.open', group: 'actionGroupAppearance', label: 'actionOpenAppearance', defaults: ['T'], allowBare: true },
    { id: 'palette.open', group: 'actionGroupGeneral', label: 'actionOpenPalette', defaults: ['Mod+K'] },
    { id: 'stage.cover', group: W, label: 'actionStageCover', defaults: ['Alt+V'] },
    { id: 'today.start', scope: 'today', group: 'actionGroupToday', label: 'actionTodayStart', defaults: ['Space'], allowBare: true },
    { id: 'library.layout', scope: 'library', group: 'actionGroupLibrary', label: 'actionLibraryLayout', defaults: ['G'], allowBare: true },
    { id: 'practice.replay', scope: 'practice', group: P, label: 'actionPracticeReplay', defaults: [x(mac, 'R')] },
    { id: 'practice.replayTab', scope: 'practice', group: P, label: 'actionPracticeReplayTab', defaults: ['Tab'], allowBare: true, inInput: true },
    { id: 'practice.slower', scope: 'practice', group: P, label: 'actionPracticeSlower', defaults: [x(mac, 'ArrowDown'), 'Alt+ArrowDown'] },
    { id: 'practice.faster', scope: 'practice', group: P, label: 'actionPracticeFaster', defaults: [x(mac, 'ArrowUp'), 'Alt+ArrowUp'] },
    { id: 'practice.hint', scope: 'practice', group: P, label: 'actionPracticeHint', defaults: [x(mac, 'H')] },
    { id: 'practice.reveal', scope: 'practice', group: P, label: 'actionPracticeReveal', defaults: [x(mac, 'Shift+H')] },
    { id: 'practice.submit', scope: 'practice', group: P, label: 'actionPracticeSubmit', defaults: ['Enter'], allowBare: true, inInput: true },
    { id: 'practice.lastWords', scope: 'practice', group: P, label: 'actionPracticeLastWords', defaults: ['Shift+Tab'], allowBare: true, inInput: true },
    { id: 'practice.replayMiss', scope: 'practice', group: P, label: 'actionPracticeReplayMiss', defaults: ['Alt+R'] },
    { id: 'practice.leaveAnswer', scope: 'practice', group: P, label: 'actionPracticeLeaveAnswer', defaults: ['Escape'], allowBare: true, inInput: true },
    { id: 'result.replay', scope: 'result', group: R, label: 'actionResultReplay', defaults: ['R'], allowBare: true, inInput: true },
    { id: 'result.grade1', scope: 'result', group: R, label: 'actionResultGrade1', defaults: ['1'], allowBare: true, inInput: true },
    { id: 'result.grade2', scope: 'result', group: R, label: 'actionResultGrade2', defaults: ['2'], allowBare: true, inInput: true },
    { id: 'result.grade3', scope: 'result', group: R, label: 'actionResultGrade3', defaults: ['3'], allowBare: true, inInput: true },
    { id: 'result.grade4', scope: 'result', group: R, label: 'actionResultGrade4', defaults: ['4'], allowBare: true, inInput: true },
    { id: 'result.continue', scope: 'result', group: R, label: 'actionResultContinue', defaults: ['Enter'], allowBare: true, inInput: true },
    { id: 'watch.toggle', scope: 'watch', group: W, label: 'actionWatchToggle', defaults: ['Space', 'K'], allowBare: true, inInput: true },
    { id: 'watch.prev', scope: 'watch', group: W, label: 'actionWatchPrev', defaults: ['ArrowLeft'], allowBare: true },
    { id: 'watch.next', scope: 'watch', group: W, label: 'actionWatchNext', defaults: ['ArrowRight'], allowBare: true },
    { id: 'watch.repeat', scope: 'watch', group: W, label: 'actionWatchRepeat', defaults: ['R'], allowBare: true, inInput: true },
    { id: 'watch.loop', scope: 'watch', group: W, label: 'actionWatchLoop', defaults: ['L'], allowBare: true, inInput: true },
    { id: 'watch.captions', scope: 'watch', group: W, label: 'actionWatchCaptions', defaults: ['C'], allowBare: true, inInput: true },
    { id: 'watch.slower', scope: 'watch', group: W, label: 'actionWatchSlower', defaults: [x(mac, 'ArrowDown'), 'Alt+ArrowDown'] },
    { id: 'watch.faster', scope: 'watch', group: W, label: 'actionWatchFaster', defaults: [x(mac, 'ArrowUp'), 'Alt+ArrowUp'] },
    { id: 'watch.practice', scope: 'watch', group: W, label: 'actionWatchPractice', defaults: ['P'], allowBare: true, inInput: true },
  ];
}

export const navPaths: Record<string, string> = {
  'nav.today': '/today',
  'nav.library': '/library',
  'nav.tasks': '/tasks',
  'nav.mistakes': '/mistakes',
  'nav.words': '/words',
  'nav.stats': '/stats',
  'nav.settings': '/settings',
};
