// The Today screen once the day's plan is finished: the day's receipt and what comes tomorrow.
import { useState } from 'react';
import { t } from '../i18n/i18n';
import { KeyHint } from '../keys/keyboard';
import { habitOf, type Habit } from '../mistakes/model';
import { routeHref } from '../routes/routes';
import { dateLine, heatLevel, type Day, type PlanItem } from './day';
import { HardestCard, PaceCard, type DoneDeps, type Hardest } from './DoneCards';
import { heatText } from './panels';

export const printedKey = 'dovira.printed.v1';
const decided = new Map<string, boolean>();

interface SessionStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

// Whether the receipt prints for this plan: once per plan in the window's session, decided once
// per page so a redraw never replays it, and never animated under reduced motion.
export function shouldPrint(planId: string, storage: SessionStore | null, reducedMotion: boolean, cache = decided): boolean {
  if (!storage || !planId) return false;
  const known = cache.get(planId);
  if (known !== undefined) return known;
  let isNew = false;
  try {
    isNew = storage.getItem(printedKey) !== planId;
    if (isNew) storage.setItem(printedKey, planId);
  } catch {
    isNew = false;
  }
  const print = isNew && !reducedMotion;
  cache.set(planId, print);
  return print;
}

function sessionStorageOrNull(): SessionStore | null {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
}

const prefersReducedMotion = () => globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;


const habitLabel = { small: 'habitSmallShort', sounds: 'habitSoundsShort', split: 'habitSplitShort', other: 'doneTrippedOther' } as const;

export function trippedRows(mistakes: unknown): { habit: Habit; count: number }[] {
  const counts: Record<Habit, number> = { small: 0, sounds: 0, split: 0, other: 0 };
  if (Array.isArray(mistakes)) {
    for (const m of mistakes) {
      if (!m || typeof m !== 'object') continue;
      const { type, count } = m as { type?: unknown; count?: unknown };
      if (typeof type === 'string' && typeof count === 'number' && count > 0) // The receipt counts by type alone: the near-sound rule needs the words.
      counts[habitOf({ type, nearSound: false })] += count;
    }
  }
  return (['small', 'sounds', 'split', 'other'] as Habit[]).filter((h) => counts[h] > 0).map((h) => ({ habit: h, count: counts[h] }));
}

export function spentText(ms: number): string {
  return ms < 60_000 ? t('doneUnderMinute') : t('doneMinutes', { count: Math.round(ms / 60_000) });
}

interface SummaryFields {
  completed?: number;
  reviewCount?: number;
  newCount?: number;
  accuracy?: number;
  durationMs?: number;
  items?: { clean?: boolean; hintsUsed?: number }[];
  mistakes?: unknown;
  hardest?: Hardest | null;
  nearSoundCount?: number;
  tomorrowDue?: number;
  todayDue?: number;
  newWaiting?: number;
  cameIn?: number;
}

// What the finished day can still take in: reviews due before the day ends (sentences missed
// earlier come back within minutes) and new sentences that came in after the plan was made.
export function stillToday(summary: unknown): { due: number; fresh: number } {
  const s = (summary ?? {}) as SummaryFields;
  const count = (n: unknown) => (typeof n === 'number' && n > 0 ? n : 0);
  return { due: count(s.todayDue), fresh: count(s.newWaiting) };
}

// Whether every new sentence the day can take in came from a source added after its plan was
// made; others (a limit raised since, a source whose import was still running) can only be said
// to be addable.
export function cameInOnly(summary: unknown): boolean {
  const s = (summary ?? {}) as SummaryFields;
  const fresh = typeof s.newWaiting === 'number' ? s.newWaiting : 0;
  return fresh > 0 && typeof s.cameIn === 'number' && s.cameIn >= fresh;
}

// The day's sentences that wait for a source that cannot be played now (its file was gone at a
// start): the session passed over them, so the day looks finished without them. By source title.
export function waitingOf(dayItems: PlanItem[] | undefined): { count: number; titles: string } {
  const waiting = (dayItems ?? []).filter((i) => i.waiting === true);
  const titles = [...new Set(waiting.map((i) => i.sourceTitle))].map((x) => `“${x}”`).join(', ');
  return { count: waiting.length, titles };
}

