// The day's plan as the Today screen reads it: loading across the day boundary, the day's state,
// where a start sends the user, the time budgets and the plan's words.
import { t } from '../i18n/i18n';

export interface SessionPlan {
  id: string;
  day: string;
  plannedReview?: number;
  plannedNew?: number;
  estimatedMs: number;
  fullEstimatedMs?: number;
  budgetMs: number | null;
  cutReview?: number;
  cutNew?: number;
  extraNew?: number;
  // Some source has an answered sentence; extra time draws only on such sources.
  sourcesBegun?: boolean;
}

export interface SessionItem {
  segmentId: string;
  kind?: string;
  mode?: string;
  durationMs?: number;
  done: boolean;
}

export interface SessionSummary {
  completed: number;
  reviewCount?: number;
  newCount?: number;
  [more: string]: unknown;
}

export interface PlanItem {
  segmentId: string;
  sourceId: string;
  sourceTitle: string;
  index: number;
  kind: 'review' | 'new';
  durationMs: number;
  done: boolean;
  state: 'planned' | 'cut' | 'extra';
  // Answered earlier today and taken in again.
  takenAgain?: boolean;
  // Still to do, but its source cannot be played now: the session passes over it.
  waiting?: boolean;
}

export interface Day {
  plan: SessionPlan;
  item: SessionItem;
  summary: SessionSummary;
}

export interface TodayCalls {
  plan: () => Promise<unknown>;
  next: (planId: string) => Promise<unknown>;
  summary: (planId: string) => Promise<unknown>;
}

export async function loadDay(calls: TodayCalls): Promise<Day> {
  let plan = (await calls.plan()) as SessionPlan;
  let item = (await calls.next(plan.id)) as SessionItem;
  if (item.done) {
    // Finished before the day boundary: a new learning day may have begun since.
    const again = (await calls.plan()) as SessionPlan;
    if (again.id !== plan.id) {
      plan = again;
      item = (await calls.next(plan.id)) as SessionItem;
    }
  }
  const summary = (await calls.summary(plan.id)) as SessionSummary;
  return { plan, item, summary };
}

// Whether the plan itself shows that the library has sentences (something to plan, or one
// answered): the day can then be drawn before the library's list, slow with hundreds of sources,
// has come. A plan that shows none leaves that to the list: the library may be empty.
export function planShowsSources(plan: SessionPlan): boolean {
  const counts = [plan.plannedReview, plan.plannedNew, plan.cutReview, plan.cutNew, plan.fullEstimatedMs];
  return plan.sourcesBegun === true || counts.some((n) => typeof n === 'number' && n > 0);
}

export type DayState = 'empty' | 'done' | 'continue' | 'start';

export function dayState(day: Day): DayState {
  const cut = (day.plan.cutReview ?? 0) + (day.plan.cutNew ?? 0);
  if ((day.plan.plannedReview ?? 0) + (day.plan.plannedNew ?? 0) === 0 && cut === 0) return 'empty';
  // A chosen time that moved every waiting sentence to tomorrow before any was answered leaves no
  // finished day: the day stays on screen with its time choices.
  if (day.item.done && (cut === 0 || (day.summary.completed ?? 0) >= 1)) return 'done';
  if ((day.summary.completed ?? 0) >= 1) return 'continue';
  return 'start';
}

// Nothing is planned yet, but the full day would take sentences in (new sentences the day's limit
// has room for, reviews still due today): the day can take them in with its full time.
export function canTakeIn(day: Day): boolean {
  const p = day.plan;
  return (p.plannedReview ?? 0) + (p.plannedNew ?? 0) === 0 && (p.fullEstimatedMs ?? 0) > 0;
}

export interface ResumeTarget {
  sourceId: string;
  segmentId: string;
  session: string;
}

export async function resumeTarget(
  day: Day,
  deps: { resume: (planId: string) => Promise<unknown>; locate: (segmentId: string) => Promise<{ source: { id: string } } | undefined> },
): Promise<ResumeTarget | undefined> {
  const state = dayState(day);
  if (state !== 'start' && state !== 'continue') return undefined;
  const draft = (await deps.resume(day.plan.id)) as { segmentId?: unknown } | null;
  // The program names the sentence to go on with; an empty name is its word that the session
  // has nothing left (its learning day ended while the screen showed it): the sentence the
  // screen still shows would open outside any session.
  if (draft && draft.segmentId === '') return undefined;
  const segmentId = draft && typeof draft.segmentId === 'string' && draft.segmentId !== '' ? draft.segmentId : day.item.segmentId;
  if (!segmentId) return undefined;
  const found = await deps.locate(segmentId);
  if (!found) return undefined;
  return { sourceId: found.source.id, segmentId, session: day.plan.id };
}

