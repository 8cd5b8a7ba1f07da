// The Today screen: how much listening the day holds, its time budget, the start of the day's
// session, the day's tape and the listening history.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Source } from '../api/types';
import { t } from '../i18n/i18n';
import { isTextField, KeyHint, useAction, useScope } from '../keys/keyboard';
import { AddSource } from '../library/AddSource';
import { KeepGoing } from '../library/cards';
import { safely, useDeps } from '../library/deps';
import { api, attempt, events, lastSegments, recentSources, reportError, toasts } from '../page';
import { createStore, useStore } from '../stores/store';
import { locateSessionSegment, navigate, sourcePath } from '../routes/routes';
import { errorMessage } from '../stores/errors';
import { ErrorPanel, ScreenTitle } from '../widgets/widgets';
import {
  budgetNote, budgetOptions, canTakeIn, chosenOption, dateLine, dayCassette, dayState, headline, learningDate, loadDay,
  dayProgress, planLine, planMinutes, planShowsSources, resumeTarget, skyHaze, skySun, type BudgetOption, type Day, type PlanItem,
} from './day';
import { Cassette, DitherCanvas } from '../workspace/pictures';
import { cameInOnly, DoneView, stillToday } from './Done';
import { DayTape, HeatPanel } from './panels';
import './today.css';

interface Overview {
  streak: { current: number; longest: number };
  totals: { sentences: number };
  daily: { day: string; sentences: number; accuracy: number }[];
}

const dayCalls = {
  plan: () => api.today.plan(),
  next: (id: string) => api.today.next(id),
  summary: (id: string) => api.today.summary(id),
};

const doneDeps = { api, events, attempt };

// Opens the day's session where it stands. A screen left open across the day's start hour
// still shows the day that ended: the start then reads the day afresh and begins the new one
// (`shownDay` puts it on screen), or shows it when it has nothing to start.
async function startDay(shown: Day, shownDay: (day: Day) => void): Promise<boolean> {
  const deps = {
    resume: (id: string) => api.today.resume(id),
    locate: async (id: string) => locateSessionSegment(api, day.plan.id, id),
  };
  let day = shown;
  let target = await attempt(resumeTarget(day, deps));
  if (!target) {
    const fresh = await attempt(loadDay(dayCalls));
    if (fresh && fresh.plan.id !== shown.plan.id) {
      day = fresh;
      shownDay(fresh);
      target = await attempt(resumeTarget(fresh, deps));
    }
  }
  if (!target) {
    navigate('/today');
    // Nothing to open: say why rather than do nothing.
    toasts.push('info', t(dayState(day) === 'done' ? 'todayDoneNothingToStart' : 'todayNothingToStart'));
    return false;
  }
  navigate(sourcePath(target.sourceId, { panel: 'practice', seg: target.segmentId, session: target.session }));
  return true;
}

// A start of the day asked for from anywhere (the palette): the Today screen takes it as soon as
// it knows its day, through the same action as its start key, so that both do and say the same.
const startAsked = createStore(false);
export function askStart() {
  startAsked.set(true);
  navigate('/today');
}

// The recent sources that still exist, in recent order; without any, the newest three. A source
// whose import failed or was cancelled has nothing to keep going with: Tasks is where it is mended.
export function keepGoingSources(sources: readonly Source[], recent: readonly string[]): Source[] {
  const byId = new Map(sources.filter((x) => x.status !== 'failed' && x.status !== 'cancelled').map((x) => [x.id, x]));
  const kept = recent.map((id) => byId.get(id)).filter((x): x is Source => !!x).slice(0, 3);
  if (kept.length > 0) return kept;
  const created = (x: Source) => (typeof x.createdAt === 'number' ? x.createdAt : 0);
  return [...byId.values()].sort((a, b) => created(b) - created(a)).slice(0, 3);
}

type Loaded<T> = { state: 'loading' } | { state: 'failed'; error: string; cause: unknown } | { state: 'ready'; value: T };

