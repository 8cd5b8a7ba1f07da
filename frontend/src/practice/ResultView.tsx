// The practice pane turns into this view once a sentence is done: how the first check went, the
// stamp, where the answer slipped, when the sentence comes back, the cards of the vocabulary,
// translation and AI screens, the grade row and the way on.
import { Fragment, useEffect, useRef, useState, type CSSProperties, type FocusEvent, type ReactNode } from 'react';
import type { Segment } from '../api/types';
import { t, type MessageKey } from '../i18n/i18n';
import { KeyHint, useAction } from '../keys/keyboard';
import { api, attempt } from '../page';
import { routeHref } from '../routes/routes';
import { createStore, useStore, type Store } from '../stores/store';
import { Icon } from '../widgets/Icon';
import { useWorkspace, type WorkspaceContext } from '../workspace/Workspace';
import { resultCards, type CheckedResult } from './cards';
import { ComesBack } from './ComesBack';
import { diffCounts, diffTokens, mistakeType, slipRows, slipText, type DiffToken, type Outcome, type SlipRow } from './result';
import './result.css';

export interface ResultViewProps {
  segment: Segment;
  // The sentence's words in layout order; a diff token's `expectedIdx` indexes them.
  words: readonly string[];
  // Null when the answer was shown before any check.
  result: CheckedResult | null;
  outcome: Outcome;
  // Indices (into `words`) of the words revealed by hints, before or after the check.
  revealed: ReadonlySet<number>;
  manualGrading: boolean;
  // The grade already saved right after the check (manual grading off), else null.
  savedGrade: number | null;
  // The due time that save answered; the first check's own due time stands in until then.
  dueAt?: number;
  // Bumps per attempt so that per-attempt state (cards, picked grade) starts afresh.
  attempt: number;
  // Recreates the practice pane for the same segment as a new attempt.
  onTryAgain(): void;
  // The sentence was accepted while the user corrected it, so the check key they are used to
  // pressing next would otherwise move on before this view was seen: that press only brings the
  // user to Continue.
  holdContinue?: boolean;
}

const grades = [1, 2, 3, 4] as const;
const gradeKeys: Record<number, MessageKey> = { 1: 'resultGrade1', 2: 'resultGrade2', 3: 'resultGrade3', 4: 'resultGrade4' };
export const TEST_gradeKeys = Object.values(gradeKeys);

// Words are heard a little before and after their timing so that their edges are not cut.
const wordPadMs = 80;
const defaultDayStartHour = 4;

export const percentOf = (accuracy: number) => Math.round(Math.min(1, Math.max(0, Number.isFinite(accuracy) ? accuracy : 0)) * 100);

const validGrade = (g: unknown) => (typeof g === 'number' && grades.includes(g as 1) ? g : 3);

export type ContinueKind = 'todayFinish' | 'todayAgain' | 'todayNewDay' | 'drillFinish' | 'practiceFinish' | 'practiceNext';

// What Continue leads to: the end of the Today session, of a drill, of the source, or the next
// sentence. In a session, a sentence left unanswered (its answer shown) stays to do: on the last
// step it comes back afresh instead of ending the day. An answer checked once a new learning day
// had begun belongs to no session: Continue leads to the new day.
export function continueKind(p: {
  session: boolean;
  position?: number;
  total?: number;
  drill?: { hasNext: boolean } | null;
  lastInSource: boolean;
  answered?: boolean;
  newDay?: boolean;
}): ContinueKind {
  if (p.session && p.newDay) return 'todayNewDay';
  if (p.session) {
    const last = p.position !== undefined && p.total !== undefined && p.position >= p.total;
    if (!last) return 'practiceNext';
    return p.answered === false ? 'todayAgain' : 'todayFinish';
  }
  if (p.drill) return p.drill.hasNext ? 'practiceNext' : 'drillFinish';
  return p.lastInSource ? 'practiceFinish' : 'practiceNext';
}

interface TimedWord {
  startMs?: unknown;
  endMs?: unknown;
}

