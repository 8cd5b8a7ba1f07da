// The building blocks the screens share.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { t } from '../i18n/i18n';
import { Icon } from './Icon';

// The content card keeps its scroll position from one screen to the next, and the heading takes
// the focus without the browser's scrolling (which would move the whole frame): so the card is
// brought to the heading here. A heading in the card's first screenful shows with the card at its
// top; one further down comes to the top of the view.
function revealHeading(heading: HTMLElement) {
  const card = heading.closest<HTMLElement>('.content');
  if (!card) return;
  const h = heading.getBoundingClientRect();
  const c = card.getBoundingClientRect();
  if (h.top >= c.top && h.bottom <= c.bottom) return;
  const offset = h.top - c.top + card.scrollTop;
  card.scrollTop = offset + h.height <= card.clientHeight ? 0 : offset;
}

// The address whose heading took the focus last.
let headingOf: string | null = null;

function useScreenTitle(title: string, ref: React.RefObject<HTMLHeadingElement | null>) {
  useLayoutEffect(() => {
    document.title = `${title} · ${t('appName')}`;
    const heading = ref.current;
    if (!heading) return;
    // A screen that changes its heading in place (Today once its first source is in) leaves the
    // focus where the user is working; a new screen, or a focus lost with what held it, goes to
    // the heading.
    const here = window.location.hash;
    const at = document.activeElement;
    const lost = !at || at === document.body || !at.isConnected;
    if (headingOf === here && !lost) return;
    headingOf = here;
    heading.focus({ preventScroll: true });
    revealHeading(heading);
  }, [title, ref]);
}

export function PageHeader({ title, children }: { title: string; children?: ReactNode }) {
  const ref = useRef<HTMLHeadingElement>(null);
  useScreenTitle(title, ref);
  return (
    <header className="page-header">
      <h1 ref={ref} tabIndex={-1}>{title}</h1>
      {children !== undefined && <div className="page-actions">{children}</div>}
    </header>
  );
}

export function ScreenTitle({ children, title, hidden, className = 'today-title' }: { children: ReactNode; title: string; hidden?: boolean; className?: string }) {
  const ref = useRef<HTMLHeadingElement>(null);
  useScreenTitle(title, ref);
  return <h1 ref={ref} tabIndex={-1} className={hidden ? 'visually-hidden' : className}>{children}</h1>;
}

const illustrations: Record<string, { heights: number[]; hi: number; amber?: number }> = {
  today: { heights: [14, 26, 40, 56, 40, 62, 36, 22, 12], hi: 5, amber: 3 },
  library: { heights: [30, 52, 38, 60, 44, 34, 54, 26, 16], hi: 3, amber: 6 },
  import: { heights: [10, 18, 28, 40, 54, 40, 28, 18, 10], hi: 4 },
  mistakes: { heights: [22, 36, 58, 30, 46, 24, 50, 34, 18], hi: 2, amber: 6 },
};

function Illustration({ kind }: { kind: string }) {
  const ill = illustrations[kind];
  return (
    <svg className="empty-ill" width="168" height="76" viewBox="0 0 168 76" aria-hidden="true" focusable="false">
      {ill.heights.map((h, i) => {
        const cls = i === ill.hi ? 'ill-bar-hi' : i === ill.amber ? 'ill-bar-amber' : Math.abs(i - ill.hi) === 1 ? 'ill-bar-mid' : 'ill-bar';
        return <rect key={i} className={cls} x={8 + 17.5 * i} y={38 - h / 2} width={9} height={h} rx={4.5} />;
      })}
    </svg>
  );
}

export function EmptyState({ icon, title, body, children }: { icon: string; title: string; body?: string; children?: ReactNode }) {
  return (
    <section className="empty">
      {illustrations[icon] ? <Illustration kind={icon} /> : <div className="empty-icon"><Icon name={icon} size={22} /></div>}
      <h2>{title}</h2>
      {body && <p>{body}</p>}
      {children}
    </section>
  );
}

