import { describe, expect, test } from 'vitest';
import {
  budgetNote, budgetOptions, canTakeIn, chosenOption, dayCassette, dayProgress, dayState, headline, heatCells, heatLevel, loadDay, minutesOf, planLine, planMinutes,
  resumeTarget, skyLevels, tapeMeta, type Day, type PlanItem, type SessionPlan,
} from './day';

const plan = (over: Partial<SessionPlan> = {}): SessionPlan => ({
  id: 'p1', day: '2026-12-14', plannedReview: 3, plannedNew: 2, estimatedMs: 7 * 60_000, fullEstimatedMs: 7 * 60_000,
  budgetMs: null, cutReview: 0, cutNew: 0, extraNew: 0, ...over,
});

const day = (over: Partial<Day> = {}): Day => ({
  plan: plan(), item: { segmentId: 'seg1', done: false }, summary: { completed: 0 }, ...over,
});

function item(over: Partial<PlanItem>): PlanItem {
  return { segmentId: 's', sourceId: 'a', sourceTitle: 'Talk A', index: 0, kind: 'review', durationMs: 1000, done: false, state: 'planned', ...over };
}

describe('loading the day', () => {
  test('a plan finished before the boundary gives way to the new day\u2019s plan', async () => {
    const calls: string[] = [];
    const plans = [plan({ id: 'old' }), plan({ id: 'new' })];
    const d = await loadDay({
      plan: async () => (calls.push('plan'), plans.shift()),
      next: async (id) => (calls.push('next ' + id), { segmentId: id + '-seg', done: id === 'old' }),
      summary: async (id) => (calls.push('summary ' + id), { completed: 0 }),
    });
    expect(d.plan.id).toBe('new');
    expect(d.item.segmentId).toBe('new-seg');
    expect(calls).toEqual(['plan', 'next old', 'plan', 'next new', 'summary new']);
  });

  test('a finished plan of the same day stays done', async () => {
    const d = await loadDay({
      plan: async () => plan(),
      next: async () => ({ segmentId: '', done: true }),
      summary: async () => ({ completed: 5 }),
    });
    expect(dayState(d)).toBe('done');
  });

  test.each([
    [day({ plan: plan({ plannedReview: 0, plannedNew: 0 }) }), 'empty'],
    [day({ item: { segmentId: '', done: true } }), 'done'],
    // Emptied by a chosen time while sentences wait: not a finished day.
    [day({ item: { segmentId: '', done: true }, plan: plan({ plannedReview: 0, plannedNew: 0, cutReview: 1, cutNew: 8, budgetMs: 300_000 }) }), 'start'],
    // What the chosen time kept is answered: the day is done, and the done view can bring back the rest.
    [day({ item: { segmentId: '', done: true }, plan: plan({ plannedNew: 0, cutNew: 2 }), summary: { completed: 3 } }), 'done'],
    [day({ summary: { completed: 1 } }), 'continue'],
    [day(), 'start'],
  ])('state %#', (d, want) => {
    expect(dayState(d)).toBe(want);
  });

  test('the resume target prefers the saved draft\u2019s segment and needs its source', async () => {
    const locate = async (id: string) => (id === 'gone' ? undefined : { source: { id: 'src-' + id } });
    expect(await resumeTarget(day(), { resume: async () => ({ segmentId: 'draft' }), locate })).toEqual({ sourceId: 'src-draft', segmentId: 'draft', session: 'p1' });
    expect(await resumeTarget(day(), { resume: async () => null, locate })).toEqual({ sourceId: 'src-seg1', segmentId: 'seg1', session: 'p1' });
    expect(await resumeTarget(day(), { resume: async () => ({ segmentId: 'gone' }), locate })).toBeUndefined();
    expect(await resumeTarget(day({ item: { segmentId: 'x', done: true } }), { resume: async () => null, locate })).toBeUndefined();
    // A session whose day ended while shown: the program names nothing, and the sentence still
    // on screen is not opened outside any session.
    expect(await resumeTarget(day(), { resume: async () => ({ segmentId: '', mode: 'full' }), locate })).toBeUndefined();
  });
});