// The stretch of one word from the segment's timings, or null when those timings do not line
// up with the sentence's words (then the whole sentence plays).
export function wordStretch(segment: Segment, wordCount: number, index: number): [number, number] | null {
  const timings = Array.isArray(segment.words) ? (segment.words as TimedWord[]) : [];
  if (timings.length !== wordCount || index < 0 || index >= wordCount) return null;
  const { startMs, endMs } = timings[index] ?? {};
  if (typeof startMs !== 'number' || typeof endMs !== 'number' || !(endMs > startMs)) return null;
  return [Math.max(0, startMs - wordPadMs), endMs + wordPadMs];
}

// An answer of a Today session that the program kept outside the session because the session's
// learning day had ended by then: neither day's receipt counts it, and Statistics counts it on
// the day the program stored it under. Both days are the program's labels, read as dates (the
// page's own clock and time zone have no say).
export function countedOnNewDay(result: CheckedResult | null, session: string | undefined, sessionDay: string | undefined): string | null {
  if (!result || !session || !sessionDay) return null;
  const day = typeof result.day === 'string' && /^\d{4}-\d{2}-\d{2}$/.test(result.day) ? result.day : null;
  if (!day || result.sessionId === session || day === sessionDay) return null;
  return day;
}

function NewDayNote({ sessionDay, countedOn, dayStartHour }: { sessionDay: string; countedOn: string; dayStartHour: number }) {
  const long = (label: string) => {
    const [y, m, d] = label.split('-').map(Number);
    return new Date(y, m - 1, d).toLocaleDateString('en-GB', { weekday: 'long', day: 'numeric', month: 'long' });
  };
  return (
    <p className="result-new-day" role="status">
      {t('resultNewDay', {
        time: `${String(dayStartHour).padStart(2, '0')}:00`,
        was: long(sessionDay),
        date: long(countedOn),
      })}
    </p>
  );
}

export function ResultView(props: ResultViewProps) {
  // Everything picked or saved belongs to one attempt; a new one starts from scratch.
  return <ResultBody key={`${props.attempt}:${props.result?.attemptId ?? ''}`} {...props} />;
}

function useDayStartHour(): number | null {
  const [hour, setHour] = useState<number | null>(null);
  useEffect(() => {
    let live = true;
    (api.settings.get() as Promise<{ dayStartHour?: unknown } | null>).then(
      (s) => live && setHour(typeof s?.dayStartHour === 'number' ? s.dayStartHour : defaultDayStartHour),
      () => live && setHour(defaultDayStartHour),
    );
    return () => {
      live = false;
    };
  }, []);
  return hour;
}

const noSegments: Store<{ segments: Segment[] }> = createStore({ segments: [] });

function useLastInSource(ws: WorkspaceContext | null, segmentId: string): boolean {
  const list = useStore<{ segments: Segment[] }>(ws?.controller.view ?? noSegments).segments;
  return list.length > 0 && list[list.length - 1].id === segmentId;
}

