import { afterEach, describe, expect, test } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { keyStep, lineRuns, niceMax, ticksFor, xLabelIndexes } from './chart';
import { dayLabel, durationText, forecastLabel, StatsScreen, type StatsOverview } from './Stats';
import { StatsChart } from './StatsChart';

afterEach(cleanup);

describe('chart arithmetic', () => {
  test.each([
    [[0], 1],
    [[7], 10],
    [[12], 20],
    [[51], 100],
    [[3, Number.NaN, Infinity, 4], 5],
    [[], 1],
    [[100], 100],
    [[101], 200],
  ])('niceMax(%j) = %d', (values, top) => {
    expect(niceMax(values)).toBe(top);
  });

  test('ticks keep only whole numbers', () => {
    expect(ticksFor(1).map((t) => t.value)).toEqual([0, 1]);
    expect(ticksFor(10).map((t) => t.label)).toEqual(['0', '5', '10']);
  });

  test.each([
    [0, []],
    [1, [0]],
    [7, [0, 1, 2, 3, 4, 5, 6]],
    [8, [0, 3, 7]],
    [30, [0, 14, 29]],
    [90, [0, 44, 89]],
  ])('x labels for %d days', (n, want) => {
    expect(xLabelIndexes(n)).toEqual(want);
  });

  test('a line is split into runs at days without a value', () => {
    expect(lineRuns([0.5, 0.7, 0.9, null, 0.4])).toEqual([[0, 1, 2], [4]]);
    expect(lineRuns([null, null])).toEqual([]);
  });

  test.each([
    ['ArrowLeft', null, 29],
    ['End', null, 29],
    ['ArrowRight', null, 0],
    ['Home', null, 0],
    ['ArrowRight', 29, 29],
    ['ArrowLeft', 0, 0],
    ['ArrowLeft', 5, 4],
    ['Home', 5, 0],
    ['End', 5, 29],
    ['ArrowUp', 5, undefined],
    ['a', null, undefined],
  ] as const)('key %s from %s', (key, active, want) => {
    expect(keyStep(key, active, 30)).toBe(want);
  });

  test('a chart without days ignores keys', () => {
    expect(keyStep('ArrowLeft', null, 0)).toBeUndefined();
  });
});

describe('texts', () => {
  test.each([
    [59_000, '1 min'],
    [61 * 60_000, '1 h 1 min'],
    [0, '0 min'],
    [Number.NaN, '0 min'],
    [-5, '0 min'],
    [120 * 60_000, '2 h 0 min'],
    [29_999, '1 min'],
  ])('durationText(%d) = %s', (ms, want) => {
    expect(durationText(ms)).toBe(want);
  });

  test('day labels read the calendar date whatever the zone', () => {
    expect(dayLabel('2026-03-07')).toBe('Mar 7');
    expect(dayLabel('2026-12-31')).toBe('Dec 31');
    expect(forecastLabel('2026-12-14', 0)).toBe('Today');
    expect(forecastLabel('2026-12-14', 1)).toBe('Mon');
  });
});

function chart(n: number, line?: (number | null)[]) {
  return render(
    <StatsChart
      label="Sentences per day"
      keysHint="Use the left and right arrow keys to read each day."
      count={n}
      max={10}
      ticks={ticksFor(10)}
      xLabels={xLabelIndexes(n).map((i) => ({ index: i, label: `d${i}` }))}
      columns={line ? undefined : Array.from({ length: n }, (_, i) => i)}
      line={line}
      tooltip={(i) => `day ${i}`}
    />,
  );
}