describe('budgets', () => {
  test.each([
    [0, 0],
    [Number.NaN, 0],
    [1, 1],
    [90_000, 2],
    [6 * 60_000, 6],
  ])('minutesOf(%d) = %d', (ms, want) => {
    expect(minutesOf(ms)).toBe(want);
  });

  test('6 minutes offers full and more; a millisecond more adds short', () => {
    expect(budgetOptions(360_000).map((o) => [o.id, o.minutes])).toEqual([['full', 6], ['more', 14]]);
    expect(budgetOptions(360_001).map((o) => [o.id, o.minutes])).toEqual([['short', 5], ['full', 6], ['more', 14]]);
    // A full day of nothing offers no time of nothing.
    expect(budgetOptions(0).map((o) => [o.id, o.minutes])).toEqual([['more', 8]]);
    for (const full of [0, 1, 20_000, 29_999, 30_000, 360_000, 360_001, 2_000_000]) {
      for (const o of budgetOptions(full)) {
        expect(o.budgetMs, `${o.id} of ${full}`).toBeGreaterThan(0);
        expect(minutesOf(o.budgetMs), `${o.id} of ${full}`).toBe(o.minutes);
      }
    }
  });

  test.each([
    [{ budgetMs: null, fullEstimatedMs: 900_000 }, 'full'],
    [{ budgetMs: 900_000, fullEstimatedMs: 900_000 }, 'full'],
    [{ budgetMs: 310_000, fullEstimatedMs: 900_000 }, 'short'],
    [{ budgetMs: 1_300_000, fullEstimatedMs: 900_000 }, 'more'],
  ] as const)('chosen option for %j', (over, want) => {
    const p = plan(over);
    expect(chosenOption(p, budgetOptions(p.fullEstimatedMs))).toBe(want);
  });
});

