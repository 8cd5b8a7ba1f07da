// The Library draws a card's picture only once the card is near the view; every card keeps its
// link, title and menu. jsdom lays nothing out: cards are placed here four to a row, 200 px a
// row, in a page of 768 px, and the observer is a fake the test answers for.
import { afterEach, beforeEach, describe, expect, onTestFinished, test, vi } from 'vitest';
import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import type { Source } from '../api/types';
import { layoutKey } from '../stores/sources';
import { FakeBridge, memoryStorage } from '../test/fakeBridge';
import { LibraryScreen } from './LibraryScreen';
import { renderView } from './testing';

class FakeObserver {
  static all: FakeObserver[] = [];
  watched = new Set<Element>();
  constructor(private readonly wake: IntersectionObserverCallback, readonly options?: IntersectionObserverInit) {
    FakeObserver.all.push(this);
  }
  observe(el: Element) { this.watched.add(el); }
  unobserve(el: Element) { this.watched.delete(el); }
  disconnect() { this.watched.clear(); }
  takeRecords() { return []; }
  // The view comes near (or leaves) these elements.
  tell(els: Element[], isIntersecting: boolean) {
    const mine = els.filter((el) => this.watched.has(el));
    if (mine.length) this.wake(mine.map((target) => ({ target, isIntersecting }) as IntersectionObserverEntry), this as unknown as IntersectionObserver);
  }
  static watching() { return FakeObserver.all.reduce((n, o) => n + o.watched.size, 0); }
}