function ResultBody({ segment, words, result, outcome, revealed, manualGrading, savedGrade, dueAt, onTryAgain, holdContinue }: ResultViewProps) {
  const ws = useWorkspace();
  const hour = useDayStartHour();
  const lastInSource = useLastInSource(ws, segment.id);
  const tokens = result ? diffTokens(result.ops) : [];
  const [picked, setPicked] = useState(() => validGrade(result?.suggestedGrade));
  const lastSaved = useRef<number | null>(savedGrade);
  const [due, setDue] = useState(() => (dueAt && dueAt > 0 ? dueAt : result && result.dueAt > 0 ? result.dueAt : 0));
  // The grade the shown time was worked out for, when the user picked it.
  const [dueGrade, setDueGrade] = useState<number | null>(null);
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const mounted = useRef(true);
  const continueRef = useRef<HTMLButtonElement>(null);
  const slipsRef = useRef<HTMLElement>(null);
  const held = useRef(holdContinue === true);
  const viewRef = useRef<HTMLDivElement>(null);
  // Where the focus was when a save began: the buttons are disabled meanwhile, which drops it.
  const focusBefore = useRef<HTMLElement | null>(null);

  // The pane's own save may answer after this view appears.
  useEffect(() => {
    if (savedGrade !== null) lastSaved.current = savedGrade;
  }, [savedGrade]);
  useEffect(() => {
    if (dueAt && dueAt > 0) setDue(dueAt);
  }, [dueAt]);

  useEffect(() => {
    mounted.current = true;
    // While held the focus stays where the user was typing (or, when that field went away with
    // the answer, on the view itself); Enter on a focused Continue would press it without passing
    // through the key map.
    const active = document.activeElement;
    if (!held.current) continueRef.current?.focus({ preventScroll: true });
    else if (!active || active === document.body) viewRef.current?.focus({ preventScroll: true });
    slipsRef.current?.scrollIntoView?.({ block: 'nearest' });
    return () => {
      mounted.current = false;
    };
  }, []);

  const begin = () => {
    busyRef.current = true;
    const active = document.activeElement;
    focusBefore.current = active instanceof HTMLElement && viewRef.current?.contains(active) ? active : continueRef.current;
    setBusy(true);
  };
  const end = () => {
    busyRef.current = false;
    if (mounted.current) setBusy(false);
  };

  // A button disabled while busy drops the focus; once they are pressable again it goes back
  // where it was, so that the keys and Tab go on from there.
  useEffect(() => {
    if (busy) return;
    const before = focusBefore.current;
    focusBefore.current = null;
    const active = document.activeElement;
    if (!before || (active && active !== document.body)) return;
    const back = before.isConnected && !(before as HTMLButtonElement).disabled ? before : continueRef.current;
    back?.focus({ preventScroll: true });
  }, [busy]);

  // Any other control of the view (a card's button) that turns disabled or goes away while it has
  // the focus hands it to the control before it, not to the page body.
  const onBlur = (e: FocusEvent<HTMLDivElement>) => {
    const lost = e.target as HTMLElement;
    if (e.relatedTarget !== null || busyRef.current) return;
    const view = e.currentTarget;
    void Promise.resolve().then(() => {
      const active = document.activeElement;
      if (!mounted.current || (active && active !== document.body)) return;
      if (lost.isConnected && !(lost as HTMLButtonElement).disabled) return;
      (focusBeside(view, lost) ?? view).focus({ preventScroll: true });
    });
  };

  const save = async (grade: number): Promise<boolean> => {
    if (!result) return true;
    const answer = await attempt(api.practice.setGrade(result.attemptId, grade) as Promise<{ dueAt?: unknown } | null>);
    if (answer === undefined) return false;
    lastSaved.current = grade;
    const next = answer?.dueAt;
    if (mounted.current && typeof next === 'number' && next > 0) {
      setDue(next);
      setDueGrade(grade);
    }
    return true;
  };

  const pick = async (grade: number) => {
    if (!manualGrading || !result || busyRef.current) return;
    setPicked(grade);
    if (grade === lastSaved.current) return;
    begin();
    try {
      await save(grade);
    } finally {
      end();
    }
  };

  const onContinue = async () => {
    if (busyRef.current) return;
    begin();
    try {
      // Also retries a save that failed, so Continue never leaves an unsaved grade behind.
      if (result && picked !== lastSaved.current && !(await save(picked))) return;
      await ws?.next();
    } finally {
      end();
    }
  };

  const tryAgain = () => {
    if (!busyRef.current) onTryAgain();
  };

  const hear = (index: number) => {
    if (!ws) return;
    const stretch = wordStretch(segment, words.length, index);
    if (stretch) void ws.controller.playPart(segment, stretch[0], stretch[1]);
    else void ws.controller.playSentence(segment, false);
  };

  const grading = manualGrading && !!result;
  useAction('result.continue', () => {
    if (!held.current) return void onContinue();
    held.current = false;
    continueRef.current?.focus();
  });
  useAction('result.replay', () => void ws?.controller.playSentence(segment, false), !!ws);
  useAction('result.grade1', () => void pick(1), grading);
  useAction('result.grade2', () => void pick(2), grading);
  useAction('result.grade3', () => void pick(3), grading);
  useAction('result.grade4', () => void pick(4), grading);

  const sessionDay = ws?.session ? ws.readout?.day : undefined;
  const countedOn = countedOnNewDay(result, ws?.session, sessionDay);
  const newDay = countedOn !== null;
  const kind = continueKind({
    newDay,
    session: !!ws?.session,
    position: ws?.readout?.position,
    total: ws?.readout?.total,
    drill: ws?.drill,
    lastInSource,
    answered: !!result,
  });
  const stamp = outcome.kind === 'shown' ? undefined : outcome.kind;
  // A card's work done (a word kept), Enter goes on to the next sentence; the hold is over, the
  // user having acted in the view since the check. Continue may sit below the cards, out of
  // sight: it is brought into view with the focus.
  const toContinue = () => {
    held.current = false;
    continueRef.current?.focus();
  };
  const cards = result ? cardPlaces(segment, result.attemptId, toContinue) : null;

  return (
    // Once the user goes into the view, they have seen it.
    <div className="practice-done" tabIndex={-1} ref={viewRef} onBlur={onBlur}
      onFocus={(e) => void (e.target !== e.currentTarget && (held.current = false))}>
      <div className="practice-done-head">
        <p className="practice-done-status">{statusLine(result, tokens)}</p>
        <Stamp outcome={outcome} />
      </div>
      {countedOn && sessionDay && hour !== null && <NewDayNote sessionDay={sessionDay} countedOn={countedOn} dayStartHour={hour} />}
      {outcome.kind !== 'clean' && (
        <section className="slips" ref={slipsRef} aria-labelledby="slips-title">
          <h3 className="slips-title" id="slips-title">{t('resultSlipsTitle')}</h3>
          {result ? <Diff tokens={tokens} revealed={revealed} words={words} /> : <p className="slip-none">{t('slipNoAttempt')}</p>}
          <SlipList rows={slipRows(tokens, revealed, words)} onHear={hear} />
          {tokens.some((x) => x.kind !== 'equal') && (
            <p className="slips-saved">
              {t('resultSavedTo')} <a href={routeHref('/mistakes')}>{t('navMistakes')}</a>
            </p>
          )}
        </section>
      )}
      {due > 0 && hour !== null && (
        <ComesBack
          dueAt={due}
          dayStartHour={hour}
          today={result?.day}
          stamp={stamp}
          ownGrade={dueGrade !== null && dueGrade !== validGrade(result?.suggestedGrade) ? t(gradeKeys[dueGrade]) : undefined}
        />
      )}
      {cards}
      {grading && (
        <div className="grade-row" role="radiogroup" aria-label={t('resultGradeLabel')}>
          <span className="grade-row-label" aria-hidden="true">{t('resultGradeLabel')}</span>
          {grades.map((g) => (
            <button
              key={g}
              type="button"
              role="radio"
              aria-checked={picked === g}
              className={picked === g ? 'grade is-picked' : 'grade'}
              disabled={busy}
              onClick={() => void pick(g)}
            >
              {t(gradeKeys[g])}
              <KeyHint action={`result.grade${g}`} />
            </button>
          ))}
        </div>
      )}
      <div className="practice-done-actions">
        <button ref={continueRef} type="button" className="btn result-continue" disabled={busy} onClick={() => void onContinue()}>
          {t(kind)}
          <KeyHint action="result.continue" />
        </button>
        <button type="button" className="btn btn-quiet result-again" disabled={busy} onClick={tryAgain}>
          {t('resultTryAgain')}
        </button>
      </div>
    </div>
  );
}

