// The palette dialog and the theme picker's keys, outside a host (the source list fails, which
// leaves the registered commands only).
import { afterEach, expect, test } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { KeyboardProvider } from '../keys/keyboard';
import { keymap, paletteOpen, themes } from '../page';
import { ThemePicker } from '../theme/Appearance';
import { ConfirmDialog } from '../widgets/widgets';
import { Palette } from './Palette';

afterEach(() => {
  cleanup();
  paletteOpen.set(false);
});

async function openPalette() {
  render(<KeyboardProvider keymap={keymap}><Palette /></KeyboardProvider>);
  await act(async () => paletteOpen.set(true));
  return screen.getByRole('combobox', { hidden: true }) as HTMLInputElement;
}

const selected = () => screen.getAllByRole('option', { hidden: true }).find((o) => o.getAttribute('aria-selected') === 'true')?.textContent;

test('arrows wrap, page keys stop at the ends, typing returns to the first row', async () => {
  const input = await openPalette();
  fireEvent.change(input, { target: { value: 'open t' } });
  await act(async () => {});
  const labels = screen.getAllByRole('option', { hidden: true }).map((o) => o.textContent);
  expect(labels.length).toBeGreaterThan(2);
  fireEvent.keyDown(input, { key: 'ArrowUp' });
  expect(selected()).toBe(labels[labels.length - 1]);
  fireEvent.keyDown(input, { key: 'ArrowDown' });
  expect(selected()).toBe(labels[0]);
  fireEvent.keyDown(input, { key: 'PageDown' });
  expect(selected()).toBe(labels[Math.min(8, labels.length - 1)]);
  fireEvent.keyDown(input, { key: 'PageUp' });
  fireEvent.keyDown(input, { key: 'PageUp' });
  expect(selected()).toBe(labels[0]);
  fireEvent.change(input, { target: { value: 'zzzzqq' } });
  await act(async () => {});
  expect(screen.getByText('No matching commands')).toBeTruthy();
});

test('Ctrl+K in the input closes it; Enter runs the selected command after closing', async () => {
  const input = await openPalette();
  fireEvent.keyDown(input, { key: 'k', code: 'KeyK', ctrlKey: true });
  expect(paletteOpen.get()).toBe(false);
  await act(async () => paletteOpen.set(true));
  const again = screen.getByRole('combobox', { hidden: true });
  fireEvent.change(again, { target: { value: 'theme forest' } });
  await act(async () => {});
  expect(selected()).toBe('Theme: Forest');
  fireEvent.keyDown(again, { key: 'Enter' });
  expect(paletteOpen.get()).toBe(false);
  expect(themes.store.get().palette).toBe('forest');
});

test('theme grid: down by the column count, a move past the end lands on the last card, up from the top stays', () => {
  render(<ThemePicker />);
  const cards = screen.getAllByRole('button').filter((b) => b.classList.contains('theme-card'));
  const grid = cards[0].parentElement!;
  grid.style.gridTemplateColumns = '1fr 1fr 1fr';
  cards[1].focus();
  fireEvent.keyDown(cards[1], { key: 'ArrowDown' });
  expect(document.activeElement).toBe(cards[4]);
  fireEvent.keyDown(cards[4], { key: 'ArrowDown' });
  expect(document.activeElement).toBe(cards[5]);
  cards[1].focus();
  fireEvent.keyDown(cards[1], { key: 'ArrowUp' });
  expect(document.activeElement).toBe(cards[1]);
  expect(themes.previewing.get()).toBe('forest');
});

test('a busy confirmation holds back Escape; an idle one cancels', () => {
  let cancelled = 0;
  const props = { open: true, title: 'Delete?', body: 'Gone for good.', confirmLabel: 'Delete', onConfirm: () => {}, onCancel: () => cancelled++ };
  const { rerender, container } = render(<ConfirmDialog {...props} busy />);
  const dialog = container.querySelector('dialog')!;
  fireEvent(dialog, new Event('cancel', { cancelable: true }));
  expect(cancelled).toBe(0);
  rerender(<ConfirmDialog {...props} />);
  const e = new Event('cancel', { cancelable: true });
  fireEvent(dialog, e);
  expect(e.defaultPrevented).toBe(true);
  expect(cancelled).toBe(1);
});