describe('chart', () => {
  test('keys read the days, never scroll the page, and leaving clears the tip', () => {
    chart(30);
    const plot = screen.getByRole('group', { name: 'Sentences per day' });
    expect(plot.getAttribute('tabindex')).toBe('0');
    expect(document.getElementById(plot.getAttribute('aria-describedby')!)!.textContent).toContain('arrow keys');
    const left = new KeyboardEvent('keydown', { key: 'ArrowLeft', bubbles: true, cancelable: true });
    act(() => void plot.dispatchEvent(left));
    expect(left.defaultPrevented).toBe(true);
    expect(screen.getByRole('status').textContent).toBe('day 29');
    expect(screen.getByRole('status').className).toContain('chart-tip-end');
    fireEvent.keyDown(plot, { key: 'ArrowRight' });
    expect(screen.getByRole('status').textContent).toBe('day 29');
    fireEvent.keyDown(plot, { key: 'Home' });
    expect(screen.getByRole('status').className).toContain('chart-tip-start');
    fireEvent.keyDown(plot, { key: 'ArrowRight' });
    expect(screen.getByRole('status').textContent).toBe('day 1');
    const other = new KeyboardEvent('keydown', { key: 'PageDown', bubbles: true, cancelable: true });
    act(() => void plot.dispatchEvent(other));
    expect(other.defaultPrevented).toBe(false);
    fireEvent.blur(plot);
    expect(screen.queryByRole('status')).toBeNull();
  });

  test('a line with a gap is one polyline and a dot; empty columns draw nothing', () => {
    const { container } = chart(5, [0.5, 0.7, 0.9, null, 0.4]);
    expect(container.querySelectorAll('polyline')).toHaveLength(1);
    expect(container.querySelector('polyline')!.getAttribute('points')!.split(' ')).toHaveLength(3);
    expect(container.querySelectorAll('.chart-dot')).toHaveLength(1);
    cleanup();
    const second = chart(3);
    // Column 0 holds 0 and is not drawn.
    expect(second.container.querySelectorAll('.chart-column')).toHaveLength(2);
  });

  test('x labels are all centred when every day has one', () => {
    const { container } = chart(7);
    const labels = [...container.querySelectorAll('.chart-x-label')];
    expect(labels).toHaveLength(7);
    expect(labels.every((l) => l.className.includes('chart-x-centre'))).toBe(true);
  });
});

function overview(over: Partial<StatsOverview> = {}, days = 30): StatsOverview {
  const daily = Array.from({ length: days }, (_, i) => ({
    day: `2026-11-${String(i + 1).padStart(2, '0')}`,
    sentences: i === days - 1 ? 12 : 0,
    attempts: i === days - 1 ? 15 : 0,
    accuracy: i === days - 1 ? 0.8333 : 0,
    durationMs: i === days - 1 ? 61 * 60_000 : 0,
    reviewSentences: i === days - 1 ? 5 : 0,
    newSentences: i === days - 1 ? 7 : 0,
  }));
  return {
    streak: { current: 1, longest: 4 },
    totals: { sentences: 12345, attempts: 20, durationMs: 61 * 60_000, sources: 2 },
    daily,
    forecast: Array.from({ length: 7 }, (_, i) => ({ day: `2026-12-${String(14 + i)}`, due: i === 0 ? 3 : 0 })),
    stages: { learning: 2, review: 9, relearning: 1 },
    ...over,
  };
}

interface Held {
  days: number;
  resolve: (o: StatsOverview) => void;
  reject: (e: Error) => void;
}

function heldCalls() {
  const held: Held[] = [];
  const calls = {
    overview: (days: number) => new Promise<unknown>((resolve, reject) => held.push({ days, resolve, reject })),
  };
  return { held, calls };
}

