// The practice tab of the source workspace: picks the level, keeps the streak for the
// workspace's life and recreates the pane for every sentence, attempt and level.
import { useEffect, useRef, useState } from 'react';
import { t } from '../i18n/i18n';
import { useStore, type Store } from '../stores/store';
import { useWorkspace } from '../workspace/Workspace';
import { learningDay } from './forecast';
import { PracticePane, type PracticeDeps, type Streak } from './PracticePane';
import { levelOf } from './prefs';
import { createStreak } from './stage';
import './practice.css';

export type { PracticeDeps } from './PracticePane';

interface PracticeSettings {
  defaultMode: unknown;
  dayStartHour: number;
}

// One streak per workspace, plan and learning day.
const streaks = new WeakMap<object, { key: string; streak: Streak }>();

export function streakFor(owner: object, planId: string, dayStartHour: number, deps: Pick<PracticeDeps, 'storage' | 'now'>): Streak {
  const now = deps.now ?? Date.now;
  const key = `${planId}|${learningDay(now(), dayStartHour)}`;
  const held = streaks.get(owner);
  if (held && held.key === key) return held.streak;
  const streak = createStreak(deps.storage, planId, dayStartHour, now);
  streaks.set(owner, { key, streak });
  return streak;
}

export function Combo({ streak }: { streak: Streak }) {
  const { count, best } = useStore(streak.state);
  const last = useRef(count);
  const bumped = count > last.current;
  useEffect(() => {
    last.current = count;
  }, [count]);
  const zone = count >= 3;
  return (
    <div className={'combo' + (zone ? ' is-zone' : '')}>
      <span className={'combo-x' + (bumped ? ' is-bump' : '')}>{t('comboCount', { count })}</span>
      <span className="combo-lead">{t('comboLead')} <em>{t('comboZone')}</em></span>
      <span className="combo-best">{t('comboBest', { count: best })}</span>
    </div>
  );
}

export function PracticePanel({ deps }: { deps: PracticeDeps }) {
  const ws = useWorkspace();
  const prefs = useStore(deps.prefs.store);
  const [settings, setSettings] = useState<PracticeSettings | null>(null);
  const [tries, setTries] = useState({ seg: '', n: 0 });
  useEffect(() => {
    let live = true;
    (deps.api.settings.get() as Promise<{ defaultMode?: unknown; dayStartHour?: unknown }>).then(
      (s) => live && setSettings({
        defaultMode: s?.defaultMode,
        dayStartHour: typeof s?.dayStartHour === 'number' && Number.isFinite(s.dayStartHour) ? s.dayStartHour : 4,
      }),
      () => live && setSettings({ defaultMode: undefined, dayStartHour: 4 }),
    );
    return () => {
      live = false;
    };
  }, [deps]);
  const view = useStore(ws?.controller.view ?? nullView);
  const segment = ws?.practiceSegment;
  const streak = ws && settings ? streakFor(ws.controller, ws.session, settings.dayStartHour, deps) : null;
  const zone = ws?.zone;
  useEffect(() => {
    if (!streak || !zone) return;
    const sync = () => zone.set(streak.inZone());
    sync();
    return streak.state.subscribe(sync);
  }, [streak, zone]);

  if (!ws || !segment || !settings || !streak) return <p className="status-line" role="status">{t('practiceLoading')}</p>;
  const level = levelOf(prefs, settings.defaultMode);
  const n = tries.seg === segment.id ? tries.n : 0;
  const segments = view.segments ?? [];
  return (
    <>
      <PracticePane
        key={`${segment.id}|${level}|${n}`}
        deps={deps}
        ws={ws}
        segment={segment}
        index={segments.findIndex((s) => s.id === segment.id)}
        count={segments.length}
        level={level}
        setLevel={(l) => deps.prefs.set('level', l)}
        prefs={prefs}
        streak={streak}
        draft={n === 0 ? (ws.readout?.draft ?? null) : null}
        attempt={n}
        onTryAgain={() => {
          setTries({ seg: segment.id, n: n + 1 });
          ws.setPhase('answer');
        }}
      />
      <Combo streak={streak} />
    </>
  );
}

const emptyView = {};
const nullView: Store<{ segments?: { id: string }[] }> = {
  get: () => emptyView,
  set: () => undefined,
  update: () => undefined,
  subscribe: () => () => undefined,
};