// Whether the focus fell to the page: the control that had it went with its row or view, or was
// disabled while its action ran (the browser moves the focus off it to the page only when it next
// draws, so a disabled control that still holds it counts as fallen), or a click on a disabled
// control (a double click's second) put it on the screen around it. With `near`, a focus on any
// element holding `near` is such a fall.
export function focusLost(near?: Element | null): boolean {
  const active = document.activeElement;
  return !active || active === document.body || (active as HTMLButtonElement).disabled === true
    || (!!near && active !== near && active.contains(near));
}

// The first control in `scope` matching `selector` that can be pressed.
export function pressable(scope: ParentNode | null | undefined, selector = 'button, a[href], input, select, textarea'): HTMLElement | null {
  for (const el of scope?.querySelectorAll<HTMLElement>(selector) ?? []) {
    if (!(el as HTMLButtonElement).disabled && !el.closest('[hidden], [inert]')) return el;
  }
  return null;
}

// For an action whose button is disabled while it runs or goes once it is done: `refocus(find)`,
// called when the action is over, gives the focus to what `find` picks once the screen is drawn
// again, unless the user put the focus somewhere meanwhile. An action whose outcome comes later
// (a cancel that lands with the next event) passes `done`: until it says the outcome came, each
// drawing that lost the focus gives it to `find`'s pick again.
export function useRefocus() {
  const want = useRef<{ find: () => HTMLElement | null | undefined; done: () => boolean } | null>(null);
  const [, setAsked] = useState(0);
  useEffect(() => {
    const w = want.current;
    if (!w) return;
    const target = w.find();
    if (target && focusLost(target)) target.focus();
    else if (!focusLost() && document.activeElement !== target) want.current = null;
    if (w.done()) want.current = null;
  });
  return useCallback((find: () => HTMLElement | null | undefined, done: () => boolean = () => true) => {
    want.current = { find, done };
    setAsked((n) => n + 1);
  }, []);
}

export function returnFocus(element: Element | null, target?: HTMLElement | null) {
  if (!element || document.activeElement !== element) return;
  (target ?? document.getElementById('main'))?.focus({ preventScroll: true });
}

export function ErrorPanel({ message, onRetry }: { message: string; onRetry?: () => void }) {
  return (
    <section className="empty" role="alert">
      <div className="empty-icon empty-icon-danger"><Icon name="alert" size={22} /></div>
      <p>{message}</p>
      {onRetry && (
        <button
          type="button"
          className="btn btn-quiet"
          onClick={(e) => {
            returnFocus(e.currentTarget);
            onRetry();
          }}
        >
          {t('shellRetry')}
        </button>
      )}
    </section>
  );
}

export interface ConfirmDialogProps {
  open: boolean;
  title: string;
  body: string;
  // A warning shown under the body, when not empty, and a link or button after it.
  note?: string;
  noteAction?: ReactNode;
  confirmLabel: string;
  // The confirming button only, for a request known to fail; Cancel stays.
  confirmDisabled?: boolean;
  danger?: boolean;
  busy?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}

let dialogIds = 0;