describe('stats screen', () => {
  test('loads 30 days, shows tiles and the table, keeps the old overview while another period loads', async () => {
    const { held, calls } = heldCalls();
    render(<StatsScreen calls={calls} />);
    expect(screen.getByRole('status').textContent).toBe('Loading…');
    expect(held.map((h) => h.days)).toEqual([30]);
    await act(async () => held[0].resolve(overview()));
    expect(screen.getByText('12,345')).toBeTruthy();
    expect(screen.getByText('4 days')).toBeTruthy();
    expect(screen.getByText('1 day')).toBeTruthy();
    expect(screen.getAllByText('1 h 1 min').length).toBeGreaterThan(0);
    const rows = within(screen.getByRole('table')).getAllByRole('row');
    // Newest day first; days without sentences or time show dashes.
    const cells = (row: HTMLElement) => [...row.querySelectorAll('th, td')].map((c) => c.textContent);
    expect(cells(rows[1])).toEqual(['Nov 30', '12', '5', '7', '15', '83%', '1 h 1 min']);
    expect(cells(rows[2])).toEqual(['Nov 29', '0', '0', '0', '0', '–', '–']);

    fireEvent.click(screen.getByRole('radio', { name: '7 days' }));
    expect(held.map((h) => h.days)).toEqual([30, 7]);
    const body = document.querySelector('.stats-body')!;
    expect(body.className).toContain('is-loading');
    expect(body.getAttribute('aria-busy')).toBe('true');
    expect(screen.getByText('12,345')).toBeTruthy();
    expect((screen.getByRole('radio', { name: '7 days' }) as HTMLInputElement).checked).toBe(true);

    // A failed period change keeps the overview without a message.
    await act(async () => held[1].reject(new Error('store.io: disk')));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByText('12,345')).toBeTruthy();
    expect(document.querySelector('.stats-body')!.className).not.toContain('is-loading');
    expect((screen.getByRole('radio', { name: '7 days' }) as HTMLInputElement).checked).toBe(true);
  });

  test('a late answer for an earlier period does not replace the newer one', async () => {
    const { held, calls } = heldCalls();
    render(<StatsScreen calls={calls} />);
    await act(async () => held[0].resolve(overview()));
    fireEvent.click(screen.getByRole('radio', { name: '90 days' }));
    fireEvent.click(screen.getByRole('radio', { name: '7 days' }));
    await act(async () => held[2].resolve(overview({ totals: { sentences: 7, attempts: 1, durationMs: 0, sources: 1 } }, 7)));
    await act(async () => held[1].resolve(overview({ totals: { sentences: 90, attempts: 1, durationMs: 0, sources: 1 } }, 90)));
    expect(screen.getByText('Sentences practised').nextSibling!.textContent).toBe('7');
  });

  test('a failed first load offers Try again for the same period', async () => {
    const { held, calls } = heldCalls();
    render(<StatsScreen calls={calls} />);
    await act(async () => held[0].reject(new Error('store.io: disk')));
    const alert = screen.getByRole('alert');
    expect(alert.textContent).not.toContain('disk');
    fireEvent.click(within(alert).getByRole('button', { name: 'Try again' }));
    expect(held.map((h) => h.days)).toEqual([30, 30]);
  });

  test('no attempts at all shows the empty state; old attempts only still show the charts', async () => {
    const { held, calls } = heldCalls();
    render(<StatsScreen calls={calls} />);
    const none = overview({ totals: { sentences: 0, attempts: 0, durationMs: 0, sources: 1 } });
    none.daily = none.daily.map((d) => ({ ...d, sentences: 0, attempts: 0, durationMs: 0, reviewSentences: 0, newSentences: 0 }));
    await act(async () => held[0].resolve(none));
    expect(screen.getByRole('heading', { name: 'No practice yet' })).toBeTruthy();
    expect(screen.getByRole('link', { name: 'Go to Today' }).getAttribute('href')).toBe('#/today');
    expect(screen.queryByRole('radiogroup')).toBeNull();
    cleanup();

    const second = heldCalls();
    render(<StatsScreen calls={second.calls} />);
    await act(async () => second.held[0].resolve({ ...none, totals: { ...none.totals, attempts: 3 } }));
    expect(screen.queryByRole('heading', { name: 'No practice yet' })).toBeNull();
    expect(screen.getByRole('group', { name: 'Sentences per day' })).toBeTruthy();
  });
});