const row = 200;
function placed(this: Element): DOMRect {
  const at = this.parentElement ? [...this.parentElement.children].indexOf(this) : 0;
  const top = Math.floor(at / 4) * row;
  return { top, bottom: top + row - 20, left: 0, right: 0, width: 0, height: row - 20, x: 0, y: top, toJSON() {} } as DOMRect;
}
beforeEach(() => {
  FakeObserver.all = [];
  vi.stubGlobal('IntersectionObserver', FakeObserver);
  vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(placed);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

const sources = (n: number): Source[] => Array.from({ length: n }, (_, i) => ({
  id: `s${i}`, title: `Talk number ${i}`, status: 'ready', segmentCount: 10, learnedCount: 2, durationMs: 90_000, hasVideo: i % 2 === 1,
}));

async function show(layout: 'thumbs' | 'tapes', list: Source[]) {
  const storage = memoryStorage();
  storage.setItem(layoutKey, layout);
  const bridge = new FakeBridge().reply('Library.List', { result: list }).reply('Import.Jobs', { result: [] })
    .fail('Toolchain.Status', 'internal: x').fail('ASR.Models', 'internal: x').fail('Settings.Get', 'internal: x');
  const view = renderView(<LibraryScreen />, bridge, storage);
  await act(async () => {});
  const items = () => [...view.container.querySelectorAll<HTMLElement>(layout === 'thumbs' ? '.source-card' : '.shelf-tape')];
  // A card is drawn whole when it has its cover (thumbs) or its cassette's reels (tapes).
  const drawn = () => items().map((el) => el.querySelector(layout === 'thumbs' ? '.source-card-cover' : '.reel') !== null);
  return { ...view, bridge, items, drawn };
}

const cases = [
  { layout: 'thumbs' as const, label: (s: Source) => s.title },
  { layout: 'tapes' as const, label: (s: Source) => s.title.slice(0, 20) },
];

describe.each(cases)('$layout: cards far from the view', ({ layout, label }) => {
  test('the first view is drawn whole before any answer of the observer; the rest keep link, words and menu in order', async () => {
    const list = sources(60);
    const { container, drawn } = await show(layout, list);
    // Within a view's height of the 768 px page: rows 0 to 7.
    expect(drawn()).toEqual(list.map((_, i) => i < 32));
    // Tab meets every card's link and menu, in the list's order.
    const focusable = [...container.querySelectorAll<HTMLElement>('.source-grid a, .source-grid button, .shelf a, .shelf button')];
    expect(focusable.map((el) => el.getAttribute('aria-label')!.split(',')[0])).toEqual(
      list.flatMap((s) => [s.title, `Actions for ${s.title}`]));
    // The browser's find bar finds a far card by the words it shows when drawn.
    const far = list[55];
    const words = layout === 'thumbs'
      ? container.querySelectorAll('.source-card')[55].querySelector('.source-card-title')!.textContent
      : container.querySelectorAll('.shelf-tape')[55].querySelector('.cs-title')!.textContent;
    expect(words).toBe(label(far));
    // A far card takes a drawn one's place: the same cassette frame, so nothing moves once drawn.
    if (layout === 'tapes') expect(container.querySelectorAll('.shelf-tape')[55].querySelector('svg')!.getAttribute('viewBox')).toBe('0 0 360 230');
  });

  test('a card the view comes near is drawn, and stays drawn when the view leaves and when the list is read again', async () => {
    const list = sources(60);
    const { items, drawn, bridge } = await show(layout, list);
    const observer = FakeObserver.all.at(-1)!;
    expect(observer.watched.size).toBe(28);
    act(() => observer.tell(items().slice(40, 44), true));
    expect(drawn().filter(Boolean)).toHaveLength(36);
    expect(drawn().slice(40, 44)).toEqual([true, true, true, true]);
    // Let go once drawn; the view leaving says nothing to them any more.
    expect(observer.watched.size).toBe(24);
    act(() => observer.tell(items().slice(40, 44), false));
    bridge.reply('Library.List', { result: [...list].reverse() });
    await act(async () => bridge.emit('ImportProgress', { id: 'j', state: 'failed' }));
    expect(items()[0].textContent).toContain('Talk number 59');
    // The same cards, reversed: the ones drawn before stay drawn wherever they now stand.
    const now = drawn();
    expect(now.filter(Boolean)).toHaveLength(36);
    expect([now[19], now[16]]).toEqual([true, true]);
  });

  test("a far card is its link and its menu's button alone; the menu opens with its items, hands the focus back from its dialog, and keeps it when the card is drawn", async () => {
    const list = sources(60);
    const { items, drawn } = await show(layout, list);
    const far = items()[51];
    const button = within(far).getByRole('button', { name: `Actions for ${list[51].title}` });
    // Nothing a far card never shows is built: no icon in its menu's button, and a grid card no
    // picture, no title box and no wrapper around its menu's button.
    expect(button.querySelector('svg')).toBeNull();
    if (layout === 'thumbs') expect([...far.querySelectorAll('*')].map((el) => el.tagName)).toEqual(['A', 'BUTTON']);
    // jsdom has no modal dialogs: opening and closing set the attribute, as a browser does.
    const proto = HTMLDialogElement.prototype as { showModal?: () => void; close?: () => void };
    const had = { showModal: proto.showModal, close: proto.close };
    proto.showModal ??= function (this: HTMLDialogElement) { this.setAttribute('open', ''); };
    proto.close ??= function (this: HTMLDialogElement) { this.removeAttribute('open'); };
    onTestFinished(() => void Object.assign(proto, had));
    button.focus();
    fireEvent.click(button);
    // Source 51 has a video (odd numbers do): both of its items.
    expect(screen.getAllByRole('menuitem').map((el) => el.textContent)).toEqual(['Remove video', 'Delete']);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Delete' }));
    const dialog = document.querySelector('dialog')!;
    expect(dialog.textContent).toContain(list[51].title);
    expect(dialog.open).toBe(true);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel', hidden: true }));
    expect(dialog.open).toBe(false);
    expect(document.activeElement).toBe(button);
    // The view comes near it: drawn whole, the same button, still focused, now with its icon.
    act(() => FakeObserver.all.at(-1)!.tell([far], true));
    expect(drawn()[51]).toBe(true);
    expect(within(items()[51]).getByRole('button', { name: `Actions for ${list[51].title}` })).toBe(button);
    expect(document.activeElement).toBe(button);
    expect(button.querySelector('svg')).not.toBeNull();
  });

  test("the far cards' size comes from the layout that places them: the first card is drawn before any card reads where it stands, and the size is set after the last read", async () => {
    const reads: { drawnFirst: boolean; sized: boolean }[] = [];
    vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (this: Element) {
      const list = this.closest('.source-grid, .shelf');
      if (list) {
        const first = list.firstElementChild!;
        reads.push({ drawnFirst: first.querySelector(layout === 'thumbs' ? '.source-card-cover' : '.reel') !== null, sized: (list as HTMLElement).style.getPropertyValue('--far-height') !== '' });
      }
      return placed.call(this);
    });
    const { items } = await show(layout, sources(60));
    expect(reads.length).toBeGreaterThan(0);
    expect(reads.every((r) => r.drawnFirst && !r.sized)).toBe(true);
    expect(items()[0].parentElement!.style.getPropertyValue('--far-height')).toBe('180px');
  });

  test('cards that leave the screen are no longer watched', async () => {
    const { unmount } = await show(layout, sources(60));
    expect(FakeObserver.watching()).toBe(28);
    unmount();
    expect(FakeObserver.watching()).toBe(0);
  });
});

test('a browser without IntersectionObserver draws every card', async () => {
  vi.stubGlobal('IntersectionObserver', undefined);
  const { drawn } = await show('thumbs', sources(60));
  expect(drawn().every(Boolean)).toBe(true);
  expect(screen.getByText('Talk number 59')).toBeTruthy();
});