describe('the plan in words', () => {
  test('the example day: seven minutes, three reviews and two new from one source', () => {
    expect(headline(planMinutes(plan()))).toBe('Seven minutes');
    expect(headline(25)).toBe('25 minutes');
    expect(headline(1)).toBe('One minute');
    const day = [item({}), item({}), item({}), item({ kind: 'new' }), item({ kind: 'new' })];
    expect(planLine(plan(), day, 'full')).toBe('3 sentences come back for review and 2 are new, from 1 source.');
    expect(planLine(plan(), undefined, 'full')).toBe('3 sentences come back for review and 2 are new.');
  });

  test('the counts follow the items as they now stand: a deleted source\'s sentences are gone, a cut one is not today\'s', () => {
    const left = [item({}), item({ kind: 'new' }), item({ kind: 'new', state: 'cut' })];
    expect(planLine(plan(), left, 'full')).toBe('1 sentence comes back for review and 1 is new, from 1 source.');
  });

  test('a cut plan, an extended plan, and a plan with nothing more to add', () => {
    expect(planLine(plan({ plannedReview: 2, plannedNew: 0, cutReview: 1, cutNew: 4 }), [], 'short')).toBe(
      'Just the 2 reviews that are most overdue. The other 1 review and 4 new sentences move to tomorrow; nothing is lost.',
    );
    expect(planLine(plan({ plannedReview: 0, plannedNew: 0, cutNew: 1 }), [], 'short')).toBe(
      'Nothing more today. The 1 new sentence moves to tomorrow; nothing is lost.',
    );
    const items = [item({ state: 'extra', sourceTitle: 'B' }), item({ state: 'extra', sourceTitle: 'C' }), item({ state: 'extra', sourceTitle: 'B' }), item({ state: 'extra', sourceTitle: 'D' })];
    expect(planLine(plan({ extraNew: 4 }), items, 'more')).toBe('The full plan, then 4 new sentences from B, C and D.');
    expect(planLine(plan({ plannedNew: 0 }), [item({}), item({}), item({})], 'more')).toBe('3 sentences come back for review, from 1 source.');
    // New sentences taken into a day whose plan was made empty are the whole plan.
    const taken = [item({ state: 'extra', kind: 'new', sourceTitle: 'B' }), item({ state: 'extra', kind: 'new', sourceTitle: 'B' })];
    expect(planLine(plan({ plannedReview: 0, plannedNew: 2, extraNew: 2, fullEstimatedMs: 0 }), taken, 'more')).toBe('2 new sentences to learn, from 1 source.');
  });

  // The headline gives the plan's minutes; a plan that could not fill the option chosen says so
  // beside the switch, or "8 min" chosen over "Two minutes" reads as the choice being ignored.
  test.each([
    ['new sentences taken into an empty day', { fullEstimatedMs: 0, budgetMs: 480_000, estimatedMs: 105_000, plannedReview: 0, plannedNew: 7, extraNew: 7 },
      'more', undefined, 'Full plan + 7 new, about 2 of the 8 min'],
    ['extras that fill the time chosen', { fullEstimatedMs: 420_000, budgetMs: 900_000, estimatedMs: 880_000, extraNew: 12 }, 'more', undefined, 'Full plan + 12 new'],
    ['more chosen with nothing to add from the sources begun', { fullEstimatedMs: 420_000, budgetMs: 900_000, sourcesBegun: true }, 'more', undefined,
      'Extra time adds new sentences only from sources you have begun, and they have none left.'],
    ['more chosen on a first day, no source begun', { fullEstimatedMs: 420_000, budgetMs: 900_000, sourcesBegun: false }, 'more', undefined,
      'Extra time adds new sentences only from sources you have begun, and you have not begun one yet: answer a sentence of a source first.'],
    ['a cut plan', { budgetMs: 300_000, cutReview: 2 }, 'short', undefined, 'Only the most overdue'],
    ['a cut plan with nothing overdue, only new sentences kept', { budgetMs: 300_000, plannedReview: 0, plannedNew: 4, cutNew: 3 }, 'short', undefined,
      'Only the first new sentences'],
    ['the full plan', {}, 'full', undefined, 'The full plan'],
    ['a change under way', { extraNew: 3 }, 'more', 'full', 'Changing today\'s plan…'],
  ] as const)('the note under the switch: %s', (_name, over, chosen, pending, want) => {
    expect(budgetNote(plan(over), chosen, pending)).toBe(want);
  });

  // Sentences missed earlier today take the extra time first; the note says so rather than that
  // no new sentences are left.
  test.each([
    ['sentences to hear again fill the extra time', { fullEstimatedMs: 420_000, budgetMs: 900_000, estimatedMs: 900_000 }, 'Full plan + 2 to hear again'],
    ['then new ones', { fullEstimatedMs: 420_000, budgetMs: 900_000, estimatedMs: 900_000, extraNew: 3 }, 'Full plan + 2 to hear again + 3 new'],
    ['short of the time chosen, it says by how much', { fullEstimatedMs: 420_000, budgetMs: 900_000, estimatedMs: 240_000 },
      'Full plan + 2 to hear again, about 4 of the 15 min'],
    ['with new ones too', { fullEstimatedMs: 420_000, budgetMs: 900_000, estimatedMs: 240_000, extraNew: 1 },
      'Full plan + 2 to hear again + 1 new, about 4 of the 15 min'],
  ] as const)('the note with sentences taken again: %s', (_name, over, want) => {
    const items = [item({ takenAgain: true }), item({ takenAgain: true, done: true }), item({ takenAgain: true, state: 'cut' }), item({})];
    expect(budgetNote(plan(over), 'more', undefined, items)).toBe(want);
  });

  test.each([
    ['a sentence taken again is one sentence, not done until heard again', [item({ done: true }), item({ takenAgain: true }), item({})], 1, 3],
    ['answered again, it is done', [item({ takenAgain: true, done: true })], 1, 1],
    ['cut sentences are not today\'s', [item({ state: 'cut', takenAgain: true }), item({ done: true })], 1, 1],
  ] as const)('the day\'s progress: %s', (_name, items, done, total) => {
    expect(dayProgress(items)).toEqual({ done, total });
  });

  test('tape meta: minutes left scale with the remaining length', () => {
    const items = [item({ durationMs: 3000, done: true }), item({ durationMs: 1000 }), item({ durationMs: 9000, state: 'cut' })];
    expect(tapeMeta(plan({ estimatedMs: 8 * 60_000 }), items)).toEqual({ done: 1, total: 2, minutesLeft: 2 });
    expect(tapeMeta(plan(), [item({ durationMs: 0 })])).toEqual({ done: 0, total: 1, minutesLeft: 7 });
    expect(tapeMeta(plan(), [item({ done: true })])).toEqual({ done: 1, total: 1, minutesLeft: 0 });
  });
});

describe('the heat map', () => {
  test.each([[0, 0], [1, 1], [11, 1], [12, 2], [24, 2], [25, 3], [39, 3], [40, 4]])('%d sentences → level %d', (n, level) => {
    expect(heatLevel(n)).toBe(level);
  });

  test('today sits in its weekday\u2019s row of the last column; days count back from it', () => {
    // 2026-12-14 is a Monday, 2026-12-13 a Sunday.
    const cells = heatCells(['2026-12-06', '2026-12-07', '2026-12-13', '2026-12-14']);
    expect(cells.map((c) => [c.column, c.row])).toEqual([[23, 6], [24, 0], [24, 6], [25, 0]]);
    expect(heatCells(Array.from({ length: 182 }, (_, i) => new Date(Date.UTC(2026, 5, 16 + i)).toISOString().slice(0, 10)))[0].index).toBe(6);
    // A Wednesday today leaves the rest of the last column empty.
    expect(heatCells(['2026-12-16']).map((c) => [c.column, c.row])).toEqual([[25, 2]]);
  });
});

