import { describe, expect, test } from 'vitest';
import { cleanup, render } from '@testing-library/react';
import { ComesBack } from './ComesBack';
import { comesBack, learningDay } from './forecast';

// Local times, so that the cases hold in any time zone the tests run in.
const at = (y: number, mo: number, d: number, h: number, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime();
const now = at(2026, 3, 7, 10); // Saturday 7 March 2026, 10:00

describe('comes back', () => {
  test.each([
    ['03:30 tomorrow belongs to today', at(2026, 3, 8, 3, 30), 'later', 0],
    ['05:00 tomorrow', at(2026, 3, 8, 5), 'tomorrow', 1],
    ['a due time in the past', at(2026, 3, 1, 9), 'later', 0],
    ['7 days ahead', at(2026, 3, 14, 9), 'days', 7],
    ['10 days ahead', at(2026, 3, 17, 9), 'days', 10],
  ])('%s', (_name, due, when, days) => {
    const f = comesBack(due, now, 4);
    expect(f).toMatchObject({ when, days });
    expect(f.cells).toHaveLength(8);
    expect(f.cells[0].today).toBe(true);
    const dueCells = f.cells.filter((c) => c.due).map((c) => c.offset);
    expect(dueCells).toEqual([Math.min(days, 7)]);
    // Only a due time beyond the strip writes its date into the last cell.
    expect(f.cells[7].date).toBe(days > 7 ? f.date : '');
  });

  test('dates read in British order without commas, today\'s when it is later today', () => {
    expect(comesBack(at(2026, 3, 8, 3, 30), now, 4).date).toBe('Sat 7 Mar');
    expect(comesBack(at(2026, 3, 17, 9), now, 4).date).toBe('Tue 17 Mar');
  });

  // The page's clock away from the program's (a page on another machine, a program run at another
  // date): the days count from the program's today, whatever the page's clock says (Saturday here).
  test.each([
    ['the program a week ahead of the page', '2026-03-14', at(2026, 3, 22, 9), 'days', 8, 'Sun 22 Mar'],
    ['the program a week ahead, due on its today', '2026-03-14', at(2026, 3, 14, 23), 'later', 0, 'Sat 14 Mar'],
    ['the program a day ahead, due on its next day', '2026-03-08', at(2026, 3, 9, 9), 'tomorrow', 1, 'Mon 9 Mar'],
    ['both on one day', '2026-03-07', at(2026, 3, 8, 9), 'tomorrow', 1, 'Sun 8 Mar'],
    ['the program a day behind, due on the page\'s today', '2026-03-06', at(2026, 3, 7, 11), 'tomorrow', 1, 'Sat 7 Mar'],
    ['the program a week behind', '2026-02-28', at(2026, 3, 8, 9), 'days', 8, 'Sun 8 Mar'],
    ['the program months ahead, over the year\'s end', '2026-12-24', at(2027, 1, 1, 9), 'days', 8, 'Fri 1 Jan'],
  ])('%s: the days count from the program\'s today', (_, programDay, due, when, days, date) => {
    expect(comesBack(due, now, 4, programDay)).toMatchObject({ when, days, date });
  });

  test('the learning day starts at the day-start hour', () => {
    expect(learningDay(at(2026, 3, 8, 3, 59), 4)).toBe('2026-03-07');
    expect(learningDay(at(2026, 3, 8, 4), 4)).toBe('2026-03-08');
    expect(learningDay(at(2026, 3, 8, 0, 30), 0)).toBe('2026-03-08');
  });
});

describe('the comes-back card', () => {
  test.each([
    ['clean', at(2026, 3, 14, 9), 'in 7 days · Sat 14 Mar', 'Right first time, so the gap grows.'],
    ['fixed', at(2026, 3, 8, 5), 'tomorrow · Sun 8 Mar', 'You fixed it after a check, so it comes back tomorrow.'],
    ['fixed', at(2026, 3, 8, 3), 'later today', 'You fixed it after a check, so it comes back sooner.'],
    ['hints', at(2026, 3, 8, 3), 'later today', 'You needed a hint, so it comes back soon.'],
    // A hint lowers the grade, but a sentence already in review can still go away for days.
    ['hints', at(2026, 3, 11, 9), 'in 4 days · Wed 11 Mar', 'You needed a hint, so the gap grows less than it would have.'],
    [undefined, at(2026, 3, 8, 3), 'later today', 'You looked at the answer, so it comes back soon.'],
    [undefined, at(2026, 3, 8, 5), 'tomorrow · Sun 8 Mar', 'You looked at the answer, so it comes back soon.'],
    // A sentence answered earlier today and graded good again graduates for days, answer shown or not.
    [undefined, at(2026, 3, 11, 9), 'in 4 days · Wed 11 Mar', 'You looked at the answer; the grade of what you typed sets when it comes back.'],
  ] as const)('%s, due %s', (stamp, due, line, why) => {
    const { container } = render(<ComesBack dueAt={due} now={now} dayStartHour={4} stamp={stamp} />);
    expect(container.querySelector('.comes-back-when')!.textContent).toBe(line);
    expect(container.querySelector('.comes-back-why')!.textContent).toBe(why);
    expect(container.querySelector('.day.is-today')!.textContent).toBe('Today');
    cleanup();
  });

  test('a due time beyond the strip shows its date in the last, due cell', () => {
    const { container } = render(<ComesBack dueAt={at(2026, 3, 17, 9)} now={now} dayStartHour={4} stamp="hints" />);
    const last = container.querySelectorAll('.day')[7];
    expect(last.className).toContain('is-due');
    expect(last.textContent).toBe('Tue 17 Mar');
    expect(last.getAttribute('aria-label')).toBe('Due Tue 17 Mar');
    cleanup();
  });
});
