// The dictation loop of one sentence: it plays, the user types what was heard (the whole
// sentence, or the blanks of a cloze), the first check is graded by the back end, and the user
// corrects, reveals words or shows the answer until the sentence is done. Recreated for every
// sentence, attempt and level.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import type { Api } from '../api/api';
import type { Segment } from '../api/types';
import { t } from '../i18n/i18n';
import { isTextField, KeyHint, leaveAnswerField, useAction, useKeymap } from '../keys/keyboard';
import { comboLabel } from '../keys/keymap';
import { routeHref } from '../routes/routes';
import { useStore, type KeyValue } from '../stores/store';
import type { WorkspaceContext } from '../workspace/Workspace';
import { stepRate } from '../workspace/timing';
import { drills } from '../mistakes/drills';
import { align, blankState, complete, maskedLine, remaining, slotStates, wordKey, type SlotState } from './align';
import type { CheckedResult } from './cards';
import {
  allRevealed, draftBlanks, gradeOf, hasAnswer, lastWordsFrom, missedOnlyRevealed, percentOf, progressFill, readLayout, slotWords, splitText,
  submitInput, usableDraft, waveWords, wordSpan, blankWidth, writtenWords, createAnswerClock, type Layout,
} from './pane';
import { answerMode, type createPracticePrefs, type Level, type PracticePrefs } from './prefs';
import { PracticeStage, bracketSpan, type WordLook } from './PracticeStage';
import { outcomeOf, type Outcome } from './result';
import { ResultView } from './ResultView';
import { brackets as makeBrackets, wordBounds, type Bracket, type createStreak } from './stage';
import type { Cue } from './sounds';
import type { Leaving } from '../stores/leaving';

export interface PracticeDeps {
  api: Pick<Api, 'practice' | 'settings' | 'media'>;
  reportError: (failure: unknown) => unknown;
  attempt: <T>(work: Promise<T>) => Promise<T | undefined>;
  storage: KeyValue;
  prefs: ReturnType<typeof createPracticePrefs>;
  sounds: { play(cue: Cue, index?: number): void };
  now?: () => number;
  // Where a draft still waiting for its pause is sent at once when the page goes away.
  leaving?: Pick<Leaving, 'add'>;
}

export type Streak = ReturnType<typeof createStreak>;

export interface PaneProps {
  deps: PracticeDeps;
  ws: WorkspaceContext;
  segment: Segment;
  index: number;
  count: number;
  level: Level;
  setLevel(level: Level): void;
  prefs: PracticePrefs;
  streak: Streak;
  // The resumed Today draft, only on the first attempt at this sentence.
  draft: Record<string, unknown> | null;
  attempt: number;
  onTryAgain(): void;
}

const levels: Level[] = ['easy', 'normal', 'hard'];
const levelKeys = {
  easy: ['practiceLevelEasy', 'practiceLevelEasyNote'],
  normal: ['practiceLevelNormal', 'practiceLevelNormalNote'],
  hard: ['practiceLevelHard', 'practiceLevelHardNote'],
} as const;

const noInput = { autoCapitalize: 'off', autoCorrect: 'off', autoComplete: 'off', spellCheck: false } as const;

