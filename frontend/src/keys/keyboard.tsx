// Turns key presses into actions for the screen in front: the provider, its hooks, key caps
// and the shortcuts dialog.
import { createContext, useContext, useEffect, useMemo, useRef, useSyncExternalStore, type ReactNode } from 'react';
import { t } from '../i18n/i18n';
import { navigate as goTo } from '../routes/routes';
import { createStore, useStore, type Store } from '../stores/store';
import { comboKeys, comboLabel, navPaths, type Keymap, type Scope } from './keymap';

type Handler = (e: KeyboardEvent) => boolean | void;

interface KeyboardContext {
  keymap: Keymap;
  handlers: Map<string, { current: Handler }>;
  scope: Store<Scope>;
}

const Ctx = createContext<KeyboardContext | null>(null);

export function isTextField(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') return true;
  return (el as HTMLElement).isContentEditable === true;
}

const nonText = new Set(['button', 'checkbox', 'radio', 'range', 'color', 'file', 'image', 'reset', 'submit', 'hidden']);

function isTextEntry(el: Element | null): boolean {
  if (!el) return false;
  if (el.tagName === 'INPUT') return !nonText.has(((el as HTMLInputElement).type || 'text').toLowerCase());
  if (el.tagName === 'TEXTAREA') return true;
  return (el as HTMLElement).isContentEditable === true;
}

function isButtonLike(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  if (tag === 'BUTTON' || tag === 'SUMMARY') return true;
  if (tag === 'A' && el.hasAttribute('href')) return true;
  return el.getAttribute('role') === 'button';
}

// The element that owns the keyboard while a modal dialog or a marked overlay is shown.
function overlayOwner(doc: Document): { present: boolean; owner: string | null } {
  const overlays = doc.querySelectorAll('dialog[open], [data-key-overlay]');
  let modal: Element | null = null;
  for (const el of overlays) {
    if (el.hasAttribute('data-key-overlay') || (el as HTMLDialogElement).matches(':modal')) modal = el;
  }
  if (!modal) return { present: false, owner: null };
  return { present: true, owner: modal.getAttribute('data-key-owner') };
}

export interface DispatchOptions {
  navigate?: (path: string) => void;
}

// One key-down event through the key map; exported for the tests.
export function dispatchKey(e: KeyboardEvent, kc: KeyboardContext, opts: DispatchOptions = {}): boolean {
  if (e.defaultPrevented) return false;
  const target = (e.target instanceof Element ? e.target : null) ?? document.activeElement;
  const id = kc.keymap.match(e, { scope: kc.scope.get(), inInput: isTextField(target) });
  if (!id) return false;
  if (!e.ctrlKey && !e.metaKey && !e.altKey) {
    if ((e.key === ' ' || e.key === 'Enter') && isButtonLike(target)) return false;
    if (e.key === 'Tab' && !isTextEntry(target)) return false;
    const doc = target?.ownerDocument ?? document;
    const { present, owner } = overlayOwner(doc);
    if (present && owner !== id) return false;
  }
  const h = kc.handlers.get(id);
  let handled: boolean;
  if (h) {
    handled = h.current(e) !== false;
  } else if (navPaths[id]) {
    (opts.navigate ?? goTo)(navPaths[id]);
    handled = true;
  } else {
    handled = false;
  }
  if (handled) e.preventDefault();
  return handled;
}

export function KeyboardProvider({ keymap, children }: { keymap: Keymap; children: ReactNode }) {
  const value = useMemo<KeyboardContext>(() => ({ keymap, handlers: new Map(), scope: createStore<Scope>('global') }), [keymap]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => void dispatchKey(e, value);
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [value]);
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}

export function useKeyboard(): KeyboardContext {
  const v = useContext(Ctx);
  if (!v) throw new Error('KeyboardProvider is missing');
  return v;
}

export function useAction(id: string, handler: Handler, enabled = true) {
  const kc = useKeyboard();
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => {
    if (!enabled) return;
    const entry = { current: (e: KeyboardEvent) => ref.current(e) };
    kc.handlers.set(id, entry);
    return () => {
      if (kc.handlers.get(id) === entry) kc.handlers.delete(id);
    };
  }, [kc, id, enabled]);
}

export function useScope(scope: Scope) {
  const kc = useKeyboard();
  useEffect(() => {
    kc.scope.set(scope);
    return () => kc.scope.set('global');
  }, [kc, scope]);
}

export function useKeymap(): Keymap {
  const kc = useKeyboard();
  useSyncExternalStore(kc.keymap.version.subscribe, kc.keymap.version.get);
  return kc.keymap;
}

export function leaveAnswerField(focused: Element | null, target: HTMLElement | null): boolean {
  if (!focused || !target || !isTextField(focused) || !focused.closest('.practice-pane')) return false;
  target.focus({ preventScroll: true });
  return true;
}

export function KeyGroup({ combo, mac }: { combo: string; mac: boolean }) {
  return (
    <span className="kbd-group">
      {comboKeys(combo, mac).map((k, i) => (
        <kbd key={i} className="kbd">{k}</kbd>
      ))}
    </span>
  );
}

export function KeyHint({ action, when = true }: { action: string; when?: boolean }) {
  const keymap = useKeymap();
  const first = keymap.bindings(action)[0];
  if (!when || !first) return null;
  return (
    <kbd className="key-hint" aria-hidden="true">
      {comboLabel(first, keymap.mac)}
    </kbd>
  );
}

export function ShortcutsDialog({ open, onClose, onCustomise }: { open: Store<boolean>; onClose: () => void; onCustomise: () => void }) {
  const isOpen = useStore(open);
  const keymap = useKeymap();
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (isOpen && !d.open) d.showModal?.();
    if (!isOpen && d.open) d.close?.();
  }, [isOpen]);
  const groups: { group: string; ids: string[] }[] = [];
  for (const a of keymap.actions()) {
    const g = groups.find((x) => x.group === a.group);
    if (g) g.ids.push(a.id);
    else groups.push({ group: a.group, ids: [a.id] });
  }
  const byId = new Map(keymap.actions().map((a) => [a.id, a]));
  return (
    <dialog
      ref={ref}
      className="dialog"
      data-key-owner="help.shortcuts"
      aria-labelledby="shortcuts-title"
      onCancel={(e) => {
        e.preventDefault();
        onClose();
      }}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      {isOpen && (
        <div className="dialog-body">
          <h2 id="shortcuts-title">{t('shortcutsTitle')}</h2>
          <div className="shortcuts-list">
            {groups.map((g) => (
              <section key={g.group} className="shortcuts-group">
                <h3>{t(g.group as never)}</h3>
                <dl>
                  {g.ids.map((id) => {
                    const b = keymap.bindings(id);
                    return (
                      <div key={id} className="shortcuts-row">
                        <dt>{t(byId.get(id)!.label)}</dt>
                        <dd>
                          {b.length === 0 ? t('settingsKeyUnset') : b.map((c) => <KeyGroup key={c} combo={c} mac={keymap.mac} />)}
                        </dd>
                      </div>
                    );
                  })}
                </dl>
              </section>
            ))}
          </div>
          <div className="dialog-actions">
            <button type="button" className="btn btn-quiet" onClick={onCustomise}>{t('shortcutsCustomise')}</button>
            <button type="button" className="btn" onClick={onClose}>{t('shortcutsClose')}</button>
          </div>
        </div>
      )}
    </dialog>
  );
}