export function minutesOf(ms: unknown): number {
  return typeof ms === 'number' && Number.isFinite(ms) && ms > 0 ? Math.max(1, Math.round(ms / 60_000)) : 0;
}

export interface BudgetOption {
  id: 'short' | 'full' | 'more';
  budgetMs: number;
  minutes: number;
}

// The time choices for a full day of `fullEstimatedMs`. A day whose full plan holds nothing offers
// no time of nothing: only more time.
export function budgetOptions(fullEstimatedMs: number | undefined): BudgetOption[] {
  const full = Math.max(0, fullEstimatedMs ?? 0);
  const out: BudgetOption[] = [];
  if (full > 360_000) out.push({ id: 'short', budgetMs: 300_000, minutes: 5 });
  if (full > 0) out.push({ id: 'full', budgetMs: full, minutes: minutesOf(full) });
  out.push({ id: 'more', budgetMs: full + 480_000, minutes: minutesOf(full + 480_000) });
  return out;
}

export function chosenOption(plan: SessionPlan, options: BudgetOption[], pending?: BudgetOption['id']): BudgetOption['id'] {
  if (pending) return pending;
  const full = plan.fullEstimatedMs ?? 0;
  const hasFull = options.some((o) => o.id === 'full');
  if (hasFull && (plan.budgetMs === null || plan.budgetMs === undefined || plan.budgetMs === full)) return 'full';
  const budget = plan.budgetMs ?? full;
  let best = options[0];
  for (const o of options) if (Math.abs(o.budgetMs - budget) < Math.abs(best.budgetMs - budget)) best = o;
  return best.id;
}

export type PlanMode = 'cut' | 'extra' | 'noExtra' | 'full';

export function planMode(plan: SessionPlan, chosen: BudgetOption['id']): PlanMode {
  if ((plan.cutReview ?? 0) + (plan.cutNew ?? 0) > 0) return 'cut';
  if ((plan.extraNew ?? 0) > 0) return 'extra';
  return chosen === 'more' ? 'noExtra' : 'full';
}

function joinNames(names: string[]): string {
  if (names.length <= 1) return names.join('');
  return names.slice(0, -1).join(', ') + ' and ' + names[names.length - 1];
}

export function planLine(plan: SessionPlan, items: PlanItem[] | undefined, chosen: BudgetOption['id']): string {
  // The items follow the plan as it now stands (a deleted source's sentences are gone from them).
  const kept = items && items.length > 0 ? items.filter((i) => i.state !== 'cut') : undefined;
  const reviews = kept ? kept.filter((i) => i.kind === 'review').length : (plan.plannedReview ?? 0);
  const fresh = kept ? kept.length - reviews : (plan.plannedNew ?? 0);
  const mode = planMode(plan, chosen);
  if (mode === 'cut') {
    const keep =
      reviews > 0 && fresh > 0
        ? t('todayCutKeepBoth', { reviews, fresh })
        : reviews > 0
          ? t('todayCutKeepReviews', { reviews })
          : fresh > 0
            ? t('todayCutKeepNew', { fresh })
            : t('todayCutKeepNone');
    const cutReview = plan.cutReview ?? 0;
    const cutNew = plan.cutNew ?? 0;
    const move =
      cutReview > 0 && cutNew > 0
        ? t('todayCutMoveBoth', { reviews: cutReview, fresh: cutNew })
        : cutReview > 0
          ? t('todayCutMoveReviews', { reviews: cutReview })
          : t('todayCutMoveNew', { fresh: cutNew });
    return keep + ' ' + move;
  }
  // Extras over an empty plan are the whole day: "the full plan, then" would speak of nothing.
  if (mode === 'extra' && items && (plan.fullEstimatedMs ?? 0) > 0) {
    const names: string[] = [];
    for (const i of items) if (i.state === 'extra' && !names.includes(i.sourceTitle)) names.push(i.sourceTitle);
    if (names.length > 0) return t('todayExtraLine', { fresh: plan.extraNew ?? 0, sources: joinNames(names) });
  }
  const sources = items ? new Set(items.filter((i) => i.state !== 'cut').map((i) => i.sourceId)).size : 0;
  const kind = reviews > 0 && fresh > 0 ? 'Both' : reviews > 0 ? 'Review' : 'New';
  if (sources > 0) return t(`todayPlan${kind}From` as 'todayPlanBothFrom', { reviews, fresh, sources });
  return t(`todayPlan${kind}` as 'todayPlanBoth', { reviews, fresh });
}