// `keep`: a reload shows the last value until the new one arrives, instead of loading.
function useLoad<T>(load: () => Promise<T>, key: number, keep = false): Loaded<T> {
  const [v, setV] = useState<{ key: number; value: Loaded<T> }>({ key, value: { state: 'loading' } });
  const latest = useRef(load);
  latest.current = load;
  useEffect(() => {
    let live = true;
    latest.current().then(
      (value) => live && setV({ key, value: { state: 'ready', value } }),
      (err: unknown) => live && setV({ key, value: { state: 'failed', error: errorMessage(err), cause: err } }),
    );
    return () => {
      live = false;
    };
  }, [key]);
  return v.key === key || (keep && v.value.state === 'ready') ? v.value : { state: 'loading' };
}

export function TodayScreen() {
  useScope('today');
  const { fileDialogs, fileDrops } = useDeps();
  const [dayKey, setDayKey] = useState(0);
  const [sourcesKey, setSourcesKey] = useState(0);
  const sources = useLoad(() => api.library.list() as Promise<Source[]>, sourcesKey, true);
  const loaded = useLoad(() => loadDay(dayCalls), dayKey);
  const settings = useLoad(() => api.settings.get() as Promise<{ dayStartHour?: number; newLimit?: number }>, 0);
  const overview = useLoad(() => api.stats.overview(182) as Promise<Overview>, 0);
  const [day, setDay] = useState<Day | null>(null);
  const [items, setItems] = useState<PlanItem[] | undefined>(undefined);
  const [pending, setPending] = useState<BudgetOption['id'] | undefined>(undefined);
  const [starting, setStarting] = useState(false);
  const budgetGroup = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (loaded.state === 'ready') setDay(loaded.value);
    // A reload in the background (after an import or a choice of time) that fails leaves the
    // screen's counts as they were: say so.
    if (loaded.state === 'failed' && day) {
      reportError(loaded.cause);
    }
  }, [loaded]);
  // A source imported while the screen is open (from its own form, or one that was running) counts
  // at once: in the library, and in the day, which the program shapes again to the time chosen.
  useEffect(
    () => safely(() => events.importProgress.on((j) => {
      if (j.state !== 'done' || j.id.startsWith('model:')) return;
      setSourcesKey((k) => k + 1);
      setDayKey((k) => k + 1);
    }), () => {}),
    [],
  );
  const recent = useStore(recentSources.store);
  const lastSegs = useStore(lastSegments.store);
  useEffect(() => {
    if (sources.state === 'ready') lastSegments.prune(sources.value.map((x) => x.id));
  }, [sources]);

  // The plan's items, asked again whenever the plan reads differently: a library change reshapes
  // the same plan (an import on a day nothing was answered in, a deletion), and its list with it.
  // An answer for an older plan is dropped; the list of a plan reshaped stays until the new one comes.
  const planId = day?.plan.id;
  const planMark = day ? JSON.stringify(day.plan) : undefined;
  const itemsOf = useRef<string | undefined>(undefined);
  useEffect(() => {
    if (!planId) return undefined;
    let live = true;
    if (itemsOf.current !== planId) setItems(undefined);
    itemsOf.current = planId;
    attempt(api.today.items(planId) as Promise<PlanItem[]>).then((list) => {
      if (live && Array.isArray(list)) setItems(list);
    });
    return () => {
      live = false;
    };
  }, [planId, planMark]);

  const hour = settings.state === 'ready' && typeof settings.value.dayStartHour === 'number' ? settings.value.dayStartHour : 4;
  const ov = overview.state === 'ready' ? overview.value : undefined;
  const state = day ? dayState(day) : undefined;
  const active = state === 'start' || state === 'continue';
  const still = day && state === 'done' ? stillToday(day.summary) : { due: 0, fresh: 0 };
  const canTakeInMore = still.due > 0 || still.fresh > 0;

  const start = useCallback(() => {
    if (!day || starting || pending) return;
    setStarting(true);
    void startDay(day, (fresh) => {
      setDay(fresh);
      // A load of the ended day still on its way must not put it back.
      setDayKey((k) => k + 1);
    }).finally(() => setStarting(false));
  }, [day, starting, pending]);

  const choose = async (option: BudgetOption): Promise<Day | undefined> => {
    if (!day || pending) return undefined;
    const hadFocus = budgetGroup.current?.contains(document.activeElement) ?? false;
    setPending(option.id);
    try {
      const plan = (await api.today.planWith({ budgetMs: option.budgetMs })) as Day['plan'];
      const [item, summary, list] = await Promise.all([
        api.today.next(plan.id) as Promise<Day['item']>,
        api.today.summary(plan.id) as Promise<Day['summary']>,
        api.today.items(plan.id) as Promise<PlanItem[]>,
      ]);
      const next = { plan, item, summary };
      setDay(next);
      setItems(Array.isArray(list) ? list : undefined);
      // A load of the day that started before this choice (an import that finished meanwhile)
      // would put the old plan back over it: a new key drops its answer and asks again.
      setDayKey((k) => k + 1);
      return next;
    } catch (err) {
      reportError(err);
      return undefined;
    } finally {
      setPending(undefined);
      if (hadFocus) requestAnimationFrame(() => budgetGroup.current?.querySelector<HTMLInputElement>('input:checked')?.focus());
    }
  };

  // Focus goes to the start of the day once it is drawn and can be pressed: a frame callback can
  // come before the render that draws it.
  const focusStart = useRef(false);
  const [, setFocusTick] = useState(0);
  useEffect(() => {
    if (!focusStart.current) return;
    const button = document.querySelector<HTMLButtonElement>('.today-start');
    if (button && !button.disabled) {
      focusStart.current = false;
      button.focus();
    }
  });
  const focusStartButton = () => {
    focusStart.current = true;
    setFocusTick((n) => n + 1);
  };

  // The empty day's plan takes in the new sentences through the longer budget, as "more" does.
  const takeIn = async () => {
    if (!day) return;
    const full = budgetOptions(day.plan.fullEstimatedMs).find((o) => o.id === 'full');
    if (!full) return;
    const next = await choose(full);
    if (!next) return;
    if (dayState(next) === 'empty') toasts.push('info', t('todayNoExtra'));
    else focusStartButton();
  };

  // A finished day takes in what fell due since, and what came in: the full day holds them (more
  // time, when that was the choice, holds them too).
  const takeInMore = async () => {
    if (!day) return;
    const options = budgetOptions(day.plan.fullEstimatedMs);
    const chosen = chosenOption(day.plan, options);
    const option = options.find((o) => o.id === (chosen === 'more' ? 'more' : 'full')) ?? options[options.length - 1];
    const next = await choose(option);
    if (!next) return;
    if (dayState(next) === 'done') toasts.push('info', t('doneNothingToTakeIn'));
    else focusStartButton();
  };

  const date = learningDate(new Date(), hour, day?.plan.day);
  const noSources = sources.state === 'ready' && sources.value.length === 0;
  // The day does not wait for the library's list when its plan shows that there is a library.
  const showDay = day !== null && (sources.state === 'ready' ? !noSources : planShowsSources(day.plan));
  const offerTakeIn = showDay && state === 'empty' && canTakeIn(day!);
  // The one start of the day, for the start key and the palette: it does what the screen's button
  // for the day offers (start or carry on, take in new sentences, take in what is still due), and
  // with nothing to start says why instead of doing nothing.
  const canStart = noSources || showDay;
  // The day's start that appears while the screen is open (the first source's import finished)
  // takes the focus from a button of the form that started it, so that the key its button shows
  // starts the day rather than pressing that button again. A field being typed in keeps it.
  const startShown = showDay && active;
  const startWasShown = useRef<boolean | undefined>(undefined);
  useEffect(() => {
    // Counted from the first time the screen shows what the day and the library are.
    if (sources.state !== 'ready' || day === null) return;
    const before = startWasShown.current;
    startWasShown.current = startShown;
    if (before !== false || !startShown) return;
    const focused = document.activeElement;
    if (!focused || focused === document.body || (focused.closest('.add-source') && !isTextField(focused))) focusStartButton();
  });
  const startAction = () => {
    if (pending !== undefined) return;
    if (noSources) toasts.push('info', t('todayNothingToStartNoSources'));
    else if (active) start();
    else if (state === 'done') {
      if (canTakeInMore) void takeInMore();
      else toasts.push('info', t('todayDoneNothingToStart'));
    } else if (offerTakeIn) void takeIn();
    else toasts.push('info', t('todayNothingToStart'));
  };
  useAction('today.start', startAction, canStart);
  const asked = useStore(startAsked);
  useEffect(() => {
    if (!asked) return;
    // A day that cannot be read shows its failure; the ask is not kept for a later visit.
    if (sources.state === 'failed' || (loaded.state === 'failed' && !day)) startAsked.set(false);
    if (!canStart || pending !== undefined || starting) return;
    startAsked.set(false);
    startAction();
  });
  // Left before the day was known: the ask is not kept for a later visit. (A remount on the
  // same address is not a leave.)
  useEffect(() => () => {
    if (!/^#?(\/today([/?].*)?)?$/.test(window.location.hash)) startAsked.set(false);
  }, []);

  return (
    <div className="today">
      <div className="today-sky" aria-hidden="true">
        <DitherCanvas className="today-sky-haze" cell={3} level={skyHaze} ink="--faint" />
        <DitherCanvas className="today-sky-sun" cell={3} level={skySun} ink="--sig" />
      </div>
      <p className="eyebrow today-date">
        {dateLine(date)}
        {ov && ov.streak.current > 0 ? ` · DAY ${ov.streak.current}` : ''}
      </p>
      {noSources && (
        <>
          <ScreenTitle title={t('navToday')}>{t('navToday')}</ScreenTitle>
          <p className="today-lede">{t(fileDrops ? 'todayStartBody' : fileDialogs ? 'todayStartBodyChoose' : 'todayStartBodyLink')}</p>
        </>
      )}
      {!noSources && !showDay && (
        <>
          <ScreenTitle title={t('navToday')} hidden>{t('navToday')}</ScreenTitle>
          {loaded.state === 'failed' && (
            <ErrorPanel message={loaded.error} onRetry={() => setDayKey((k) => k + 1)} />
          )}
        </>
      )}
      {showDay && state === 'done' && (
        <>
          <ScreenTitle title={t('navToday')} hidden>{t('navToday')}</ScreenTitle>
          <DoneView
            day={day!}
            dayItems={items}
            date={date}
            dayStartHour={hour}
            deps={doneDeps}
            streak={ov?.streak.current}
            daily={ov?.daily}
            pending={pending !== undefined}
            onBringBack={() => {
              const full = budgetOptions(day!.plan.fullEstimatedMs).find((o) => o.id === 'full')!;
              void choose(full);
            }}
            onTakeIn={() => void takeInMore()}
          />
        </>
      )}
      {showDay && state === 'empty' && (
        <>
          <ScreenTitle title={t('navToday')}>{t('todayEmptyTitle')}</ScreenTitle>
          {offerTakeIn ? (
            <div className="today-take-in">
              <p className="today-lede">{t(cameInOnly(day!.summary) ? 'todayEmptyNewBody' : 'todayEmptyAddableBody')}</p>
              <button type="button" className="button button-sig btn" disabled={pending !== undefined} onClick={() => void takeIn()}>
                {t('todayTakeInNew')}
                <KeyHint action="today.start" />
              </button>
              <p className="muted today-budget-note" aria-live="polite">{pending ? t('todayBudgetBusy') : ''}</p>
            </div>
          ) : (
            <p className="today-lede">{t('todayEmptyBody')}</p>
          )}
        </>
      )}
      {showDay && active && (
        <DayPanel
          day={day!}
          date={date}
          items={items}
          pending={pending}
          starting={starting}
          onStart={start}
          onChoose={(o) => void choose(o)}
          groupRef={budgetGroup}
        />
      )}
      <div className="today-grid">
        <HeatPanel daily={ov?.daily} streak={ov?.streak} total={ov?.totals.sentences} failed={overview.state === 'failed'} />
        <div className="today-side">
          {sources.state === 'ready' && keepGoingSources(sources.value, recent).length > 0 && (
            <KeepGoing sources={keepGoingSources(sources.value, recent)} lastSegments={lastSegs} />
          )}
          {sources.state === 'ready' && <AddSource listsImports={false} />}
        </div>
      </div>
    </div>
  );
}