export function PracticePane(props: PaneProps) {
  const { deps, ws, segment, level, prefs, streak } = props;
  const ctl = ws.controller;
  const now = deps.now ?? Date.now;
  const mode = answerMode(level);
  const cloze = mode === 'cloze';
  const keymap = useKeymap();
  const rate = useStore(ctl.view).rate;

  const [layout, setLayout] = useState<Layout | null>(null);
  const [layoutFailed, setLayoutFailed] = useState(false);
  const [loadTick, setLoadTick] = useState(0);
  const [answer, setAnswer] = useState('');
  const [blanks, setBlanks] = useState<Record<number, string>>({});
  const [revealed, setRevealed] = useState<ReadonlySet<number>>(new Set());
  const [result, setResult] = useState<CheckedResult | null>(null);
  const [checkedWrong, setCheckedWrong] = useState(false);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [busy, setBusy] = useState(false);
  const [needAnswer, setNeedAnswer] = useState(false);
  // The hint key was pressed where no word may be revealed yet (hard, before the first check).
  const [hintRefused, setHintRefused] = useState(false);
  const [savedGrade, setSavedGrade] = useState<number | null>(null);
  const [dueAt, setDueAt] = useState(0);
  const [playingKey, setPlayingKey] = useState<string | null>(null);
  // Done by a correction rather than by the check key: the user may still press that key.
  const [acceptedUnchecked, setAcceptedUnchecked] = useState(false);
  const done = outcome !== null;
  const checked = result !== null;

  // Counters that are sent, never drawn.
  const counters = useRef({ replays: 0, hints: 0, autoLeft: 0 });
  // The time spent on the answer, sent with the check and in drafts.
  const clock = useRef(createAnswerClock()).current;
  const alive = useRef(true);
  const doneRef = useRef(false);
  doneRef.current = done;
  const paneRef = useRef<HTMLDivElement>(null);
  const answerRef = useRef<HTMLInputElement>(null);
  const lastBracket = useRef<string | null>(null);
  const draftApplied = useRef(false);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // The resumed draft: the typed answer at once, the blanks once the layout is known.
  const resumed = useMemo(() => usableDraft(props.draft, segment.id, mode), [props.draft, segment.id, mode]);
  useEffect(() => {
    if (!resumed || draftApplied.current || checked || done) return;
    if (cloze) {
      if (!layout) return;
      const restored = draftBlanks(resumed, layout.mask);
      draftApplied.current = true;
      if (restored) setBlanks(restored);
    } else {
      draftApplied.current = true;
      setAnswer((typed) => typed || resumed.input);
    }
    clock.add(resumed.durationMs);
  }, [resumed, layout, cloze, checked, done, clock]);

  // The layout of the sentence's words.
  useEffect(() => {
    let live = true;
    setLayoutFailed(false);
    deps.api.practice.cloze(segment.id, cloze ? 0.3 : 0).then(
      (v) => live && setLayout(readLayout(v, cloze)),
      (err) => {
        if (!live) return;
        if (cloze) {
          deps.reportError(err);
          setLayoutFailed(true);
        } else {
          setLayout(splitText(segment.text ?? ''));
        }
      },
    );
    return () => {
      live = false;
    };
  }, [deps, segment.id, segment.text, cloze, loadTick]);

  // What the user sees of the sentence.
  const slots = useMemo(() => (layout ? slotWords(layout) : []), [layout]);
  const mask = useMemo(() => layout?.mask ?? [], [layout]);
  const maskSet = useMemo(() => new Set(mask), [mask]);
  const keys = useMemo(() => (layout ? slots.map((i) => wordKey(layout.words[i].text)) : []), [layout, slots]);
  const steps = useMemo(() => (cloze ? [] : align(keys, answer)), [cloze, keys, answer]);
  const slotState: SlotState[] = useMemo(() => {
    if (!layout) return [];
    if (cloze) {
      return slots.map((w) =>
        maskSet.has(w) ? blankState(blanks[w] ?? '', layout.words[w].text, { checked, done, revealed: revealed.has(w) }) : 'correct');
    }
    const revealedSlots = new Set(slots.flatMap((w, i) => (revealed.has(w) ? [i] : [])));
    return slotStates(steps, { checked, done, revealed: revealedSlots });
  }, [layout, cloze, slots, maskSet, blanks, checked, done, revealed, steps]);
  const counted = cloze ? slotState.filter((_, i) => maskSet.has(slots[i])) : slotState;
  const left = remaining(counted);
  const isComplete = layout !== null && complete(counted);
  const noBlanks = cloze && layout !== null && mask.length === 0;
  const showSlots = !cloze && (level !== 'hard' || checked || done);
  const hintsAllowed = !done && (level !== 'hard' || checked);
  const given = (i: number) => cloze && !maskSet.has(slots[i]);
  const nothingToType = layout !== null && allRevealed(cloze ? mask : slots, revealed);

  const revealTarget = (): number | null => {
    for (let i = 0; i < slots.length; i++) {
      if (given(i) || revealed.has(slots[i])) continue;
      if (slotState[i] !== 'correct' && slotState[i] !== 'revealed') return slots[i];
    }
    return null;
  };
  const canReveal = hintsAllowed && !busy && revealTarget() !== null;

  // The wave's words and their looks; the missed ones (between the first check and done) get
  // brackets over them.
  const wave = useMemo(() => (layout ? waveWords(layout, slots, segment) : []), [layout, slots, segment]);
  const looks: WordLook[] = slotState.map((s, i) => {
    if (done) return 'lit';
    if (given(i)) return 'given';
    if (s === 'correct') return 'lit';
    if (s === 'revealed') return 'hint';
    return 'open';
  });
  const looksKey = looks.join(' ');
  const bracketList = useMemo(
    () => (checked && !done ? makeBrackets(looksKey.split(' ').map((l) => l === 'open'), cloze) : []),
    [checked, done, looksKey, cloze],
  );

  // Each word that lights up while answering answers with a rising note.
  const prevLooks = useRef<string[] | null>(null);
  useEffect(() => {
    const nowLooks = looksKey === '' ? [] : looksKey.split(' ');
    const before = prevLooks.current;
    prevLooks.current = nowLooks;
    if (done || !before || before.length !== nowLooks.length) return;
    let n = 0;
    const timers: ReturnType<typeof setTimeout>[] = [];
    nowLooks.forEach((l, i) => {
      if (l === 'lit' && before[i] !== 'lit') {
        const delay = 60 * n++;
        if (delay === 0) deps.sounds.play('word', i);
        else timers.push(setTimeout(() => deps.sounds.play('word', i), delay));
      }
    });
    return () => timers.forEach(clearTimeout);
  }, [looksKey, done, deps]);

  // The caption row shows the sentence with the words not yet found hidden.
  useEffect(() => {
    if (!layout) ws.practiceLine.set('');
    else if (done) ws.practiceLine.set(segment.text ?? '');
    else {
      const shownWords = new Set(slots.filter((_, i) => slotState[i] === 'correct' || slotState[i] === 'revealed'));
      const isSlot = new Set(slots);
      ws.practiceLine.set(maskedLine(layout.words, layout.tail, (i) => !isSlot.has(i) || shownWords.has(i)));
    }
  }, [layout, done, slots, slotState, segment.text, ws.practiceLine]);
  useEffect(() => () => ws.practiceLine.set(''), [ws.practiceLine]);

  useEffect(() => {
    ws.setPhase(done ? 'result' : 'answer');
  }, [done, ws]);

  // What counts as working on the answer: keys anywhere on the page, clicks on the pane, changes
  // of the answer, plays; the page hidden stops the count.
  useEffect(() => {
    const key = () => clock.touch(now());
    const shown = () => clock.hidden(document.visibilityState === 'hidden', now());
    let wasPlaying = ctl.view.get().playing;
    const off = ctl.view.subscribe(() => {
      const playing = ctl.view.get().playing;
      if (playing !== wasPlaying) clock.touch(now());
      wasPlaying = playing;
    });
    const pane = paneRef.current;
    document.addEventListener('keydown', key, true);
    document.addEventListener('visibilitychange', shown);
    pane?.addEventListener('pointerdown', key, true);
    if (document.visibilityState === 'hidden') clock.hidden(true, now());
    return () => {
      off();
      document.removeEventListener('keydown', key, true);
      document.removeEventListener('visibilitychange', shown);
      pane?.removeEventListener('pointerdown', key, true);
    };
    // The clock and the controller are fixed for the pane's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(() => {
    if (answer !== '' || Object.keys(blanks).length > 0) clock.touch(now());
    // Only a change of the answer is a sign of work.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [answer, blanks]);

  // Playing.
  const played = (ok: boolean) => {
    if (ok) clock.touch(now());
  };
  const resetAuto = () => {
    counters.current.autoLeft = doneRef.current ? 0 : prefs.autoReplay;
  };
  const playWhole = async (auto = false) => {
    if (!auto) resetAuto();
    played(await ctl.playSentence(segment, false));
  };
  const replay = () => {
    counters.current.replays++;
    void playWhole();
  };
  const lastWords = async () => {
    counters.current.replays++;
    resetAuto();
    played(await ctl.playPart(segment, lastWordsFrom(segment), segment.endMs ?? 0));
  };
  const bounds = useMemo(() => wordBounds(wave, segment.startMs ?? 0, segment.endMs ?? 0), [wave, segment]);
  const playBracket = async (b: Bracket) => {
    counters.current.replays++;
    resetAuto();
    lastBracket.current = b.key;
    setPlayingKey(b.key);
    const span = bracketSpan(b, bounds, segment);
    const ok = await ctl.playPart(segment, span.fromMs, span.toMs, { rate: 0.7 });
    played(ok);
    if (!ok && alive.current) setPlayingKey(null);
  };
  const nextBracket = () => {
    if (bracketList.length === 0) return false;
    const at = bracketList.findIndex((b) => b.key === lastBracket.current);
    void playBracket(bracketList[(at + 1) % bracketList.length]);
    return true;
  };

  const focusAnswer = useCallback((scroll = true) => {
    const pane = paneRef.current;
    const field = cloze
      ? (pane?.querySelector<HTMLInputElement>('input.slot-wrong, input.slot-empty') ?? pane?.querySelector<HTMLInputElement>('input.slot'))
      : answerRef.current;
    // With every blank revealed the pane itself keeps the keys working.
    (field ?? pane)?.focus({ preventScroll: !scroll });
  }, [cloze]);

  // Once a missed part has been heard the focus goes back to the answer.
  useEffect(() => {
    if (!playingKey) return;
    let started = ctl.view.get().playing;
    return ctl.view.subscribe(() => {
      const playing = ctl.view.get().playing;
      if (playing) started = true;
      else if (started) {
        setPlayingKey(null);
        focusAnswer(false);
      }
    });
  }, [playingKey, ctl, focusAnswer]);

  // The sentence plays once on its own when the pane opens.
  useEffect(() => {
    void playWhole();
    // Once per pane.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Automatic replays after the sentence ends, while it is not done.
  useEffect(() => {
    let wasEnded = ctl.view.get().ended;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const off = ctl.view.subscribe(() => {
      const v = ctl.view.get();
      const ended = v.ended && !v.playing;
      if (ended && !wasEnded && !doneRef.current && counters.current.autoLeft > 0 && timer === null) {
        timer = setTimeout(() => {
          timer = null;
          const now = ctl.view.get();
          if (doneRef.current || now.playing || counters.current.autoLeft <= 0) return;
          counters.current.autoLeft--;
          void playWhole(true);
        }, prefs.replayGapMs);
      }
      wasEnded = ended;
    });
    return () => {
      off();
      if (timer !== null) clearTimeout(timer);
    };
    // The pane's sentence and preferences are fixed for its life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ctl]);

  // The layout can answer late on a busy machine: a click or key elsewhere before it arrives has
  // put the focus where the user wants it (Leave, a tab, the palette), and the layout leaves it
  // there. Acts inside the pane, or a focus left on nothing, still hand the focus to the answer.
  // A pane holds one sentence and its layout, once come, stays: the watch lives until then.
  const actedElsewhere = useRef(false);
  useEffect(() => {
    if (layout) return;
    const seen = (e: Event) => {
      const pane = paneRef.current;
      if (!(e.target instanceof Node) || !pane?.contains(e.target)) actedElsewhere.current = true;
    };
    document.addEventListener('pointerdown', seen, true);
    document.addEventListener('keydown', seen, true);
    return () => {
      document.removeEventListener('pointerdown', seen, true);
      document.removeEventListener('keydown', seen, true);
    };
  }, [layout]);

  // Focus the answer whenever the layout arrives, unless the user has moved the focus meanwhile.
  useEffect(() => {
    if (!layout || doneRef.current) return;
    const at = document.activeElement;
    const movedAway = actedElsewhere.current && at !== null && at !== document.body && !paneRef.current?.contains(at);
    if (!movedAway) focusAnswer();
  }, [layout, focusAnswer]);

  // Reveals.
  const reveal = (word: number | null) => {
    if (level === 'hard' && !checked && !done) {
      setHintRefused(true);
      return;
    }
    if (word === null || done || revealed.has(word)) return;
    if (!checked) counters.current.hints++;
    deps.sounds.play('hint');
    setNeedAnswer(false);
    setRevealed((r) => new Set(r).add(word));
  };

  // A revealed blank turns into text and takes the focus with it, a revealed slot or the reveal
  // button may stop being pressable: the typing goes on in the next open blank (or the answer).
  const shownBefore = useRef(revealed);
  useEffect(() => {
    if (shownBefore.current === revealed) return;
    shownBefore.current = revealed;
    const at = document.activeElement;
    if (doneRef.current || (at && isTextField(at) && paneRef.current?.contains(at))) return;
    focusAnswer(false);
  }, [revealed, focusAnswer]);

  // Finishing.
  const finish = (how: { shown?: boolean; wrong?: boolean } = {}) => {
    if (doneRef.current) return;
    doneRef.current = true;
    counters.current.autoLeft = 0;
    const o = outcomeOf({ shown: how.shown === true, reveals: revealed.size, checkedWrong: how.wrong ?? checkedWrong });
    setOutcome(o);
    const report = streak.report(o.kind);
    if (o.kind !== 'shown') setTimeout(() => deps.sounds.play(report.entered ? 'fanfare' : 'stamp'), 260);
  };
  useEffect(() => {
    if (!checked || done || !isComplete) return;
    // A right first check also lands here before its own finish; only a correction is held.
    if (checkedWrong) setAcceptedUnchecked(true);
    finish();
    // Finishing depends on the state read here only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [checked, done, isComplete]);

  const answerInput = () => ({ mode, answer, blanks, mask, replays: counters.current.replays, hints: counters.current.hints, rate: ctl.live.rate } as const);

  // The answer's calls: a failure because the source was deleted meanwhile (in another window)
  // turns the page to "not in the library", as the workspace's own calls do.
  const attemptHere = async <T,>(work: Promise<T>): Promise<T | undefined> => {
    try {
      return await work;
    } catch (err) {
      await ctl.failed(err);
      return undefined;
    }
  };

  const submit = async (): Promise<CheckedResult | null> => {
    setBusy(true);
    const input = submitInput(answerInput(), clock.elapsed(now()));
    const reply = await attemptHere(deps.api.practice.submit(segment.id, input) as Promise<CheckedResult>);
    if (!alive.current) return null;
    if (!reply) {
      setBusy(false);
      return null;
    }
    drills.markPractised(segment.id);
    const r: CheckedResult = {
      attemptId: String(reply.attemptId ?? ''),
      accuracy: typeof reply.accuracy === 'number' ? reply.accuracy : 0,
      suggestedGrade: gradeOf(reply.suggestedGrade),
      dueAt: typeof reply.dueAt === 'number' && reply.dueAt > 0 ? reply.dueAt : 0,
      ops: reply.ops,
      sessionId: typeof reply.sessionId === 'string' ? reply.sessionId : null,
      ...(typeof reply.day === 'string' ? { day: reply.day } : {}),
    };
    let due = r.dueAt;
    if (!prefs.manualGrade) {
      const saved = await attemptHere(deps.api.practice.setGrade(r.attemptId, r.suggestedGrade) as Promise<{ dueAt?: number }>);
      if (!alive.current) return null;
      if (saved !== undefined) {
        setSavedGrade(r.suggestedGrade);
        if (typeof saved?.dueAt === 'number' && saved.dueAt > 0) due = saved.dueAt;
      }
    }
    setDueAt(due);
    setResult(r);
    setBusy(false);
    void ctl.pause();
    return r;
  };

  const check = async () => {
    if (busy || done || !layout || noBlanks) return;
    if (checked) {
      if (isComplete) finish();
      else deps.sounds.play('wrong');
      return;
    }
    if (!hasAnswer({ mode, answer, blanks, mask }) && !nothingToType) {
      setNeedAnswer(true);
      focusAnswer();
      return;
    }
    const shown = revealed;
    const r = await submit();
    if (!r) return;
    if (percentOf(r.accuracy) === 100 || nothingToType || missedOnlyRevealed(r.ops, shown)) finish({ wrong: false });
    else {
      setCheckedWrong(true);
      deps.sounds.play('wrong');
      streak.report('wrong');
    }
  };

  const showAnswer = async () => {
    if (busy || done || !layout) return;
    if (!checked && hasAnswer({ mode, answer, blanks, mask })) {
      if (!(await submit())) return;
    }
    finish({ shown: true });
  };

  // Drafts of a Today session, 600 ms after the last change, or at once when the page goes away
  // before then.
  useEffect(() => {
    if (!ws.session || checked || done || !layout) return;
    if (!hasAnswer({ mode, answer, blanks, mask }) && revealed.size === 0) return;
    let off: (() => void) | undefined;
    const save = () => {
      clearTimeout(timer);
      off?.();
      return ws.saveDraft({ segmentId: segment.id, ...submitInput(answerInput(), clock.elapsed(now())) });
    };
    const timer = setTimeout(save, 600);
    off = deps.leaving?.add(save);
    return () => {
      clearTimeout(timer);
      off?.();
    };
    // A change of the answer, the blanks, the reveals or the layout restarts the timer.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [answer, blanks, revealed, layout, checked, done]);

  // Keys.
  const answering = !done;
  useAction('practice.replay', () => replay(), answering);
  useAction('practice.replayTab', () => replay(), answering && !cloze);
  useAction('practice.lastWords', () => void lastWords(), answering && !cloze);
  useAction('practice.replayMiss', () => nextBracket(), answering);
  useAction('practice.leaveAnswer', () => leaveAnswerField(document.activeElement, paneRef.current), answering);
  useAction('practice.slower', () => void ctl.changeRate(stepRate(ctl.live.rate, -1)), answering);
  useAction('practice.faster', () => void ctl.changeRate(stepRate(ctl.live.rate, 1)), answering);
  // At hard before the first check the key says why it does nothing.
  useAction('practice.hint', () => reveal(revealTarget()), answering);
  useAction('practice.reveal', () => void showAnswer(), answering);
  useAction('practice.submit', () => void check(), answering);

  const leaveKey = keymap.bindings('practice.leaveAnswer')[0];
  const checkKey = keymap.bindings('practice.submit')[0];
  const readout = ws.readout;
  const position = readout ? readout.position : props.index + 1;
  const total = readout ? readout.total : props.count;
  const blankNumber = new Map(mask.map((w, n) => [w, n + 1]));

  const stage = ws.stageSlot && layout
    ? createPortal(
      <PracticeStage
        media={deps.api.media}
        sourceId={ctl.sourceId}
        segment={segment}
        words={wave}
        looks={looks}
        position={ctl.position}
        zone={streak.inZone()}
        brackets={bracketList}
        playingKey={playingKey}
        onBracket={(b) => void playBracket(b)}
        cloze={cloze}
        done={done}
        onReplay={replay}
        onLastWords={() => void lastWords()}
        onMissed={nextBracket}
        sound={prefs.sound}
        onSound={() => deps.prefs.set('sound', !prefs.sound)}
        rate={rate}
        onRate={(by) => void ctl.changeRate(stepRate(ctl.live.rate, by))}
      />,
      ws.stageSlot,
    )
    : null;

  return (
    <div className="practice-pane" tabIndex={-1} ref={paneRef}>
      {stage}
      {leaveKey && <p className="visually-hidden">{t('practiceAnswerHelp', { key: comboLabel(leaveKey, keymap.mac) })}</p>}
      <div className="practice-head">
        {readout ? (
          <>
            <a className="practice-back" href={routeHref('/today')}>{t('practiceBackToday')}</a>
            <span className="practice-position">
              {t('practiceTodayPosition', { current: readout.position, total: readout.total })}
              {readout.kind === 'review' ? ` · ${t('practiceKindReview')}` : readout.kind === 'new' ? ` · ${t('practiceKindNew')}` : ''}
            </span>
          </>
        ) : (
          <>
            <button type="button" className="btn btn-quiet" disabled={busy || props.index <= 0} onClick={() => ws.previous()}>
              {t('practicePrevious')}
            </button>
            <span className="practice-position">{t('practiceSentencePosition', { current: props.index + 1, total: props.count })}</span>
            <button type="button" className="btn btn-quiet" disabled={busy} onClick={() => void ws.next()}>{t('practiceSkip')}</button>
          </>
        )}
      </div>
      <div className="practice-levels" role="group" aria-label={t('practiceLevelLabel')}>
        <span className="practice-levels-label">{t('practiceLevelLabel')}</span>
        {levels.map((l) => (
          <button key={l} type="button" className="practice-level" aria-pressed={l === level} title={t(levelKeys[l][1])}
            onClick={() => l !== level && props.setLevel(l)}>
            {t(levelKeys[l][0])}
          </button>
        ))}
      </div>
      <div className="practice-progress" role="progressbar" aria-label={t('practiceProgress')} aria-valuemin={0} aria-valuemax={total} aria-valuenow={position}>
        <span style={{ width: `${progressFill(position, total, done) * 100}%` }} />
      </div>
      {!layout && !layoutFailed && <p className="status-line" role="status">{t('practiceLoading')}</p>}
      {layoutFailed && (
        <p className="status-line practice-failed" role="alert">
          {t('practiceClozeFailed')}{' '}
          <button type="button" className="btn btn-quiet" onClick={() => setLoadTick((n) => n + 1)}>{t('practiceTryAgain')}</button>
        </p>
      )}
      {noBlanks && (
        <p className="status-line practice-none">
          {t('practiceClozeNone')}{' '}
          <button type="button" className="btn btn-quiet" onClick={() => props.setLevel('normal')}>{t('practiceClozeUseFull')}</button>
        </p>
      )}
      {layout && (
        <div className="sentence-line">
          {cloze ? (
            <span className="word-slots" role="list" aria-label={t('practiceClozeSentence')} lang="en">
              {layout.words.map((w, i) => {
                const si = slots.indexOf(i);
                const state = si >= 0 ? slotState[si] : 'correct';
                return (
                  <span key={i} role="listitem">
                    {w.before}
                    {!maskSet.has(i) ? (
                      <span className="slot slot-given">{w.text}</span>
                    ) : (done && state === 'correct') || state === 'revealed' ? (
                      <span className={`slot slot-${state}`}>{w.text}</span>
                    ) : (
                      <input
                        className={`slot slot-blank slot-${state}`}
                        data-word={i}
                        size={blankWidth(w.text, blanks[i] ?? '')}
                        aria-label={t('practiceClozeBlank', { n: blankNumber.get(i) ?? 0 })}
                        aria-invalid={state === 'wrong' || (needAnswer && (blanks[i] ?? '').trim() === '')}
                        readOnly={done || busy}
                        value={blanks[i] ?? ''}
                        onChange={(e) => {
                          const v = e.currentTarget.value;
                          setNeedAnswer(false);
                          setBlanks((b) => ({ ...b, [i]: v }));
                        }}
                        {...noInput}
                      />
                    )}
                  </span>
                );
              })}
              {layout.tail}
            </span>
          ) : (
            <>
              <input
                ref={answerRef}
                className="answer"
                aria-label={t('practiceInputLabel')}
                placeholder={t('practiceInputPlaceholder')}
                aria-invalid={needAnswer}
                readOnly={done || busy}
                value={answer}
                onChange={(e) => {
                  setNeedAnswer(false);
                  setAnswer(e.currentTarget.value);
                }}
                {...noInput}
              />
              {showSlots && (
                <ol className="word-slots" aria-label={t('practiceSlots')}>
                  {slots.map((w, i) => {
                    const state = slotState[i];
                    const word = layout.words[w].text;
                    const n = i + 1;
                    const known = state === 'correct' || state === 'revealed';
                    const label = known ? t('practiceSlotWord', { n, word }) : state === 'wrong' ? t('practiceSlotWrong', { n }) : t('practiceSlotHidden', { n });
                    return (
                      <li key={i}>
                        <button
                          type="button"
                          tabIndex={-1}
                          className={`slot slot-${state}`}
                          style={{ '--chars': [...word].length } as React.CSSProperties}
                          aria-label={label}
                          disabled={!done && (known || !hintsAllowed || busy)}
                          onClick={() => {
                            if (!done) {
                              reveal(w);
                              return;
                            }
                            const span = wordSpan(wave[i]);
                            if (span) void ctl.playPart(segment, span.from, span.to);
                            else void ctl.playSentence(segment, false);
                          }}
                        >
                          {known ? word : state === 'wrong' ? <s>{steps[i]?.token ?? ''}</s> : '\u00a0'}
                        </button>
                      </li>
                    );
                  })}
                </ol>
              )}
            </>
          )}
        </div>
      )}
      {needAnswer && <p className="practice-need" role="alert">{t('practiceNeedAnswer')}</p>}
      {hintRefused && !checked && !done && <p className="practice-note" role="status">{t('practiceRevealAfterCheck')}</p>}
      {checked && !done && left > 0 && (
        <p className="practice-fix" role="status">
          {t(cloze ? 'practiceFixBlanks' : 'practiceFix', { count: left })}
          {checkKey ? ` ${t('practiceFixKey', { key: comboLabel(checkKey, keymap.mac) })}` : ''}
        </p>
      )}
      {done && outcome ? (
        <ResultView
          segment={segment}
          words={layout ? writtenWords(layout) : []}
          result={result ? { ...result, dueAt: dueAt || result.dueAt } : null}
          outcome={outcome}
          revealed={revealed}
          manualGrading={prefs.manualGrade}
          savedGrade={savedGrade}
          attempt={props.attempt}
          onTryAgain={props.onTryAgain}
          holdContinue={acceptedUnchecked}
        />
      ) : (
        <div className="practice-actions">
          <button type="button" className="btn" disabled={busy || !layout || noBlanks} onClick={() => void check()}>
            {t('practiceCheck')} <KeyHint action="practice.submit" />
          </button>
          <button type="button" className="btn btn-quiet" disabled={!canReveal} onClick={() => reveal(revealTarget())}
            title={level === 'hard' && !checked ? t('practiceRevealAfterCheck') : undefined}>
            {t('practiceRevealWord')} <KeyHint action="practice.hint" />
          </button>
          <button type="button" className="btn btn-quiet" disabled={busy || !layout || noBlanks} onClick={() => void showAnswer()}>
            {t('practiceShowAnswer')} <KeyHint action="practice.reveal" />
          </button>
        </div>
      )}
    </div>
  );
}