describe('keep going', () => {
  test('recent sources that still exist, else the three newest', async () => {
    const { keepGoingSources } = await import('./Today');
    const src = (id: string, createdAt: number) => ({ id, title: id, createdAt });
    const all = [src('a', 1), src('b', 4), src('c', 3), src('d', 2)];
    expect(keepGoingSources(all, ['gone', 'd', 'a']).map((x) => x.id)).toEqual(['d', 'a']);
    expect(keepGoingSources(all, ['gone']).map((x) => x.id)).toEqual(['b', 'c', 'd']);
  });

  test('a source whose import failed or was cancelled is never offered; one still importing is', async () => {
    const { keepGoingSources } = await import('./Today');
    const src = (id: string, createdAt: number, status: string) => ({ id, title: id, createdAt, status });
    const all = [src('ok', 1, 'ready'), src('bad', 5, 'failed'), src('off', 4, 'cancelled'), src('busy', 3, 'importing'), src('old', 0, 'ready')];
    expect(keepGoingSources(all, []).map((x) => x.id)).toEqual(['busy', 'ok', 'old']);
    expect(keepGoingSources(all, ['bad', 'ok']).map((x) => x.id)).toEqual(['ok']);
    expect(keepGoingSources([src('bad', 5, 'failed')], [])).toEqual([]);
  });
});

describe('the day drawn', () => {
  test.each([
    [{ completed: 2 }, plan(), 0.4, "Today's tape, 2 of 5 sentences done"],
    [{ completed: 9 }, plan(), 1, "Today's tape, 9 of 5 sentences done"],
    [{ completed: 0 }, plan({ plannedReview: 0, plannedNew: 0, estimatedMs: 0 }), 0, "Today's tape, 0 of 0 sentences done"],
  ])('the cassette of %j', (summary, p, progress, label) => {
    const c = dayCassette(p, summary, new Date(2026, 2, 7, 9));
    expect(c.progress).toBe(progress);
    expect(c.ariaLabel).toBe(label);
    expect(c.label).toBe('Today · 7 Mar');
  });

  test('the cassette sub-line counts the plan and its minutes', () => {
    expect(dayCassette(plan(), { completed: 0 }, new Date(2026, 2, 7)).sub).toBe('C-5 · 7 MIN');
  });

  test('the skyline: the sun low on the right in one ink, the haze elsewhere in the other', () => {
    expect(skyLevels(0.8, 0.98)).toEqual({ sun: 1, haze: 0 });
    expect(skyLevels(0.1, 0.1)).toEqual({ sun: 0, haze: 0 });
    const ground = skyLevels(0.05, 1);
    expect(ground.sun).toBe(0);
    expect(ground.haze).toBeCloseTo(0.7 ** 2 * 1.1, 5);
    // Just outside the sun's disc the haze glows.
    const rim = skyLevels(0.8 + 0.43 / 3.2, 0.98);
    expect(rim.sun).toBe(0);
    expect(rim.haze).toBeCloseTo(Math.min(1, 0.68 ** 2 * 1.1 + 0.12 * 1.2), 5);
  });
});

describe('an empty day and new sentences', () => {
  test.each([
    ['a plan made empty, new sentences since', plan({ plannedReview: 0, plannedNew: 0, estimatedMs: 0, fullEstimatedMs: 45_000 }), true],
    ['a plan made empty, nothing to take in', plan({ plannedReview: 0, plannedNew: 0, estimatedMs: 0, fullEstimatedMs: 0 }), false],
    ['a plan with sentences', plan({ plannedReview: 1, plannedNew: 0, fullEstimatedMs: 15_000 }), false],
  ])('%s', (_name, p, offered) => {
    expect(canTakeIn({ plan: p, item: { segmentId: '', done: true }, summary: { completed: 0 } })).toBe(offered);
  });

  test('a day cut to nothing is neither finished nor empty: it keeps its time choices', () => {
    const p = plan({ plannedReview: 0, plannedNew: 0, cutNew: 3, fullEstimatedMs: 45_000 });
    expect(dayState({ plan: p, item: { segmentId: '', done: true }, summary: { completed: 0 } })).toBe('start');
  });
});
