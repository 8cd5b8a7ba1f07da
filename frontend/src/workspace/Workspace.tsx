// The screen of one source: picture, captions, watch controls and the side panel with the
// transcript, the practice pane and the sentence editor. Positions never re-render this
// component: only the slider, the read-out, the captions, the transcript and the video
// follow them, each through its own observable value.
import { createContext, Fragment, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import type { Api, Events } from '../api/api';
import type { Segment, Source } from '../api/types';
import { t, type MessageKey } from '../i18n/i18n';
import { KeyHint, useAction, useScope } from '../keys/keyboard';
import { locateSegment, locateSessionSegment, panelOf, rewriteRoute, routeHref, sourcePath, type Panel } from '../routes/routes';
import { createStore, useStore, type KeyValue, type Store } from '../stores/store';
import { Icon } from '../widgets/Icon';
import { Badge, ErrorPanel, ScreenTitle } from '../widgets/widgets';
import { createCaptionsStore, readPicture, writePicture, type Picture } from './captions';
import { createPlayerController, loadRetryable, type PlayerController } from './controller';
import { CaptionRow, Cover, StagePicture } from './Stage';
import { formatTime, maxRate, minRate, rateLabel, stepRate } from './timing';
import { StoredSentences, Transcript } from './Transcript';
import { useRetranscription } from '../library/editor/retranscription';
import { RetranscribeButton, RetranscribeCard, SentenceEditor } from '../library/editor/SentenceEditor';
import { drills } from '../mistakes/drills';
import { dayProgress } from '../today/day';
import './workspace.css';

export interface WorkspaceDeps {
  api: Pick<Api, 'player' | 'library' | 'settings' | 'today'>;
  events: Pick<Events, 'playerPosition' | 'playerSegmentEnded' | 'playerError'>;
  reportError: (failure: unknown) => unknown;
  info: (text: string) => void;
  mediaUrl: (url: string) => string;
  storage: KeyValue;
  captions: ReturnType<typeof createCaptionsStore>;
  recent: { open(id: string): void };
  lastSegments: { set(sourceId: string, segmentId: string): void };
  navigate: (path: string) => void;
  // A finished Today session ends the streak's session record.
  sessionDone?: (session: string) => void;
}

export interface SessionReadout {
  total: number;
  position: number;
  // The session's learning day ("YYYY-MM-DD"), when the day's plan was still that session's.
  day?: string;
  kind: string;
  segmentId: string;
  draft: Record<string, unknown> | null;
}

interface SessionItem {
  segmentId?: string;
  kind?: string;
  done?: boolean;
}

interface SessionPlanItem {
  segmentId?: string;
  kind?: string;
  state?: string;
  done?: boolean;
  takenAgain?: boolean;
}

// The kind of the sentence on screen, not of the next one the queue holds: a sentence whose answer
// was shown stays at the queue's head while the user moves on. Taken again today, it is a review.
function kindOnScreen(next: SessionItem, items: readonly SessionPlanItem[] | null | undefined, onScreen: string | undefined): string {
  const it = onScreen && Array.isArray(items) ? items.find((i) => i.segmentId === onScreen) : undefined;
  if (it) return it.takenAgain ? 'review' : (it.kind ?? '');
  return next?.kind ?? '';
}

// Whether the session has answered `segmentId` and holds no later take of it still to answer.
// Without the session's items nothing is known to be answered.
export function answeredInSession(items: unknown, segmentId: string): boolean {
  if (!Array.isArray(items) || !segmentId) return false;
  const mine = (items as SessionPlanItem[]).filter((i) => i?.segmentId === segmentId && i.state !== 'cut');
  return mine.some((i) => i.done) && !mine.some((i) => !i.done);
}

// The Today session's place: "{position} of {total}", the next item and a resumable draft. The
// session's items give the way as it now stands (a sentence taken in again is one more step, a
// sentence whose source is gone none); without them, the plan's and the summary's counts.
export function sessionReadout(
  session: string,
  plan: { id?: string; day?: string; plannedReview?: number; plannedNew?: number },
  next: SessionItem,
  summary: { completed?: number },
  draft: { segmentId?: string } | null,
  items?: readonly SessionPlanItem[] | null,
  onScreen?: string,
): SessionReadout {
  let total: number;
  let done: number;
  if (Array.isArray(items) && items.length > 0) {
    // Sentences, as the day's tape and receipt count them.
    ({ done, total } = dayProgress(items));
  } else {
    done = Math.max(0, summary?.completed ?? 0);
    total = plan?.id === session
      ? Math.max(0, plan.plannedReview ?? 0) + Math.max(0, plan.plannedNew ?? 0)
      : Math.max(done, 1);
  }
  return {
    total,
    position: Math.min(Math.max(1, total), done + 1),
    ...(plan?.id === session && typeof plan.day === 'string' ? { day: plan.day } : {}),
    kind: kindOnScreen(next, items, onScreen),
    segmentId: next?.done ? '' : (next?.segmentId ?? ''),
    draft: draft && draft.segmentId ? (draft as Record<string, unknown>) : null,
  };
}

// What later panels (practice, sentence editor) use of the open workspace.
export interface WorkspaceContext {
  controller: PlayerController;
  // The practice stage slot under the picture; the practice pane renders its wave and replay
  // controls into it while the practice panel is open.
  stageSlot: HTMLElement | null;
  // The line the caption row shows while practising (masked while answering).
  practiceLine: Store<string>;
  practiceSegment: Segment | undefined;
  phase: 'answer' | 'result';
  setPhase(phase: 'answer' | 'result'): void;
  setPracticeSegment(id: string): void;
  session: string;
  dropSession(): void;
  // Leaves the practice panel for the transcript, back at the position practice began.
  leavePractice(): void;
  // After a result or Skip: the session's next item, else this source's next sentence.
  next(): Promise<void>;
  previous(): void;
  readout: SessionReadout | null;
  saveDraft(draft: Record<string, unknown>): Promise<unknown>;
  // Set while a mistake drill runs in the workspace; `hasNext` is false on its last sentence.
  drill?: { hasNext: boolean } | null;
  // Whether the clean-answer streak is in the zone; the practice pane keeps it up to date.
  zone: Store<boolean>;
}

export const WorkspaceCtx = createContext<WorkspaceContext | null>(null);
export const useWorkspace = () => useContext(WorkspaceCtx);

// Filled in by the screens built on the workspace; until then they show a placeholder.
export const panelViews: {
  practice?: () => ReactNode;
  sentences?: () => ReactNode;
  // What a source that cannot be watched says instead (its import's progress, why it failed,
  // what to do); `reload` loads the source again once its import has moved on.
  notReady?: (source: Source, reload: () => void) => ReactNode;
  // The header's status of such a source, which may know more than its row (a job that runs).
  status?: (source: Source) => ReactNode;
} = {};

export const TEST_renders = { workspace: 0 };

const originKeys: Record<string, MessageKey> = {
  file: 'sourceOriginFile',
  manual: 'sourceOriginManual',
  auto: 'sourceOriginAuto',
  asr: 'sourceOriginAsr',
};
const statusKeys: Record<string, MessageKey> = {
  queued: 'sourceStatusQueued',
  importing: 'sourceStatusImporting',
  ready: 'sourceStatusReady',
  failed: 'sourceStatusFailed',
  cancelled: 'sourceStatusCancelled',
};
export const originLabel = (origin: unknown) => (typeof origin === 'string' && originKeys[origin] ? t(originKeys[origin]) : '');
export const statusLabel = (status: unknown) => (typeof status === 'string' && statusKeys[status] ? t(statusKeys[status]) : String(status ?? ''));
export const TEST_labelKeys = { originKeys, statusKeys };

export interface WorkspaceParams {
  id: string;
  panel?: string;
  seg?: string;
  session?: string;
  t?: string;
}

export function Workspace({ params, deps }: { params: WorkspaceParams; deps: WorkspaceDeps }) {
  const [ctl, setCtl] = useState<PlayerController | null>(null);
  const depsRef = useRef(deps);
  const startT = params.t !== undefined ? Number(params.t) : undefined;
  useEffect(() => {
    const d = depsRef.current;
    const c = createPlayerController(
      { api: d.api, events: d.events, reportError: d.reportError, mediaUrl: d.mediaUrl },
      params.id,
      startT,
    );
    setCtl(c);
    void c.load();
    return () => c.dispose();
    // The controller lives as long as the source id; the start position is read once.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [params.id]);
  if (!ctl || ctl.sourceId !== params.id) {
    return <div className="workspace"><p className="status-line" role="status">{t('practiceLoading')}</p></div>;
  }
  return <WorkspaceBody ctl={ctl} params={params} deps={deps} />;
}

function SeekSlider({ ctl, durationMs }: { ctl: PlayerController; durationMs: number }) {
  const at = useStore(ctl.position);
  const max = Math.max(1, durationMs);
  const value = Math.min(at, durationMs);
  return (
    <input
      className="ws-seek"
      type="range"
      min={0}
      max={max}
      step={100}
      value={Number.isFinite(value) ? value : 0}
      aria-label={t('watchPosition')}
      aria-valuetext={t('watchTime', { current: formatTime(value), total: formatTime(durationMs) })}
      onChange={(e) => ctl.seek(Number(e.currentTarget.value))}
    />
  );
}

function TimeReadout({ ctl, durationMs }: { ctl: PlayerController; durationMs: number }) {
  const at = useStore(ctl.position);
  return <span className="ws-time">{formatTime(Math.min(at, durationMs))} / {formatTime(durationMs)}</span>;
}

function WorkspaceBody({ ctl, params, deps }: { ctl: PlayerController; params: WorkspaceParams; deps: WorkspaceDeps }) {
  TEST_renders.workspace++;
  const view = useStore(ctl.view);
  const captionsOn = useStore(deps.captions.store);
  const { source, segments, stage } = view;
  const ready = stage === 'ready';
  const sourceId = ctl.sourceId;
  // Transcribing again reloads the source when it ends and locks the sentence editor meanwhile.
  const retranscription = useRetranscription(sourceId, source?.status === 'ready', () => void ctl.reload());

  const [panel, setPanel] = useState<Panel>(panelOf(params.panel));
  const [practiceSeg, setPracticeSeg] = useState<string>(params.seg ?? '');
  const [phase, setPhase] = useState<'answer' | 'result'>('answer');
  const [session, setSession] = useState<string>(panelOf(params.panel) === 'practice' ? (params.session ?? '') : '');
  const [following, setFollowing] = useState(true);
  const [videoFailed, setVideoFailed] = useState(false);
  const [stageSlot, setStageSlot] = useState<HTMLElement | null>(null);
  const hasVideo = view.videoUrl !== '';
  const [picture, setPicture] = useState<Picture>(() => readPicture(deps.storage, sourceId, true));
  const practiceLine = useMemo(() => createStore(''), []);
  const zone = useMemo(() => createStore(false), []);
  const inZone = useStore(zone) && panel === 'practice';
  const remembered = useRef<number | null>(null);

  // A route change within the same source (a link, the practice lookup) moves the panel.
  const routeKey = `${params.panel ?? ''}|${params.seg ?? ''}|${params.session ?? ''}`;
  const lastRouteKey = useRef(routeKey);
  useEffect(() => {
    if (lastRouteKey.current === routeKey) return;
    lastRouteKey.current = routeKey;
    const next = panelOf(params.panel);
    if (next === 'practice') {
      if (panel !== 'practice') remembered.current = ctl.live.posMs;
      setPracticeSeg(params.seg ?? '');
      setSession(params.session ?? '');
      setPhase('answer');
    }
    setPanel(next);
  }, [routeKey, params.panel, params.seg, params.session, panel, ctl]);

  const usableVideo = hasVideo && !videoFailed;
  const showVideo = usableVideo && picture !== 'cover';

  // The practice segment always names one of this source's segments.
  const pickPractice = useCallback(
    (preferred: string): string => {
      if (segments.some((s) => s.id === preferred)) return preferred;
      const a = ctl.active.get();
      return segments[a >= 0 ? a : 0]?.id ?? '';
    },
    [segments, ctl],
  );
  const practiceId = panel === 'practice' ? pickPractice(practiceSeg) : practiceSeg;

  useEffect(() => {
    if (!ready) return;
    deps.recent.open(sourceId);
    if (panel === 'practice' && practiceId) deps.lastSegments.set(sourceId, practiceId);
    rewriteRoute(sourcePath(sourceId, { panel, seg: practiceId, session }));
  }, [ready, sourceId, panel, practiceId, session, deps]);

  const openPanel = useCallback(
    (next: Panel) => {
      if (next === panel) return;
      if (next === 'practice') {
        remembered.current = ctl.live.posMs;
        if (panel === 'sentences') setPracticeSeg(pickPractice(practiceSeg));
        else setPracticeSeg(pickPractice(''));
        setPhase('answer');
      } else if (panel === 'practice') {
        setSession('');
        const at = remembered.current;
        remembered.current = null;
        void ctl.settle(at ?? undefined);
      }
      setPanel(next);
    },
    [panel, ctl, pickPractice, practiceSeg],
  );

  const practise = useCallback(
    (id: string) => {
      if (panel !== 'practice') remembered.current = ctl.live.posMs;
      setPracticeSeg(id);
      setPhase('answer');
      setPanel('practice');
    },
    [panel, ctl],
  );

  const jump = useCallback(
    (segment: Segment | undefined) => {
      if (!segment) return;
      setFollowing(true);
      if (ctl.live.mode === 'sentence' && ctl.live.loop) void ctl.playSentence(segment, true);
      else void ctl.playFrom(segment.startMs ?? 0);
    },
    [ctl],
  );
  const activeOrFirst = () => segments[Math.max(0, ctl.active.get())];
  const step = (by: 1 | -1) => {
    const a = ctl.active.get();
    if (by === -1 && a <= 0) {
      if (a === 0) jump(segments[0]);
      return;
    }
    jump(segments[a + by]);
  };
  const loopButton = () => {
    if (ctl.live.mode === 'sentence' && ctl.live.loop) {
      if (ctl.live.playing) void ctl.playFrom(ctl.live.posMs);
      else void ctl.settle();
      return;
    }
    const seg = activeOrFirst();
    if (seg) void ctl.playSentence(seg, true);
  };
  const switchPicture = (to?: Picture) => {
    if (!usableVideo) return;
    const next = to ?? (showVideo ? 'cover' : 'video');
    writePicture(deps.storage, sourceId, usableVideo, next);
    setPicture(next);
  };
  const onFallback = useCallback(() => {
    setVideoFailed(true);
    deps.info(t('practiceVideoFallback'));
  }, [deps]);

  // Answers about the session are dropped once a newer look-up started or the session changed.
  const navSeq = useRef(0);
  const [readout, setReadout] = useState<SessionReadout | null>(null);
  const [readoutTick, setReadoutTick] = useState(0);
  // Bumped to offer the sentence on screen afresh.
  const [take, setTake] = useState(0);
  const phaseNow = useRef(phase);
  phaseNow.current = phase;
  useEffect(() => {
    if (!ready || !session) {
      setReadout(null);
      return;
    }
    let live = true;
    const mine = navSeq.current;
    const today = deps.api.today;
    Promise.all([today.plan(), today.next(session), today.summary(session), today.resume(session), today.items(session)]).then(
      ([plan, next, summary, draft, items]) => {
        if (!live) return;
        const item = next as SessionItem;
        // A sentence this session has answered, reached again by the browser's history (Back,
        // then Forward), is not offered for a second answer: the session goes on from where it is.
        if (phaseNow.current === 'answer' && mine === navSeq.current && answeredInSession(items, practiceId)) {
          void moveOn(++navSeq.current, item);
          return;
        }
        setReadout(sessionReadout(session, plan as never, item, summary as never, draft as never, items as never, practiceId));
        if (item?.done) {
          deps.sessionDone?.(session);
          setSession('');
        }
      },
      (err: unknown) => {
        if (!live) return;
        setReadout(null);
        deps.reportError(err);
      },
    );
    return () => {
      live = false;
    };
  }, [ready, session, readoutTick, deps, practiceId]);

  // A mistake drill started before the workspace opened walks its sentences across sources; a
  // Today session takes precedence. The store stays the truth, so a reload keeps the drill.
  const [drillOn, setDrillOn] = useState(() => !params.session && drills.read() !== null);
  const inDrill = drillOn && !session && ready && panel === 'practice' && practiceId !== '';
  const drillAt = inDrill ? drills.position(practiceId) : undefined;
  useEffect(() => {
    // Practising a sentence outside the drill ends it.
    if (!inDrill || drills.membership(practiceId) === 'keep') return;
    drills.clear();
    setDrillOn(false);
  }, [inDrill, practiceId]);
  const leaveDrill = () => {
    navSeq.current++;
    drills.clear();
    setDrillOn(false);
    // Leave goes with the drill's chip: the tab of the panel stays where the focus can be.
    document.getElementById('ws-tab-' + panel)?.focus();
  };
  const drillNext = async (mine: number, at: { total: number; next?: string }) => {
    const from = at.next;
    const lookUp = async (id: string) =>
      segments.some((s) => s.id === id) ? sourceId : (await locateSegment(deps.api.library, id, drills.sourceOf(id)))?.source.id;
    const hit = from ? await drills.findNext(from, lookUp) : undefined;
    if (mine !== navSeq.current) return;
    // Sentences no source holds any more are passed over and not counted as practised.
    if (from) drills.markSkipped(drills.idsBetween(from, hit?.id));
    if (!hit) {
      const count = drills.read() ? drills.doneCount() : at.total;
      drills.clear();
      setDrillOn(false);
      deps.info(t('drillDone', { count }));
      deps.navigate('/mistakes');
      return;
    }
    if (hit.found === sourceId) {
      setPracticeSeg(hit.id);
      setPhase('answer');
      return;
    }
    deps.navigate(sourcePath(hit.found, { panel: 'practice', seg: hit.id }));
  };

  // The session's item after `after`; the sentence on screen, when still unanswered (its answer
  // shown, or skipped), comes back after the others. Undefined when the look-up failed (said) or
  // a newer one started.
  const sessionNext = async (mine: number, after: string): Promise<SessionItem | undefined> => {
    try {
      const item = (await deps.api.today.next(session, { after })) as SessionItem;
      return mine === navSeq.current ? item : undefined;
    } catch (err) {
      if (mine === navSeq.current) deps.reportError(err);
      return undefined;
    }
  };
  // Opens a sentence of the session that another source holds.
  const openElsewhere = async (mine: number, segmentId: string) => {
    let found: Awaited<ReturnType<typeof locateSegment>>;
    try {
      found = await locateSessionSegment(deps.api, session, segmentId);
    } catch (err) {
      if (mine === navSeq.current) deps.reportError(err);
      return;
    }
    if (mine !== navSeq.current) return;
    deps.navigate(found ? sourcePath(found.source.id, { panel: 'practice', seg: segmentId, session }) : '/today');
  };

  // A session's source whose audio cannot be loaded (its drive does not answer, its file is
  // gone) holds none of the day's other sentences back: the user moves past every sentence of it,
  // which the session then offers after the others. What lies past them is looked up before the
  // notice says anything of it, so that it never offers other sentences the day does not have.
  const [unplayableAhead, setUnplayableAhead] = useState<'others' | 'only' | undefined>(undefined);
  // Walks the session past this source's sentences: the first sentence of another source, 'done'
  // when the day holds nothing more, 'only' when only this source's are left. Undefined when a
  // look-up failed (said unless `quiet`) or a newer move started.
  const walkPastSource = async (mine: number, quiet: boolean): Promise<{ to: string } | 'done' | 'only' | undefined> => {
    const passed = new Set<string>([practiceId]);
    for (let after = practiceId; ;) {
      let item: SessionItem;
      try {
        item = (await deps.api.today.next(session, { after })) as SessionItem;
      } catch (err) {
        if (!quiet && mine === navSeq.current) deps.reportError(err);
        return undefined;
      }
      if (mine !== navSeq.current) return undefined;
      if (item.done || !item.segmentId) return 'done';
      if (!segments.some((s) => s.id === item.segmentId)) return { to: item.segmentId };
      if (passed.has(item.segmentId)) return 'only';
      passed.add(item.segmentId);
      after = item.segmentId;
    }
  };
  const errorInSession = stage === 'error' && !!session && panel === 'practice';
  useEffect(() => {
    setUnplayableAhead(undefined);
    if (!errorInSession) return;
    const mine = navSeq.current;
    void walkPastSource(mine, true).then((found) => {
      if (found === undefined || mine !== navSeq.current) return;
      setUnplayableAhead(typeof found === 'object' ? 'others' : 'only');
    });
    // Looked up once per sentence shown with the notice.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [errorInSession, practiceId]);
  const passUnplayable = async () => {
    const mine = ++navSeq.current;
    const found = await walkPastSource(mine, false);
    if (found === undefined) return;
    if (found === 'done') deps.navigate('/today');
    else if (found === 'only') setUnplayableAhead('only');
    else await openElsewhere(mine, found.to);
  };

  // Opens the session's `item`: here, in the source holding it, or Today once the day is done.
  const moveOn = async (mine: number, item: SessionItem) => {
    if (item.done || !item.segmentId) {
      deps.navigate('/today');
      return;
    }
    if (segments.some((s) => s.id === item.segmentId)) {
      setPracticeSeg(item.segmentId);
      setPhase('answer');
      setReadoutTick((n) => n + 1);
      return;
    }
    await openElsewhere(mine, item.segmentId);
  };

  const practiceIndex = segments.findIndex((s) => s.id === practiceId);
  const next = async () => {
    const mine = ++navSeq.current;
    if (drillAt) {
      await drillNext(mine, drillAt);
      return;
    }
    if (session) {
      const item = await sessionNext(mine, practiceId);
      if (!item) return;
      if (item.done || !item.segmentId) {
        deps.navigate('/today');
        return;
      }
      if (segments.some((s) => s.id === item.segmentId)) {
        if (item.segmentId === practiceId) {
          // Nothing else is left: the same sentence, afresh.
          deps.info(t('todayOnlyThisLeft'));
          setTake((n) => n + 1);
        }
        setPracticeSeg(item.segmentId);
        setPhase('answer');
        setReadoutTick((n) => n + 1);
        return;
      }
      await openElsewhere(mine, item.segmentId);
      return;
    }
    const following = segments[practiceIndex + 1];
    if (practiceIndex >= 0 && following) {
      setPracticeSeg(following.id);
      setPhase('answer');
      return;
    }
    deps.info(t('practiceLast'));
    openPanel('transcript');
    // "Back to watching" goes with the result: the transcript's tab takes the focus.
    document.getElementById('ws-tab-transcript')?.focus();
  };
  const previous = () => {
    navSeq.current++;
    if (practiceIndex > 0) {
      setPracticeSeg(segments[practiceIndex - 1].id);
      setPhase('answer');
    }
  };
  const saveDraft = (draft: Record<string, unknown>) => {
    return session ? deps.api.today.saveDraft(session, draft).catch(() => undefined) : Promise.resolve();
  };

  const watching = ready && panel !== 'practice';
  useScope(panel === 'practice' ? (phase === 'answer' ? 'practice' : 'result') : 'watch');
  useAction('watch.toggle', () => void ctl.toggle(), watching);
  useAction('watch.prev', () => step(-1), watching);
  useAction('watch.next', () => step(1), watching);
  useAction('watch.repeat', () => jump(activeOrFirst()), watching);
  useAction('watch.loop', loopButton, watching);
  useAction('watch.captions', () => deps.captions.toggle(), watching);
  useAction('watch.slower', () => void ctl.changeRate(stepRate(ctl.live.rate, -1)), watching);
  useAction('watch.faster', () => void ctl.changeRate(stepRate(ctl.live.rate, 1)), watching);
  useAction('watch.practice', () => {
    const a = ctl.active.get();
    if (a >= 0 && segments[a]) practise(segments[a].id);
    else openPanel('practice');
  }, watching);
  // The key has no greyed button to explain itself: without a video to switch to it says why.
  useAction('stage.cover', () => (usableVideo ? switchPicture() : deps.info(t(videoFailed ? 'practiceVideoFallback' : 'stageVideoNone'))), ready);

  const title = stage === 'missing' ? t('sourceMissingTitle') : source?.title || t('watchTitle');
  const context: WorkspaceContext = {
    controller: ctl,
    stageSlot,
    practiceLine,
    practiceSegment: segments.find((s) => s.id === practiceId),
    phase,
    setPhase,
    setPracticeSegment: (id) => setPracticeSeg(id),
    session,
    dropSession: () => setSession(''),
    leavePractice: () => openPanel('transcript'),
    next,
    previous,
    readout,
    saveDraft,
    zone,
    drill: drillAt ? { hasNext: drillAt.next !== undefined } : null,
  };

  return (
    <WorkspaceCtx.Provider value={context}>
      <div className="workspace">
        <Head source={source} count={segments.length} title={title} ready={ready} zone={inZone}
          action={source ? <RetranscribeButton source={source} r={retranscription} /> : null} />
        <RetranscribeCard r={retranscription} />
        {stage === 'loading' && <p className="status-line" role="status">{t('practiceLoading')}</p>}
        {stage === 'missing' && <ErrorPanel message={t('sourceMissing')} />}
        {/* A player still busy with an earlier command is free again a moment later; a file that
            could not be read may be readable again (its drive answers, its disk is back). The
            sentences come from the database: they stay on screen while only the playing fails. */}
        {errorInSession ? (
          <UnplayableInSession
            title={source?.title ?? ''}
            reason={view.error || t('watchNotReady')}
            ahead={unplayableAhead}
            onNext={() => void passUnplayable()}
            onDay={() => deps.navigate('/today')}
            onRetry={loadRetryable(view.errorCode) ? () => void ctl.load() : undefined}
          />
        ) : (
          stage === 'error' && <ErrorPanel message={view.error || t('watchNotReady')} onRetry={loadRetryable(view.errorCode) ? () => void ctl.load() : undefined} />
        )}
        {stage === 'error' && segments.length > 0 && <StoredSentences segments={segments} />}
        {stage === 'notReady' && (source && panelViews.notReady
          ? panelViews.notReady(source, () => void ctl.load())
          : <p className="status-line ws-not-ready">{t('watchNotReady')}</p>)}
        {ready && (
          <div className="ws-body">
            <section className={inZone ? 'ws-stage is-zone' : 'ws-stage'} aria-label={title}>
              <div className="ws-picture-switch" role="group" aria-label={t('stagePicture')}>
                <button
                  type="button"
                  className="ws-switch"
                  aria-pressed={showVideo}
                  disabled={!usableVideo}
                  title={usableVideo ? undefined : t('stageVideoNone')}
                  onClick={() => switchPicture('video')}
                >
                  {t('stageVideo')}
                </button>
                <button type="button" className="ws-switch" aria-pressed={!showVideo} onClick={() => switchPicture('cover')}>
                  {t('stageCover')}
                </button>
                <KeyHint action="stage.cover" />
                {!usableVideo && <span className="visually-hidden">{t('stageVideoNone')}</span>}
              </div>
              <div className="ws-picture">
                {showVideo ? (
                  <StagePicture
                    url={view.videoUrl}
                    snapshots={ctl.snapshot}
                    cover={<Cover seed={sourceId + (source?.title ?? '')} playing={view.playing} />}
                    onFallback={onFallback}
                  />
                ) : (
                  <Cover seed={sourceId + (source?.title ?? '')} playing={view.playing} />
                )}
              </div>
              <CaptionRow
                on={captionsOn}
                segments={segments}
                active={ctl.active}
                position={ctl.position}
                lyrics={panel === 'transcript'}
                practiceLine={panel === 'practice' ? practiceLine : undefined}
              />
              <p className="visually-hidden" role="status" aria-live="polite">
                {view.playing ? t('watchPlaying') : view.ended ? t('watchFinished') : t('watchPaused')}
              </p>
              {panel === 'practice' ? (
                <div className="ws-practice" ref={setStageSlot} />
              ) : (
                <Controls ctl={ctl} durationMs={source?.durationMs ?? 0} hasSegments={segments.length > 0}
                  playing={view.playing} looping={view.looping} rate={view.rate} captions={captionsOn}
                  onPrev={() => step(-1)} onNext={() => step(1)} onRepeat={() => jump(activeOrFirst())}
                  onLoop={loopButton} onCaptions={() => deps.captions.toggle()} />
              )}
            </section>
            <Panels panel={panel} onPanel={openPanel}>
              {panel === 'transcript' && (
                <Transcript
                  segments={segments}
                  active={ctl.active}
                  following={following}
                  onFollowing={setFollowing}
                  onJump={jump}
                  onPractise={practise}
                />
              )}
              {drillAt && (
                <p className="drill-chip">
                  <Badge tone="drill">{t('drillBadge', { position: drillAt.position, total: drillAt.total })}</Badge>
                  <button type="button" className="btn btn-quiet" onClick={leaveDrill}>{t('drillLeave')}</button>
                </p>
              )}
              {panel === 'practice' &&
                (segments.length === 0 ? (
                  <p className="status-line">{t('practiceNoSegments')}</p>
                ) : panelViews.practice ? (
                  <Fragment key={take}>{panelViews.practice()}</Fragment>
                ) : (
                  <p className="status-line">{t('workspacePracticeSoon')}</p>
                ))}
              {panel === 'sentences' &&
                (panelViews.sentences ? (
                  panelViews.sentences()
                ) : (
                  <SentenceEditor segments={segments} locked={retranscription.locked} onPractise={(s) => practise(s.id)} onEdited={() => ctl.reload()} onFailed={(err) => ctl.failed(err)} />
                ))}
            </Panels>
          </div>
        )}
      </div>
    </WorkspaceCtx.Provider>
  );
}

// What a Today session shows in place of a sentence whose source's audio could not be loaded:
// why, and the ways on (the day's next sentence, back to the day, trying again). `ahead`: what the
// day holds past this source, once looked up.
function UnplayableInSession({ title, reason, ahead, onNext, onDay, onRetry }: {
  title: string;
  reason: string;
  ahead: 'others' | 'only' | undefined;
  onNext: () => void;
  onDay: () => void;
  onRetry?: () => void;
}) {
  const box = useRef<HTMLElement>(null);
  const first = useRef<HTMLButtonElement>(null);
  const onlyThisLeft = ahead === 'only';
  // The way on takes the focus, as the answer field would have; the notice's own heading stays in
  // view above it, however small the window.
  useEffect(() => {
    first.current?.focus({ preventScroll: true });
    box.current?.scrollIntoView?.({ block: 'start' });
  }, [onlyThisLeft]);
  const aheadText = ahead === undefined ? null : ahead === 'others' ? t('todayUnplayableMoveOn') : t(onRetry ? 'todayUnplayableOnlyLeft' : 'todayUnplayableOnlyLeftGone');
  return (
    <section className="empty ws-unplayable" role="alert" ref={box}>
      <div className="empty-icon empty-icon-danger"><Icon name="alert" size={22} /></div>
      <h2>{t('todayUnplayableTitle', { title })}</h2>
      <p>{reason}</p>
      {aheadText && <p>{aheadText}</p>}
      <div className="ws-unplayable-actions">
        {!onlyThisLeft && (
          <button type="button" className="btn" ref={first} onClick={onNext}>{t('practiceNext')}</button>
        )}
        <button type="button" className={onlyThisLeft ? 'btn' : 'btn btn-quiet'} ref={onlyThisLeft ? first : undefined} onClick={onDay}>
          {t('todayBackToDay')}
        </button>
        {onRetry && <button type="button" className="btn btn-quiet" onClick={onRetry}>{t('shellRetry')}</button>}
      </div>
    </section>
  );
}

function Head({ source, count, title, ready, zone, action }: {
  source: Source | null; count: number; title: string; ready: boolean; zone: boolean; action?: ReactNode;
}) {
  const meta: string[] = [];
  if (source) {
    if (source.durationMs) meta.push(formatTime(source.durationMs));
    meta.push(t('sourceSegmentCount', { count: count || source.segmentCount || 0 }));
    // Until the import is done the source has no transcript, whatever its row says.
    const origin = source.status === 'ready' ? originLabel(source.transcriptOrigin) : '';
    if (origin) meta.push(origin);
  }
  return (
    <header className="ws-head">
      <a className="ws-back" href={routeHref('/library')}>
        <Icon name="back" size={16} /> {t('sourceBack')}
      </a>
      <ScreenTitle title={title} className="ws-title">{title}</ScreenTitle>
      {source && (
        <p className="ws-meta">
          {meta.join(' · ')}
          {!ready && source.status !== 'ready' && <> {panelViews.status ? panelViews.status(source) : <Badge tone="busy">{statusLabel(source.status)}</Badge>}</>}
        </p>
      )}
      {zone && <span className="zone-chip">{t('zoneChip')}</span>}
      {action}
    </header>
  );
}

function Controls(props: {
  ctl: PlayerController;
  durationMs: number;
  hasSegments: boolean;
  playing: boolean;
  looping: boolean;
  rate: number;
  captions: boolean;
  onPrev: () => void;
  onNext: () => void;
  onRepeat: () => void;
  onLoop: () => void;
  onCaptions: () => void;
}) {
  const { ctl, durationMs, hasSegments, playing, looping, rate } = props;
  return (
    <div className="ws-controls" role="group" aria-label={t('watchControls')}>
      <SeekSlider ctl={ctl} durationMs={durationMs} />
      <div className="ws-buttons">
        <button type="button" className="ws-btn" onClick={props.onPrev} disabled={!hasSegments} aria-label={t('watchPrevious')}>
          <Icon name="prev" size={18} />
        </button>
        <button type="button" className="ws-btn ws-play" onClick={() => void ctl.toggle()} aria-label={playing ? t('watchPause') : t('watchPlay')}>
          <Icon name={playing ? 'pause' : 'play'} size={20} />
        </button>
        <button type="button" className="ws-btn" onClick={props.onRepeat} disabled={!hasSegments} aria-label={t('watchReplay')}>
          <Icon name="refresh" size={18} />
        </button>
        <button type="button" className="ws-btn" onClick={props.onNext} disabled={!hasSegments} aria-label={t('watchNext')}>
          <Icon name="next" size={18} />
        </button>
        <TimeReadout ctl={ctl} durationMs={durationMs} />
        <button type="button" className="ws-toggle" aria-pressed={looping} onClick={props.onLoop} disabled={!hasSegments}>
          {t('watchLoop')} <KeyHint action="watch.loop" />
        </button>
        <button type="button" className="ws-toggle" aria-pressed={props.captions} onClick={props.onCaptions}>
          {t('watchCaptions')} <KeyHint action="watch.captions" />
        </button>
        <span className="ws-rate" role="group" aria-label={t('watchRate')}>
          <button type="button" className="ws-btn" disabled={rate <= minRate} aria-label={t('watchSlower')}
            onClick={() => void ctl.changeRate(stepRate(ctl.live.rate, -1))}>−</button>
          <output className="ws-rate-value">{rateLabel(rate)}</output>
          <button type="button" className="ws-btn" disabled={rate >= maxRate} aria-label={t('watchFaster')}
            onClick={() => void ctl.changeRate(stepRate(ctl.live.rate, 1))}>+</button>
        </span>
      </div>
    </div>
  );
}

const panelOrder: Panel[] = ['transcript', 'practice', 'sentences'];
const panelLabels: Record<Panel, MessageKey> = {
  transcript: 'workspaceTabTranscript',
  practice: 'workspaceTabPractice',
  sentences: 'workspaceTabSegments',
};

function Panels({ panel, onPanel, children }: { panel: Panel; onPanel: (p: Panel) => void; children: ReactNode }) {
  const onKey = (e: React.KeyboardEvent) => {
    if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
    e.preventDefault();
    e.stopPropagation();
    const i = panelOrder.indexOf(panel);
    const next = panelOrder[(i + (e.key === 'ArrowRight' ? 1 : panelOrder.length - 1)) % panelOrder.length];
    onPanel(next);
    document.getElementById('ws-tab-' + next)?.focus();
  };
  return (
    <section className="ws-panel">
      <div className="ws-tabs" role="tablist" aria-label={t('workspacePanels')} onKeyDown={onKey}>
        {panelOrder.map((p) => (
          <button
            key={p}
            type="button"
            role="tab"
            id={'ws-tab-' + p}
            aria-selected={p === panel}
            aria-controls={'ws-panel-' + p}
            tabIndex={p === panel ? 0 : -1}
            className="ws-tab"
            onClick={() => onPanel(p)}
          >
            {t(panelLabels[p])}
          </button>
        ))}
      </div>
      <div className="ws-panel-body" role="tabpanel" id={'ws-panel-' + panel} aria-labelledby={'ws-tab-' + panel}>
        {children}
      </div>
    </section>
  );
}
