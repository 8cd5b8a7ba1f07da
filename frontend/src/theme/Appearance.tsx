// The appearance popover and the theme picker it shares with the settings.
import { useEffect, useRef, useState } from 'react';
import { t } from '../i18n/i18n';
import { KeyGroup } from '../keys/keyboard';
import { appearanceOpen, themes } from '../page';
import { useStore } from '../stores/store';
import { modeLabel, modes, paletteName, paletteNote, palettes, type Palette } from './theme';

const heat = [0, 1, 3, 2, 0, 4, 3, 4, 2, 4];
const wave = [10, 18, 28, 16, 24, 12, 20, 8, 14];

function Miniature({ palette, scheme }: { palette: Palette; scheme: string }) {
  return (
    <span className="mini" data-palette={palette} data-theme={scheme} aria-hidden="true">
      <span className="mini-rail"><i /><i /><i /></span>
      <span className="mini-surface">
        <span className="mini-title">{t('appearanceMiniToday')}</span>
        <span className="mini-slots">{[0, 1, 2, 3, 4].map((i) => <i key={i} className={i < 3 ? 'ok' : ''} />)}</span>
        <span className="mini-heat">{heat.map((l, i) => <i key={i} data-level={l} />)}</span>
      </span>
      <span className="mini-stage">
        <span className="mini-wave">{wave.map((h, i) => <i key={i} className={i === 5 ? 'lit' : ''} style={{ height: h }} />)}</span>
        <span className="mini-start">{t('appearanceMiniStart')}</span>
      </span>
    </span>
  );
}

export function ThemePicker({ autoFocus }: { autoFocus?: boolean }) {
  const theme = useStore(themes.store);
  const scheme = useStore(themes.scheme);
  const grid = useRef<HTMLDivElement>(null);
  useEffect(() => () => themes.preview(null), []);
  useEffect(() => {
    if (autoFocus) grid.current?.querySelector<HTMLElement>('[aria-pressed="true"]')?.focus({ preventScroll: true });
  }, [autoFocus]);
  const cards = () => [...(grid.current?.querySelectorAll<HTMLButtonElement>('.theme-card') ?? [])];
  return (
    <div className="theme-picker">
      <div role="radiogroup" aria-label={t('appearanceMode')} className="mode-group">
        {modes.map((m) => (
          <label key={m} className="mode-option">
            <input type="radio" name="theme-mode" checked={theme.mode === m} onChange={() => themes.set({ mode: m })} />
            {t(modeLabel[m])}
          </label>
        ))}
      </div>
      <div
        ref={grid}
        className="theme-grid"
        role="group"
        aria-label={t('appearanceThemes')}
        onMouseLeave={() => themes.preview(null)}
        onBlur={(e) => {
          if (!e.currentTarget.contains(e.relatedTarget as Node | null)) themes.preview(null);
        }}
        onKeyDown={(e) => {
          const all = cards();
          const at = all.indexOf(document.activeElement as HTMLButtonElement);
          if (at < 0) return;
          const cols = getComputedStyle(grid.current!).gridTemplateColumns.split(' ').filter(Boolean).length || 3;
          let next = at;
          if (e.key === 'ArrowRight') next = at + 1;
          else if (e.key === 'ArrowLeft') next = at - 1;
          else if (e.key === 'ArrowDown') next = at + cols;
          else if (e.key === 'ArrowUp') next = at - cols;
          else if (e.key === 'Home') next = 0;
          else if (e.key === 'End') next = all.length - 1;
          else return;
          e.preventDefault();
          if (next < 0) next = at;
          all[Math.min(next, all.length - 1)].focus();
        }}
      >
        {palettes.map((p) => (
          <button
            key={p}
            type="button"
            className="theme-card"
            aria-pressed={theme.palette === p}
            onMouseEnter={() => themes.preview(p)}
            onFocus={() => themes.preview(p)}
            onClick={() => themes.set({ palette: p })}
          >
            <Miniature palette={p} scheme={scheme} />
            <span className="theme-name">{t(paletteName(p))}</span>
            <span className="theme-note">{t(paletteNote(p))}</span>
          </button>
        ))}
      </div>
      <p className="muted theme-hint">{t('appearanceHint')}</p>
    </div>
  );
}

export function AppearancePopover() {
  const open = useStore(appearanceOpen);
  const [back, setBack] = useState<HTMLElement | null>(null);
  const ref = useRef<HTMLDivElement>(null);
  // Remembered as the flag is set, before the picker moves focus onto a card.
  useEffect(
    () =>
      appearanceOpen.subscribe(() => {
        if (appearanceOpen.get()) setBack(document.activeElement as HTMLElement | null);
      }),
    [],
  );
  useEffect(() => {
    if (!open) return;
    const outside = (e: PointerEvent) => {
      const n = e.target as Element;
      if (ref.current?.contains(n) || n.closest?.('[data-appearance-trigger]')) return;
      appearanceOpen.set(false);
    };
    document.addEventListener('pointerdown', outside);
    return () => document.removeEventListener('pointerdown', outside);
  }, [open]);
  useEffect(() => {
    if (open || !back) return;
    themes.preview(null);
    const a = document.activeElement;
    if (!a || a === document.body) back.focus({ preventScroll: true });
    setBack(null);
  }, [open, back]);
  if (!open) return null;
  return (
    <div
      ref={ref}
      className="appearance"
      role="dialog"
      aria-labelledby="appearance-title"
      data-key-overlay=""
      data-key-owner="appearance.open"
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          appearanceOpen.set(false);
        }
      }}
    >
      <div className="appearance-head">
        <h2 id="appearance-title">{t('settingsAppearanceTitle')}</h2>
        <span className="muted">{t('appearanceSaved')}</span>
        <KeyGroup combo="Escape" mac={false} />
      </div>
      <ThemePicker autoFocus />
    </div>
  );
}
