// The Today screen against a scripted bridge: what happens to the day when an import finishes
// while it is open.
import { afterEach, describe, expect, test, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';

// The page's modules take the bridge when they load: it stands for the fake made below.
const fake = vi.hoisted(() => ({ bridge: undefined as unknown as import('../test/fakeBridge').FakeBridge }));
vi.mock('../bridge/bridge', async (original) => {
  const real = await original<typeof import('../bridge/bridge')>();
  const standIn = new Proxy({}, {
    get: (_, key) => {
      const v = (fake.bridge as unknown as Record<string | symbol, unknown>)[key];
      return typeof v === 'function' ? v.bind(fake.bridge) : v;
    },
  });
  return { ...real, bridge: standIn };
});

const { FakeBridge } = await import('../test/fakeBridge');
fake.bridge = new FakeBridge();
const { KeyboardProvider } = await import('../keys/keyboard');
const { keymap, toasts } = await import('../page');
const { TodayScreen } = await import('./Today');

afterEach(() => {
  cleanup();
  toasts.clear();
  fake.bridge.calls = [];
});

const settle = () => act(async () => { for (let i = 0; i < 10; i++) await Promise.resolve(); });

function script(full: number, budgetMs: number | null) {
  const b = fake.bridge;
  b.reply('Library.List', { result: [{ id: 's1', title: 'Talk', status: 'ready', segmentCount: 9, learnedCount: 0 }] });
  b.reply('Settings.Get', { result: { dayStartHour: 4, newLimit: 10 } });
  b.fail('Stats.Overview', 'internal: not here');
  b.reply('Today.Plan', { result: { id: 'p1', day: '2026-12-16', plannedReview: 0, plannedNew: 3, estimatedMs: full,
    fullEstimatedMs: full, budgetMs, cutReview: 0, cutNew: 0, extraNew: 0 } });
  b.reply('Today.Next', { result: { segmentId: 'g1', kind: 'new', done: false } });
  b.reply('Today.Summary', { result: { completed: 0, todayDue: 0, newWaiting: 0 } });
  b.reply('Today.Items', { result: [] });
  b.reply('Today.PlanWith', (opts: unknown) => ({ id: 'p1', day: '2026-12-16', plannedReview: 0, plannedNew: 3, estimatedMs: full,
    fullEstimatedMs: full, budgetMs: (opts as { budgetMs: number }).budgetMs, cutReview: 0, cutNew: 0, extraNew: 0 }));
}

function mount() {
  return render(<KeyboardProvider keymap={keymap}><TodayScreen /></KeyboardProvider>);
}

describe('an import that finishes while Today is open', () => {
  // The program shapes the day again to the time chosen; the screen asks for the day once more
  // and shows it, without a choice of time of its own on top.
  test('the day is asked for again and shown as the program shaped it', async () => {
    script(45_000, 45_000 + 480_000);
    const view = mount();
    await settle();
    expect(fake.bridge.callsOf('Today.Plan')).toHaveLength(1);
    script(90_000, 90_000 + 480_000);
    await act(async () => fake.bridge.emit('ImportProgress', { id: 'j1', state: 'done', sourceId: 's2' }));
    await settle();
    await settle();
    expect(fake.bridge.callsOf('Today.Plan')).toHaveLength(2);
    expect(fake.bridge.callsOf('Today.PlanWith')).toHaveLength(0);
    expect(view.container.querySelector('.today-hl')?.textContent).toContain('Two minutes');
  });

  // A library change reshapes the same plan (an import on a day nothing was answered in): the
  // plan keeps its id, and its list must follow it, or the lede and the tape go on telling the
  // list of before.
  test('a plan reshaped under the same id brings its list again', async () => {
    script(45_000, null);
    fake.bridge.reply('Today.Plan', { result: { id: 'p1', day: '2026-12-16', plannedReview: 0, plannedNew: 0, estimatedMs: 0,
      fullEstimatedMs: 0, budgetMs: null, cutReview: 0, cutNew: 0, extraNew: 0 } });
    const view = mount();
    await settle();
    expect(fake.bridge.callsOf('Today.Items')).toHaveLength(1);
    const items = Array.from({ length: 3 }, (_, i) => ({ segmentId: `g${i}`, sourceId: 's2', sourceTitle: 'Sea', index: i,
      kind: 'new', durationMs: 15_000, done: false, state: 'planned' }));
    script(45_000, null);
    fake.bridge.reply('Today.Items', { result: items });
    await act(async () => fake.bridge.emit('ImportProgress', { id: 'j1', state: 'done', sourceId: 's2' }));
    await settle();
    await settle();
    expect(fake.bridge.callsOf('Today.Items')).toHaveLength(2);
    expect(view.container.querySelector('.today-lede')?.textContent).toBe('3 new sentences to learn, from 1 source.');
  });

  // The date on the screen is the program's learning day, whatever the page's own clock and zone
  // say: the plan names it.
  test('the date line and the cassette read the program\'s day', async () => {
    script(45_000, null);
    fake.bridge.reply('Today.Plan', { result: { id: 'p1', day: '2030-01-04', plannedReview: 0, plannedNew: 3, estimatedMs: 45_000,
      fullEstimatedMs: 45_000, budgetMs: null, cutReview: 0, cutNew: 0, extraNew: 0 } });
    const view = mount();
    await settle();
    expect(view.container.querySelector('.today-date')?.textContent).toMatch(/^FRIDAY 4 JANUARY/);
    expect(view.container.textContent).toContain('Today · 4 Jan');
  });

  test('a reload of the day that fails says so, and the day on screen stays', async () => {
    script(45_000, null);
    const view = mount();
    await settle();
    expect(view.container.querySelector('.today-start')).toBeTruthy();
    fake.bridge.fail('Today.Plan', 'store.io: disk');
    await act(async () => fake.bridge.emit('ImportProgress', { id: 'j1', state: 'done', sourceId: 's2' }));
    await settle();
    await settle();
    expect(toasts.get().map((t) => t.text).join(' ')).toContain('Local data could not be read or saved.');
    expect(view.container.querySelector('.today-start')).toBeTruthy();
    expect(fake.bridge.callsOf('Today.PlanWith')).toHaveLength(0);
  });
});

// A library of hundreds of sources lists slowly: the day is drawn from its plan meanwhile, and
// only a plan that shows nothing of a library waits for the list to tell an empty one.
describe('the library\'s list on its way', () => {
  test('a plan with sentences draws the day and its start at once; a plan of nothing waits for the list', async () => {
    script(45_000, null);
    fake.bridge.hold('Library.List');
    let view = mount();
    await settle();
    expect(fake.bridge.pending.map((p) => p.name)).toEqual(['Library.List']);
    expect(view.container.querySelector('.today-hl')?.textContent).toContain('minute');
    expect(view.container.querySelector<HTMLButtonElement>('.today-start')?.disabled).toBe(false);
    // The start finds the day's sentence through the day's own list, not through the library's.
    fake.bridge.reply('Today.Resume', { result: null }).reply('Today.Items', { result: [{ segmentId: 'g1', sourceId: 's1', sourceTitle: 'Talk',
      index: 0, kind: 'new', durationMs: 15_000, done: false, state: 'planned' }] });
    fake.bridge.reply('Library.Get', { result: { id: 's1', title: 'Talk', status: 'ready' } }).reply('Library.Segments', { result: [{ id: 'g1' }] });
    window.location.hash = '#/today';
    fireEvent.click(view.container.querySelector('.today-start')!);
    await settle();
    await settle();
    expect(window.location.hash).toBe('#/library/s1?panel=practice&seg=g1&session=p1');
    expect(fake.bridge.callsOf('Library.List')).toHaveLength(1);
    await act(async () => fake.bridge.pending.shift()!.resolve([{ id: 's1', title: 'Talk', status: 'ready', segmentCount: 9, learnedCount: 0 }]));
    await settle();
    expect(view.container.querySelector('.today-start')).toBeTruthy();
    cleanup();

    // The library may be empty: the screen that welcomes a first source, not an empty day.
    script(0, null);
    fake.bridge.reply('Today.Plan', { result: { id: 'p1', day: '2026-12-16', plannedReview: 0, plannedNew: 0, estimatedMs: 0,
      fullEstimatedMs: 0, budgetMs: null, cutReview: 0, cutNew: 0, extraNew: 0, sourcesBegun: false } });
    fake.bridge.reply('Toolchain.Status', { result: [] }).reply('ASR.Models', { result: [] }).reply('Import.Jobs', { result: [] });
    fake.bridge.hold('Library.List');
    view = mount();
    await settle();
    expect(view.container.textContent).not.toContain('Nothing due today');
    await act(async () => fake.bridge.pending.shift()!.resolve([]));
    await settle();
    expect(view.container.textContent).toContain('Add your first source');
    expect(view.container.textContent).not.toContain('Nothing due today');
  });
});

// The first source added from an empty Today: the toast sends the user where the import can be
// followed (Today shows none of it), and the focus stays on the form when the screen turns to
// the day.
describe('the first source from an empty Today', () => {
  test('the toast names Tasks alone; the focus stays where the files were chosen until the day can start', async () => {
    const b = fake.bridge;
    script(45_000, null);
    b.reply('Library.List', { result: [] });
    b.reply('Toolchain.Status', { result: [] }).reply('ASR.Models', { result: [] }).reply('Import.Jobs', { result: [] });
    b.reply('Import.ChooseFiles', { result: ['/m/talk.wav', '/m/talk.srt'] });
    b.reply('Import.FromFiles', { result: 'j1' });
    const view = mount();
    await settle();
    expect(view.container.textContent).toContain('Add your first source');
    screen.getByRole('button', { name: /Choose files/ }).focus();
    fireEvent.click(screen.getByRole('button', { name: /Choose files/ }));
    await settle();
    screen.getByRole('button', { name: 'Import files' }).focus();
    fireEvent.click(screen.getByRole('button', { name: 'Import files' }));
    await settle();
    await act(async () => new Promise((r) => requestAnimationFrame(() => r(undefined))));
    expect(toasts.get().map((x) => x.text)).toEqual(['Import started. You can follow it in Tasks.']);
    const chooser = screen.getByRole('button', { name: /Choose files/ });
    expect(document.activeElement).toBe(chooser);

    b.reply('Library.List', { result: [{ id: 's1', title: 'Talk', status: 'ready', segmentCount: 9, learnedCount: 0 }] });
    await act(async () => fake.bridge.emit('ImportProgress', { id: 'j1', state: 'done', sourceId: 's1' }));
    await settle();
    await settle();
    expect(view.container.querySelector('.today-hl')).toBeTruthy();
    // The day's start takes the focus from the button, so that Space, as the start shows, starts
    // the day instead of opening the file dialog again.
    const startButton = view.container.querySelector<HTMLButtonElement>('.today-start')!;
    expect(document.activeElement).toBe(startButton);
    expect(startButton.textContent).toContain('Space');
  });

  test('a field being typed in keeps the focus when the day appears', async () => {
    const b = fake.bridge;
    script(45_000, null);
    b.reply('Library.List', { result: [] });
    b.reply('Toolchain.Status', { result: [] }).reply('ASR.Models', { result: [] }).reply('Import.Jobs', { result: [] });
    const view = mount();
    await settle();
    const field = view.container.querySelector<HTMLInputElement>('.add-source input[type="url"], .add-source input:not([type]), .add-source input[type="text"]')!;
    field.focus();
    b.reply('Library.List', { result: [{ id: 's1', title: 'Talk', status: 'ready', segmentCount: 9, learnedCount: 0 }] });
    await act(async () => fake.bridge.emit('ImportProgress', { id: 'j1', state: 'done', sourceId: 's1' }));
    await settle();
    await settle();
    expect(view.container.querySelector('.today-start')).toBeTruthy();
    expect(document.activeElement).toBe(field);
  });
});

// Space and Enter on the time chosen start the day, as the start's own key says; the arrows
// still choose another time.
describe('the keys on the time chosen', () => {
  test.each([' ', 'Enter'])('%j on the chosen time starts the day', async (key) => {
    script(45_000, null);
    fake.bridge.reply('Today.Resume', { result: null }).reply('Today.Items', { result: [{ segmentId: 'g1', sourceId: 's1', sourceTitle: 'Talk',
      index: 0, kind: 'new', durationMs: 15_000, done: false, state: 'planned' }] });
    fake.bridge.reply('Library.Get', { result: { id: 's1', title: 'Talk', status: 'ready' } }).reply('Library.Segments', { result: [{ id: 'g1' }] });
    window.location.hash = '#/today';
    const view = mount();
    await settle();
    const chosen = view.container.querySelector<HTMLInputElement>('.today-budget input:checked')!;
    chosen.focus();
    fireEvent.keyDown(chosen, { key });
    await settle();
    await settle();
    expect(window.location.hash).toBe('#/library/s1?panel=practice&seg=g1&session=p1');
  });
});
