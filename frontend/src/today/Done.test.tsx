import { afterEach, describe, expect, test } from 'vitest';
import { cleanup, render, screen } from '@testing-library/react';
import { memoryStorage } from '../test/fakeBridge';
import { DoneView, printedKey, shouldPrint, spentText, trippedRows } from './Done';
import type { Day } from './day';

afterEach(cleanup);

describe('printing the receipt once', () => {
  test('once per plan and window session, decided once per page, never under reduced motion', () => {
    const storage = memoryStorage();
    const cache = new Map<string, boolean>();
    expect(shouldPrint('p1', storage, false, cache)).toBe(true);
    expect(shouldPrint('p1', storage, false, cache)).toBe(true);
    // A new page of the same window session: already printed.
    expect(shouldPrint('p1', storage, false, new Map())).toBe(false);
    expect(storage.map.get(printedKey)).toBe('p1');
    const calm = memoryStorage();
    expect(shouldPrint('p2', calm, true, new Map())).toBe(false);
    expect(calm.map.get(printedKey)).toBe('p2');
    expect(shouldPrint('p3', null, false, new Map())).toBe(false);
    expect(shouldPrint('', memoryStorage(), false, new Map())).toBe(false);
  });
});

describe('the receipt', () => {
  test('trip-up rows by habit in order, only those with misses', () => {
    expect(trippedRows([{ type: 'homophone', count: 2 }, { type: 'spelling', count: 1 }, { type: 'missing_function', count: 3 }]))
      .toEqual([{ habit: 'small', count: 3 }, { habit: 'sounds', count: 2 }, { habit: 'other', count: 1 }]);
    expect(trippedRows('nope')).toEqual([]);
  });

  test.each([[45_000, 'under a minute'], [90_000, '2 minutes'], [60_000, '1 minute']])('%d ms spent reads %s', (ms, want) => {
    expect(spentText(ms)).toBe(want);
  });

  test('19 misses show 12 blocks and the number; the last 14 days end with today', () => {
    const day: Day = {
      plan: { id: 'p9', day: '2026-12-14', estimatedMs: 0, budgetMs: null, cutNew: 2 },
      item: { segmentId: '', done: true },
      summary: { completed: 4, reviewCount: 1, newCount: 3, accuracy: 0.756, durationMs: 45_000, items: [{ clean: true }, { clean: false, hintsUsed: 2 }], mistakes: [{ type: 'split', count: 19 }], tomorrowDue: 0 },
    };
    const daily = Array.from({ length: 20 }, (_, i) => ({ day: `2026-11-${String(i + 11).padStart(2, '0')}`, sentences: i === 19 ? 0 : i, accuracy: 0.5 }));
    render(<DoneView day={day} date={new Date(2026, 11, 14)} streak={0} daily={daily} pending={false} onBringBack={() => {}} />);
    expect(document.querySelector('.receipt-blocks')!.textContent).toBe('▮'.repeat(12));
    expect(screen.getByText('19 misses')).toBeTruthy();
    expect(screen.getByText('76%')).toBeTruthy();
    expect(screen.getByText('under a minute')).toBeTruthy();
    expect(screen.getByText('Nothing is due tomorrow.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Bring back 2 sentences' })).toBeTruthy();
    const squares = document.querySelectorAll('.done-day');
    expect(squares).toHaveLength(14);
    expect(squares[13].getAttribute('aria-label')).toBe('today · not yet');
  });
});