export function DoneView({ day, dayItems, date, dayStartHour, streak, daily, pending, onBringBack, onTakeIn, deps }: {
  day: Day;
  dayItems?: PlanItem[];
  date: Date;
  dayStartHour: number;
  deps: DoneDeps;
  streak?: number;
  daily?: { day: string; sentences: number; accuracy: number }[];
  pending: boolean;
  onBringBack: () => void;
  onTakeIn?: () => void;
}) {
  const [printing] = useState(() => shouldPrint(day.plan.id, sessionStorageOrNull(), prefersReducedMotion()));
  const last14 = (daily ?? []).slice(-14);
  const s = day.summary as SummaryFields;
  const completed = s.completed ?? 0;
  const items = Array.isArray(s.items) ? s.items : [];
  const clean = items.filter((i) => i.clean).length;
  const hints = items.reduce((n, i) => n + (i.hintsUsed ?? 0), 0);
  const rows = trippedRows(s.mistakes);
  const tomorrow = s.tomorrowDue ?? 0;
  const cut = (day.plan.cutReview ?? 0) + (day.plan.cutNew ?? 0);
  const mistakeTotal = rows.reduce((n, r) => n + r.count, 0);
  const still = stillToday(s);
  const waiting = waitingOf(dayItems);
  return (
    <div className={printing ? 'done is-printing' : 'done'}>
      <section className={printing ? 'paper is-printing' : 'paper'} aria-label={t('doneReceiptLabel')}>
        <h2>{t('doneReceiptTitle')}</h2>
        <p className="eyebrow">{dateLine(date)}</p>
        <dl className="receipt-rows">
          <div><dt>{t('doneSentences')}</dt><dd>{completed} <small>{t('doneSentencesSplit', { review: s.reviewCount ?? 0, fresh: s.newCount ?? 0 })}</small></dd></div>
          <div><dt>{t('doneClean')}</dt><dd>{clean}</dd></div>
          <div><dt>{t('doneHints')}</dt><dd>{hints}</dd></div>
          <div><dt>{t('doneTimeSpent')}</dt><dd>{spentText(s.durationMs ?? 0)}</dd></div>
          <div className="receipt-big"><dt>{t('doneAccuracy')}</dt><dd>{completed > 0 ? `${Math.round(Math.min(1, Math.max(0, s.accuracy ?? 0)) * 100)}%` : '–'}</dd></div>
        </dl>
        <h3>{t('doneTripped')}</h3>
        {rows.length === 0 ? (
          <p>{t('doneTrippedNone')}</p>
        ) : (
          <dl className="receipt-rows">
            {rows.map((r) => (
              <div key={r.habit}>
                <dt>{t(habitLabel[r.habit])}</dt>
                <dd>
                  <span aria-hidden="true" className="receipt-blocks">{'▮'.repeat(Math.min(12, r.count))}</span>
                  <span className="visually-hidden">{t('doneTrippedRow', { count: r.count })}</span>
                  <span aria-hidden="true"> {r.count}</span>
                </dd>
              </div>
            ))}
            {s.hardest?.word ? <div><dt>{t('doneHardestWord')}</dt><dd lang="en">{s.hardest.word}</dd></div> : null}
          </dl>
        )}
        {(s.nearSoundCount ?? 0) > 0 && <p className="muted">{t('doneNearSounds', { count: s.nearSoundCount ?? 0 })}</p>}
        <dl className="receipt-rows">
          {still.due > 0 && <div><dt>{t('doneStillToday')}</dt><dd>{t('doneTomorrowDue', { count: still.due })}</dd></div>}
          <div><dt>{t('doneTomorrow')}</dt><dd>{t('doneTomorrowDue', { count: tomorrow })}</dd></div>
          {streak !== undefined && <div><dt>{t('doneStreak')}</dt><dd>{t('doneStreakDays', { count: streak })}</dd></div>}
        </dl>
        {items.length > 0 && (
          <div className="receipt-barcode">
            <span className="barcode" aria-hidden="true">
              {items.map((item, i) => <i key={i} className={item.clean ? 'bar is-clean' : 'bar'} />)}
            </span>
            <span className="visually-hidden">{t('doneBarcodeLabel', { clean, total: items.length })}</span>
            <small aria-hidden="true">{t('doneBarcodeNote')}</small>
          </div>
        )}
      </section>
      <div className="done-side">
        <p className="done-verdict">{streak && streak > 0 ? t('doneInTheBookDay', { count: streak }) : t('doneInTheBook')}</p>
        {waiting.count > 0 && (
          <p className="done-waiting">
            {t('doneWaitingLine', { count: waiting.count, titles: waiting.titles })}{' '}
            <a href={routeHref('/tasks')}>{t('doneWaitingTasks')}</a>
          </p>
        )}
        {(still.due > 0 || still.fresh > 0) && (
          <div className="done-more">
            {still.due > 0 && <p>{t('doneTodayDueLine', { count: still.due })}</p>}
            {still.fresh > 0 && <p>{t(cameInOnly(s) ? 'doneNewWaitingLine' : 'doneNewAddableLine', { count: still.fresh })}</p>}
            {onTakeIn && (
              <button type="button" className="button button-sig btn done-take-in" disabled={pending} onClick={onTakeIn}>
                {t('donePractiseMore', { count: still.due + still.fresh })}
                <KeyHint action="today.start" />
              </button>
            )}
          </div>
        )}
        <p>{tomorrow > 0 ? t('doneTomorrowLine', { count: tomorrow }) : t('doneTomorrowNone')}</p>
        {cut > 0 && (
          <button type="button" className="btn" disabled={pending} onClick={onBringBack}>{t('todayBringBack', { count: cut })}</button>
        )}
        {last14.length > 0 && (
          <div className="done-days-box">
            <div className="done-days" role="group" aria-label={t('doneLastDays')}>
              {last14.map((d, i) => {
                const text = heatText(d, i === last14.length - 1);
                return <span key={d.day} className={`done-day heat-${heatLevel(d.sentences)}`} title={text} aria-label={text} role="img" />;
              })}
            </div>
            <span className="muted">{t('doneLastDaysNote')}</span>
          </div>
        )}
        {s.hardest && (s.hardest.segmentId || s.hardest.text) ? <HardestCard hardest={s.hardest} dayStartHour={dayStartHour} today={day.plan.day} session={day.plan.id} deps={deps} /> : null}
        <PaceCard deps={deps} />
        <p className="done-links">
          {mistakeTotal > 0 && <a href={routeHref('/mistakes')}>{t('doneSeeWords')}</a>}
          <a href={routeHref('/stats')}>{t('todayOpenStats')}</a>
        </p>
      </div>
    </div>
  );
}