const spelled = ['Zero', 'One', 'Two', 'Three', 'Four', 'Five', 'Six', 'Seven', 'Eight', 'Nine', 'Ten', 'Eleven', 'Twelve',
  'Thirteen', 'Fourteen', 'Fifteen', 'Sixteen', 'Seventeen', 'Eighteen', 'Nineteen', 'Twenty'];

export function planMinutes(plan: SessionPlan): number {
  const m = minutesOf(plan.estimatedMs);
  return m === 0 && (plan.plannedReview ?? 0) + (plan.plannedNew ?? 0) > 0 ? 1 : m;
}

export function headline(minutes: number): string {
  return t('todayHeadMinutes', { count: minutes, word: minutes <= 20 ? spelled[minutes] : String(minutes) });
}

// The note under the time switch. More time than the library (or the day's limit on new
// sentences) can fill leaves the plan short of the option chosen; the note says by how much, so
// that the headline's smaller figure does not read as the choice being ignored.
// Extra time goes first to sentences answered earlier today that fell due again (`items` knows
// them), then to new sentences; the note says what it holds.
export function budgetNote(plan: SessionPlan, chosen: BudgetOption['id'], pending?: BudgetOption['id'], items?: readonly PlanItem[]): string {
  if (pending) return t('todayBudgetBusy');
  const mode = planMode(plan, chosen);
  if (mode === 'cut') {
    // What the shorter time kept: the most overdue reviews when there are any, else only new
    // sentences (nothing was overdue to keep).
    const kept = items && items.length > 0 ? items.filter((i) => i.state !== 'cut') : undefined;
    const reviews = kept ? kept.filter((i) => i.kind === 'review').length : (plan.plannedReview ?? 0);
    const fresh = kept ? kept.length - reviews : (plan.plannedNew ?? 0);
    if (reviews > 0) return t('todayBudgetShortNote');
    return fresh > 0 ? t('todayBudgetShortNewNote') : t('todayCutKeepNone');
  }
  if (mode === 'full') return t('todayBudgetFullNote');
  const fresh = plan.extraNew ?? 0;
  const again = (items ?? []).filter((i) => i.takenAgain && i.state !== 'cut').length;
  const budget = budgetOptions(plan.fullEstimatedMs).find((o) => o.id === chosen)?.minutes ?? 0;
  const minutes = planMinutes(plan);
  const short = minutes < budget;
  if (again > 0) {
    if (fresh > 0) {
      return short
        ? t('todayBudgetMoreAgainNewShortNote', { again, fresh, minutes, budget })
        : t('todayBudgetMoreAgainNewNote', { again, fresh });
    }
    return short ? t('todayBudgetMoreAgainShortNote', { again, minutes, budget }) : t('todayBudgetMoreAgainNote', { again });
  }
  // Extra time draws only on sources already begun; one not begun may still hold new sentences.
  if (mode === 'noExtra') return plan.sourcesBegun === false ? t('todayNoExtraNoneBegun') : t('todayNoExtraBegun');
  return short ? t('todayBudgetMoreShortNote', { fresh, minutes, budget }) : t('todayBudgetMoreNote', { fresh });
}

// The day's way through its sentences as it now stands, counted in sentences as the receipt
// counts them: each sentence kept today is one, done once its latest take is answered (a sentence
// taken in again is done when heard again, not by its earlier answer).
export function dayProgress(items: readonly { state?: string; done?: boolean }[]): { done: number; total: number } {
  let done = 0;
  let total = 0;
  for (const i of items) {
    if (i.state === 'cut') continue;
    total += 1;
    done += i.done ? 1 : 0;
  }
  return { done, total };
}