function DayPanel({ day, date, items, pending, starting, onStart, onChoose, groupRef }: {
  day: Day;
  date: Date;
  items: PlanItem[] | undefined;
  pending: BudgetOption['id'] | undefined;
  starting: boolean;
  onStart: () => void;
  onChoose: (o: BudgetOption) => void;
  groupRef: React.RefObject<HTMLDivElement | null>;
}) {
  const options = budgetOptions(day.plan.fullEstimatedMs);
  const chosen = chosenOption(day.plan, options, pending);
  const minutes = planMinutes(day.plan);
  const state = dayState(day);
  const note = budgetNote(day.plan, chosen, pending, items);
  // The plan's items know what the counts of the plan and the summary do not: a sentence taken in
  // again is done only once heard again, and one whose source was deleted is gone.
  const progress = items && items.length > 0 ? dayProgress(items) : undefined;
  const total = progress?.total ?? (day.plan.plannedReview ?? 0) + (day.plan.plannedNew ?? 0);
  const doneCount = progress?.done ?? day.summary.completed;
  const tape = dayCassette(day.plan, day.summary, date, progress);
  return (
    <section className="today-day">
      <div className="today-day-main">
        <ScreenTitle title={t('navToday')} className="today-hl">
          {headline(minutes)}
          <br />
          <em>{t('todayHeadRest')}</em>
        </ScreenTitle>
        <p className="today-lede">
          {planLine(day.plan, items, chosen)}
          {state === 'continue' ? ' ' + t('todayPlanDone', { done: doneCount, total }) : ''}
        </p>
        <div className="today-budget">
          <div ref={groupRef} className="segmented" role="radiogroup" aria-label={t('todayBudgetLabel')}>
            {options.map((o) => (
              <label key={o.id} className={o.id === chosen ? 'segment is-on' : 'segment'}>
                <input
                  type="radio"
                  name="today-budget"
                  value={o.id}
                  checked={o.id === chosen}
                  disabled={pending !== undefined && o.id !== chosen}
                  onChange={() => o.id !== chosen && !pending && onChoose(o)}
                  onKeyDown={(e) => {
                    // The time chosen takes no key of its own (arrows choose another): Space, as
                    // the start shows, and Enter start the day from here.
                    if ((e.key !== ' ' && e.key !== 'Enter') || o.id !== chosen || e.ctrlKey || e.metaKey || e.altKey) return;
                    e.preventDefault();
                    if (!starting && pending === undefined) onStart();
                  }}
                />
                {t('todayBudgetMinutes', { minutes: o.minutes })}
              </label>
            ))}
          </div>
          <p className="muted today-budget-note" aria-live="polite">{note}</p>
        </div>
        <button type="button" className="button button-sig today-start btn" disabled={starting || pending !== undefined} onClick={onStart}>
          {state === 'continue' ? t('todayResumeDay') : t('todayStartDay')}
          <KeyHint action="today.start" />
        </button>
      </div>
      <div className="today-cassette">
        <Cassette progress={tape.progress} label={tape.label} sub={tape.sub} ariaLabel={tape.ariaLabel} playing={starting} />
      </div>
      {items && items.length > 0 && <DayTape plan={day.plan} items={items} />}
    </section>
  );
}
