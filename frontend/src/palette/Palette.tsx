// The command palette dialog.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import type { Source } from '../api/types';
import { t } from '../i18n/i18n';
import { KeyHint, useKeymap } from '../keys/keyboard';
import { api, commands, paletteOpen, sourceCommand } from '../page';
import { useStore } from '../stores/store';
import type { Command } from './commands';
import { rankItems } from './rank';

function PaletteBody({ onClose, onRun }: { onClose: () => void; onRun: (c: Command) => void }) {
  useStore(commands.version);
  const keymap = useKeymap();
  const [query, setQuery] = useState('');
  const [selected, setSelected] = useState(0);
  const [sources, setSources] = useState<Source[] | null>(null);
  const listRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    api.library.list().then(
      (list) => live && setSources(Array.isArray(list) ? list : []),
      () => live && setSources([]),
    );
    return () => {
      live = false;
    };
  }, []);

  const items = useMemo(() => {
    const all: Command[] = [...commands.list()];
    if (query.trim() !== '' && sources) all.push(...sources.map(sourceCommand));
    return rankItems(query, all, (c) => c.label(), (c) => c.keywords ?? []);
  }, [query, sources]);
  const index = items.length === 0 ? 0 : Math.min(selected, items.length - 1);

  useLayoutEffect(() => {
    listRef.current?.querySelector('[aria-selected="true"]')?.scrollIntoView?.({ block: 'nearest' });
  }, [index, items]);

  const run = (c: Command | undefined) => {
    if (c) onRun(c);
  };

  return (
    <>
      <input
        className="palette-input"
        role="combobox"
        aria-expanded="true"
        aria-controls="palette-list"
        aria-activedescendant={items.length ? `palette-opt-${index}` : undefined}
        aria-label={t('commandsTitle')}
        placeholder={t('commandsPlaceholder')}
        autoFocus
        spellCheck={false}
        autoComplete="off"
        value={query}
        onChange={(e) => {
          setQuery(e.target.value);
          setSelected(0);
        }}
        onKeyDown={(e) => {
          e.stopPropagation();
          const native = e.nativeEvent;
          if (keymap.match(native, { scope: 'global', inInput: true }) === 'palette.open') {
            e.preventDefault();
            onClose();
            return;
          }
          const n = items.length;
          if (e.key === 'ArrowDown' && n) {
            e.preventDefault();
            setSelected((index + 1) % n);
          } else if (e.key === 'ArrowUp' && n) {
            e.preventDefault();
            setSelected((index - 1 + n) % n);
          } else if (e.key === 'PageDown' && n) {
            e.preventDefault();
            setSelected(Math.min(n - 1, index + 8));
          } else if (e.key === 'PageUp' && n) {
            e.preventDefault();
            setSelected(Math.max(0, index - 8));
          } else if (e.key === 'Enter') {
            e.preventDefault();
            if (!native.isComposing) run(items[index]);
          } else if (e.key === 'Escape') {
            e.preventDefault();
            onClose();
          } else if (e.key === 'Tab') {
            e.preventDefault();
          }
        }}
      />
      <div className="palette-list" role="listbox" id="palette-list" ref={listRef} aria-label={t('commandsTitle')}>
        {items.length === 0 ? (
          <p className="palette-empty">{query.trim() !== '' && sources === null ? t('commandsSourcesLoading') : t('commandsEmpty')}</p>
        ) : (
          items.map((c, i) => (
            <div
              key={c.id}
              id={`palette-opt-${i}`}
              className="palette-option"
              role="option"
              aria-selected={i === index}
              onMouseMove={() => i !== index && setSelected(i)}
              onClick={() => run(c)}
            >
              <span>{c.label()}</span>
              {c.action && <KeyHint action={c.action} />}
            </div>
          ))
        )}
      </div>
    </>
  );
}

export function Palette() {
  const open = useStore(paletteOpen);
  const ref = useRef<HTMLDialogElement>(null);
  const back = useRef<HTMLElement | null>(null);
  const chosen = useRef<Command | null>(null);
  useEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (open && !d.open) {
      back.current = document.activeElement as HTMLElement | null;
      d.showModal?.();
    } else if (!open) {
      if (d.open) {
        d.close?.();
        back.current?.focus?.({ preventScroll: true });
        back.current = null;
      }
      // The chosen command runs once the dialog is closed and the focus is back: while the modal
      // dialog stands, the rest of the page is inert, so a panel the command opens could not
      // take the focus, and the focus coming back would leave that panel behind.
      const next = chosen.current;
      chosen.current = null;
      next?.run();
    }
  }, [open]);
  const close = () => paletteOpen.set(false);
  const runChosen = (c: Command) => {
    chosen.current = c;
    close();
  };
  return (
    <dialog
      ref={ref}
      className="palette"
      aria-label={t('commandsTitle')}
      data-key-owner="palette.open"
      onCancel={(e) => {
        e.preventDefault();
        close();
      }}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) close();
      }}
    >
      {open && <PaletteBody onClose={close} onRun={runChosen} />}
    </dialog>
  );
}