// The tape's head: done and total over the items kept today, and the minutes still to go.
export function tapeMeta(plan: SessionPlan, items: PlanItem[]): { done: number; total: number; minutesLeft: number } {
  const kept = items.filter((i) => i.state !== 'cut');
  const { done, total } = dayProgress(items);
  const T = kept.reduce((s, i) => s + (i.durationMs > 0 ? i.durationMs : 0), 0);
  const R = kept.filter((i) => !i.done).reduce((s, i) => s + (i.durationMs > 0 ? i.durationMs : 0), 0);
  const estimate = plan.estimatedMs;
  let left: number;
  if (R > 0 && T > 0 && estimate > 0) left = (estimate * R) / T;
  else left = kept.some((i) => !i.done) && estimate > 0 ? estimate : 0;
  return { done, total, minutesLeft: minutesOf(left) };
}

export function heatLevel(sentences: number): number {
  if (!(sentences > 0)) return 0;
  if (sentences < 12) return 1;
  if (sentences < 25) return 2;
  if (sentences < 40) return 3;
  return 4;
}

// Column and row (Monday first) of each day of an overview whose last day is today.
export function heatCells(days: readonly string[]): { day: string; index: number; column: number; row: number }[] {
  if (days.length === 0) return [];
  const last = days[days.length - 1];
  const lastDate = new Date(last + 'T00:00:00Z');
  const lastRow = (lastDate.getUTCDay() + 6) % 7;
  return days.map((day, at) => {
    const back = Math.round((lastDate.getTime() - new Date(day + 'T00:00:00Z').getTime()) / 86_400_000);
    // Counted back from today's cell, which sits in its weekday's row of the last column.
    const index = 25 * 7 + lastRow - back;
    return { day, index: at, column: Math.floor(index / 7), row: index % 7 };
  }).filter((c) => c.column >= 0);
}

// The learning day's date: the program's day when it is known (a page in another time zone than
// the program would count another date), else the local date of now less the day-start hours.
export function learningDate(now: Date, dayStartHour: number, programDay?: string): Date {
  if (typeof programDay === 'string' && /^\d{4}-\d{2}-\d{2}$/.test(programDay)) {
    const [y, m, d] = programDay.split('-').map(Number);
    return new Date(y, m - 1, d, 12);
  }
  return new Date(now.getTime() - dayStartHour * 3_600_000);
}

export function dateLine(date: Date): string {
  const weekday = date.toLocaleDateString('en-GB', { weekday: 'long' });
  const month = date.toLocaleDateString('en-GB', { month: 'long' });
  return `${weekday} ${date.getDate()} ${month}`.toUpperCase();
}

// The skyline over the screen: a sun low on the right in the signal colour, and a faint haze that
// thickens towards the ground elsewhere. Two inks, so two levels per cell.
export function skyLevels(x: number, y: number): { sun: number; haze: number } {
  const d = Math.hypot((x - 0.8) * 3.2, (y - 0.98) * 1.3);
  if (d < 0.42) return { sun: Math.min(1, 1.25 - 1.6 * d), haze: 0 };
  return { sun: 0, haze: Math.min(1, Math.max(0, y - 0.3) ** 2 * 1.1 + Math.max(0, 0.55 - d) * 1.2) };
}
export const skySun = (x: number, y: number) => skyLevels(x, y).sun;
export const skyHaze = (x: number, y: number) => skyLevels(x, y).haze;

const shortMonth = new Intl.DateTimeFormat('en-GB', { month: 'short' });

// The day drawn as a tape: how far through the plan, and its name and length on the label.
// `progress` is the day's way from its items when they are known (a sentence taken in again is one
// more step, and a sentence whose source is gone none); else the plan's and the summary's counts.
export function dayCassette(plan: SessionPlan, summary: SessionSummary, date: Date, progress?: { done: number; total: number }) {
  const total = progress?.total ?? Math.max(0, plan.plannedReview ?? 0) + Math.max(0, plan.plannedNew ?? 0);
  const done = progress?.done ?? Math.max(0, summary.completed ?? 0);
  return {
    progress: total > 0 ? Math.min(1, Math.max(0, done / total)) : 0,
    label: t('todayTapeName', { date: `${date.getDate()} ${shortMonth.format(date)}` }),
    sub: t('todayTapeSub', { total, minutes: planMinutes(plan) }),
    ariaLabel: t('todayTapeLabel', { done, total }),
  };
}