const focusable = 'a[href], button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]';

// The last control in the tab order before `lost` inside `view`, else the first after it.
function focusBeside(view: HTMLElement, lost: HTMLElement): HTMLElement | null {
  const all = [...view.querySelectorAll<HTMLElement>(focusable)].filter((el) => el.tabIndex >= 0 && el !== lost);
  if (!lost.isConnected) return all[0] ?? null;
  const before = all.filter((el) => lost.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_PRECEDING);
  return before.at(-1) ?? all.find((el) => !before.includes(el)) ?? null;
}

function statusLine(result: CheckedResult | null, tokens: readonly DiffToken[]): string {
  if (!result) return t('practiceDoneRevealed');
  const percent = percentOf(result.accuracy);
  const rest = percent === 100 ? t('practiceDonePerfect') : t('resultSummary', diffCounts(tokens));
  return `${t('practiceDoneFirstTry', { percent })} · ${rest}`;
}

function Stamp({ outcome }: { outcome: Outcome }) {
  switch (outcome.kind) {
    case 'clean':
      return <span className="stamp stamp-clean">{t('stampClean')}</span>;
    case 'fixed':
      return <span className="stamp stamp-fixed">{t('stampFixed')}</span>;
    case 'hints':
      return <span className="stamp stamp-hints">{t('stampHints', { count: outcome.count })}</span>;
    default:
      return null;
  }
}