export function ConfirmDialog({ open, title, body, note, noteAction, confirmLabel, confirmDisabled = false, danger = true, busy = false, onConfirm, onCancel }: ConfirmDialogProps) {
  const ref = useRef<HTMLDialogElement>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const opener = useRef<HTMLElement | null>(null);
  const [id] = useState(() => `confirm-${++dialogIds}`);
  useEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (open && !d.open) {
      const active = document.activeElement;
      opener.current = active instanceof HTMLElement && active !== document.body ? active : null;
      d.showModal?.();
      cancelRef.current?.focus();
    }
    if (!open && d.open) {
      d.close?.();
      // Closing hands the focus back to the control that opened the dialog; the owner may have
      // put it elsewhere already (the row that replaced a deleted one).
      const back = opener.current;
      opener.current = null;
      const active = document.activeElement;
      const lost = !active || active === document.body || d.contains(active);
      if (lost && back?.isConnected && !(back as HTMLButtonElement).disabled) back.focus();
    }
  }, [open]);
  return (
    <dialog
      ref={ref}
      className="dialog dialog-narrow"
      aria-labelledby={`${id}-t`}
      aria-describedby={note ? `${id}-b ${id}-n` : `${id}-b`}
      onCancel={(e) => {
        e.preventDefault();
        if (!busy) onCancel();
      }}
    >
      <h2 id={`${id}-t`}>{title}</h2>
      <p id={`${id}-b`} className="muted">{body}</p>
      {note && <p id={`${id}-n`} className="dialog-note" role="note">{note}{noteAction && <> {noteAction}</>}</p>}
      <div className="dialog-actions">
        <button ref={cancelRef} type="button" className="btn btn-quiet" disabled={busy} onClick={onCancel}>{t('commonCancel')}</button>
        <button type="button" className={danger ? 'btn btn-danger' : 'btn'} disabled={busy || confirmDisabled} onClick={onConfirm}>{confirmLabel}</button>
      </div>
    </dialog>
  );
}

export interface MenuItem {
  label: string;
  onSelect: () => void;
  danger?: boolean;
}

// `items` may be asked for only once the menu opens, and `bare` leaves out the button's icon: a
// list of a thousand menus builds only their buttons. `placed`: the button and its pop-up go
// straight into the owner's element, which places them (the button has `placed` as its class),
// with no wrapper of their own.
export function OverflowMenu({ label, items, placed, bare = false }: { label: string; items: MenuItem[] | (() => MenuItem[]); placed?: string; bare?: boolean }) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const buttons = () => [...(list.current?.querySelectorAll<HTMLButtonElement>('.menu-item') ?? [])];
  useEffect(() => {
    if (!open) return;
    buttons()[0]?.focus();
    const outside = (e: MouseEvent) => {
      const n = e.target as Node;
      if (!button.current?.contains(n) && !list.current?.contains(n)) setOpen(false);
    };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, [open]);
  const menu = (
    <>
      <button
        ref={button}
        type="button"
        className={placed ? `icon-btn ${placed}` : 'icon-btn'}
        title={label}
        aria-label={label}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={(e) => {
          e.preventDefault();
          e.stopPropagation();
          setOpen((o) => !o);
        }}
      >
        {!bare && <Icon name="more" />}
      </button>
      {open && (
        <div
          ref={list}
          className="menu-list"
          role="menu"
          aria-label={label}
          onKeyDown={(e) => {
            const all = buttons();
            const at = all.indexOf(document.activeElement as HTMLButtonElement);
            if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
              e.preventDefault();
              const step = e.key === 'ArrowDown' ? 1 : -1;
              all[(at + step + all.length) % all.length]?.focus();
            } else if (e.key === 'Escape') {
              e.preventDefault();
              setOpen(false);
              button.current?.focus();
            } else if (e.key === 'Tab') {
              setOpen(false);
            }
          }}
        >
          {(typeof items === 'function' ? items() : items).map((item, i) => (
            <button
              key={i}
              type="button"
              role="menuitem"
              className={item.danger ? 'menu-item menu-item-danger' : 'menu-item'}
              onClick={(e) => {
                e.preventDefault();
                e.stopPropagation();
                // The item goes with the menu: the menu's button holds the focus from here on,
                // and whatever the item opens hands it back there.
                button.current?.focus();
                setOpen(false);
                item.onSelect();
              }}
            >
              {item.label}
            </button>
          ))}
        </div>
      )}
    </>
  );
  return placed ? menu : <span className="menu">{menu}</span>;
}

export function Badge({ tone, hue, children }: { tone: string; hue?: number; children: ReactNode }) {
  return (
    <span className={`badge badge-${tone}`} style={hue === undefined ? undefined : ({ '--hue': hue } as React.CSSProperties)}>
      {children}
    </span>
  );
}