// Each card belongs to one checked attempt: a new attempt id makes a new card.
function cardPlaces(segment: Segment, attemptId: string, toContinue: () => void): ReactNode {
  const p = { segment, attemptId, toContinue };
  const places = [
    ['keep-words', resultCards.keepWords],
    ['translation', resultCards.translation],
    ['ai', resultCards.ai],
  ] as const;
  return places.map(([name, card]) => (card ? <Fragment key={`${name}:${attemptId}`}>{card(p)}</Fragment> : null));
}

// The sentence's own spelling of a token's expected word ("neighbour", "Car."), where the check
// compares a folded form ("neighbor", "car").
function expectedWord(tok: DiffToken, words: readonly string[]): string {
  return (tok.expectedIdx >= 0 && words[tok.expectedIdx]) || tok.expected;
}

function srText(tok: DiffToken, hinted: boolean, words: readonly string[]): string {
  const expected = expectedWord(tok, words);
  let text =
    tok.kind === 'equal' ? t('resultSrCorrect', { word: expected })
      : tok.kind === 'sub' ? t('resultSrWrong', { got: tok.got, expected })
        : tok.kind === 'missing' ? t('resultSrMissing', { expected })
          : t('resultSrExtra', { got: tok.got });
  if (tok.kind !== 'equal' && tok.type) text += ` (${mistakeType(tok.type).label})`;
  if (hinted) text += `, ${t('resultSrHinted')}`;
  return text;
}

function Diff({ tokens, revealed, words }: { tokens: readonly DiffToken[]; revealed: ReadonlySet<number>; words: readonly string[] }) {
  return (
    <p className="diff" role="group" aria-label={t('resultDiffLabel')} lang="en">
      {tokens.map((tok, i) => {
        const hinted = tok.expectedIdx >= 0 && revealed.has(tok.expectedIdx);
        const type = tok.kind !== 'equal' && tok.type ? mistakeType(tok.type) : null;
        const expected = expectedWord(tok, words);
        return (
          <Fragment key={i}>
            {i > 0 && ' '}
            <span className={`diff-token diff-${tok.kind}${hinted ? ' is-hinted' : ''}`}>
              <span aria-hidden="true">
                {tok.kind === 'equal' && expected}
                {tok.kind === 'sub' && (
                  <>
                    <del>{tok.got || '∅'}</del>
                    <ins>{expected}</ins>
                  </>
                )}
                {tok.kind === 'missing' && (
                  <>
                    <span className="diff-gap">___</span>
                    <ins>{expected}</ins>
                  </>
                )}
                {tok.kind === 'extra' && <del>{tok.got}</del>}
                {type && (
                  <span className="diff-type" style={{ '--hue': type.hue } as CSSProperties}>
                    {type.label}
                  </span>
                )}
              </span>
              <span className="visually-hidden">{srText(tok, hinted, words)}</span>
            </span>
          </Fragment>
        );
      })}
    </p>
  );
}

function SlipList({ rows, onHear }: { rows: readonly SlipRow[]; onHear: (index: number) => void }) {
  if (rows.length === 0) return null;
  return (
    <ul className="slip-rows">
      {rows.map((row) => (
        <li key={row.expectedIdx} className={`slip slip-${row.reason}`}>
          <strong className="slip-word" lang="en">{row.word}</strong>
          <span className="slip-reason">{slipText(row)}</span>
          <button type="button" className="chip slip-hear" aria-label={t('slipHearWord', { word: row.word })} onClick={() => onHear(row.expectedIdx)}>
            <Icon name="play" size={12} />
            {t('slipHearIt')}
          </button>
        </li>
      ))}
    </ul>
  );
}
