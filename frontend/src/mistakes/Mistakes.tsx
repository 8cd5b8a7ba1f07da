// The Mistakes screen: habit cards, the wall of missed words, the ear test, and drills.
import { useEffect, useMemo, useRef, useState } from 'react';
import { t, type MessageKey } from '../i18n/i18n';
import { api, attempt, commands, events, reportError } from '../page';
import { locateSegment, navigate, practicePath, routeHref, type Located } from '../routes/routes';
import { errorMessage } from '../stores/errors';
import { mistakeType } from '../practice/result';
import { Icon } from '../widgets/Icon';
import { EmptyState, ErrorPanel, ScreenTitle } from '../widgets/widgets';
import { drills } from './drills';
import { EarTest, type EarDeps } from './Ear';
import {
  drillSegments, habitSummary, sourcesOf, isLit, locateWord, shownHabits, wordGroups, wordTiming,
  type Habit, type MistakeItem, type WordGroup,
} from './model';
import { snippetPlayer, type SnippetPlayer } from './snippet';
import { systemSynth } from './speech';
import './mistakes.css';

const pageSize = 50;
export const filterDelayMs = 250;

const habitText: Record<Exclude<Habit, 'other'>, { title: MessageKey; why: MessageKey }> = {
  small: { title: 'habitSmallTitle', why: 'habitSmallWhy' },
  sounds: { title: 'habitSoundsTitle', why: 'habitSoundsWhy' },
  split: { title: 'habitSplitTitle', why: 'habitSplitWhy' },
};

const drillLabel = (habit: Habit | null) => (habit && habit !== 'other' ? t(habitText[habit].title) : t('drillAllLabel'));

export function startDrill(ids: readonly string[], label: string, sources: Readonly<Record<string, string>> = {}) {
  const first = drills.start(ids, label, sources);
  if (first !== undefined) navigate('/practice/' + encodeURIComponent(first));
}

type Load = { state: 'loading' } | { state: 'failed'; error: string } | { state: 'ready'; items: MistakeItem[] };

// `idle`: nothing is asked (the list that would come is one the screen has already).
function useList(word: string, reloads: number, idle = false): Load {
  const [load, setLoad] = useState<{ key: string; value: Load }>({ key: '', value: { state: 'loading' } });
  const key = word + '\u0000' + reloads;
  useEffect(() => {
    if (idle) return undefined;
    let live = true;
    setLoad({ key, value: { state: 'loading' } });
    api.mistakes.list({ type: '', word }).then(
      (items) => live && setLoad({ key, value: { state: 'ready', items: Array.isArray(items) ? (items as MistakeItem[]) : [] } }),
      (err: unknown) => live && setLoad({ key, value: { state: 'failed', error: errorMessage(err) } }),
    );
    return () => {
      live = false;
    };
  }, [word, key, idle]);
  return load.key === key ? load.value : { state: 'loading' };
}

// The typed filter: empty at once, a word once it has stood still for a moment.
function useWordFilter() {
  const [text, setText] = useState('');
  const [word, setWord] = useState('');
  useEffect(() => {
    const value = text.trim().toLowerCase();
    if (value === '') {
      setWord('');
      return undefined;
    }
    const timer = setTimeout(() => setWord(value), filterDelayMs);
    return () => clearTimeout(timer);
  }, [text]);
  return { text, setText, word, clear: () => { setText(''); setWord(''); } };
}

export interface MistakesProps {
  ear?: EarDeps;
}

export function MistakesScreen({ ear }: MistakesProps) {
  const [reloads, setReloads] = useState(0);
  const all = useList('', reloads);
  const filter = useWordFilter();
  // Without a word the wall shows the whole list, which `all` holds already.
  const filtered = useList(filter.word, reloads, filter.word === '');
  const [habit, setHabit] = useState<Habit | null>(null);
  const [limit, setLimit] = useState(pageSize);
  const earDeps = useMemo<EarDeps>(
    () => ear ?? { soundPairs: () => api.mistakes.soundPairs(20), synth: systemSynth(), commands },
    [ear],
  );

  useEffect(() => drills.clear(), []);
  useEffect(() => setLimit(pageSize), [habit, filter.word]);

  const items = all.state === 'ready' ? all.items : [];
  const summary = useMemo(() => habitSummary(items), [items]);
  const sources = useMemo(() => sourcesOf(items), [items]);
  const totals = useMemo(() => ({ misses: items.length, sentences: new Set(items.map((i) => i.segmentId)).size }), [items]);

  return (
    <div className="mistakes">
      <header className="page-header">
        <ScreenTitle title={t('viewMistakesTitle')} className="">
          {t('viewMistakesTitle')}
          {all.state === 'ready' && <sup className="mistakes-count">{items.length}</sup>}
        </ScreenTitle>
        {items.length > 0 && <p className="muted mistakes-totals">{t('mistakesTotals', totals)}</p>}
      </header>
      {all.state === 'failed' && <ErrorPanel message={all.error} onRetry={() => setReloads((n) => n + 1)} />}
      {all.state === 'loading' && <p className="status-line" role="status">{t('commonLoading')}</p>}
      {all.state === 'ready' && items.length === 0 && (
        <EmptyState icon="mistakes" title={t('viewMistakesEmptyTitle')} body={t('viewMistakesEmptyBody')} />
      )}
      {all.state === 'ready' && items.length > 0 && (
        <>
          <div className="mistakes-top">
            <section className="habits" aria-label={t('habitsLabel')}>
              <h2 className="visually-hidden">{t('habitsLabel')}</h2>
              <div className="habit-cards">
                {shownHabits.map((h) => (
                  <HabitCard key={h} habit={h} summary={summary[h]} sources={sources} chosen={habit === h} onToggle={() => setHabit(habit === h ? null : h)} />
                ))}
              </div>
              {summary.other.misses > 0 && (
                <button type="button" className="btn btn-quiet habit-else" aria-pressed={habit === 'other'} onClick={() => setHabit(habit === 'other' ? null : 'other')}>
                  {t('habitEverythingElse', { count: summary.other.misses })}
                </button>
              )}
            </section>
            <EarTest deps={earDeps} />
          </div>
          <Wall
            list={filter.word === '' ? all : filtered}
            habit={habit}
            limit={limit}
            onMore={() => setLimit((n) => n + pageSize)}
            filterText={filter.text}
            onFilter={filter.setText}
            filtering={habit !== null || filter.word !== '' || filter.text.trim() !== ''}
            onClear={() => {
              setHabit(null);
              filter.clear();
            }}
          />
        </>
      )}
    </div>
  );
}

function Example({ habit, expected, got }: { habit: Habit; expected: string; got: string }) {
  return (
    <li className="habit-example" lang="en">
      {got === '' ? <em>{t('mistakesNothing')}</em> : habit === 'split' ? <span>{got}</span> : <s>{got}</s>}
      <span aria-hidden="true"> → </span>
      <strong>{expected}</strong>
    </li>
  );
}

function HabitCard({ habit, summary, sources, chosen, onToggle }: { habit: Exclude<Habit, 'other'>; summary: ReturnType<typeof habitSummary>[Habit]; sources: Readonly<Record<string, string>>; chosen: boolean; onToggle: () => void }) {
  const text = habitText[habit];
  const empty = summary.misses === 0;
  const cls = ['habit-card', `habit-${habit}`];
  if (chosen) cls.push('is-chosen');
  if (empty) cls.push('is-empty');
  return (
    <article className={cls.join(' ')}>
      <button type="button" className="habit-toggle" aria-pressed={chosen} disabled={empty} onClick={onToggle}>
        <span className="habit-count">{summary.misses}</span>
        <span className="habit-misses">{t('habitMisses', { count: summary.misses })}</span>
        <span className="habit-title">{t(text.title)}</span>
      </button>
      {summary.examples.length > 0 && (
        <ul className="habit-examples">
          {summary.examples.map((e, i) => <Example key={i} habit={habit} expected={e.expected} got={e.got} />)}
        </ul>
      )}
      <p className="habit-why muted">{empty ? t('habitNone') : t(text.why)}</p>
      {!empty && (
        <button type="button" className="btn btn-quiet habit-drill" onClick={() => startDrill(summary.segments, t(text.title), sources)}>
          {t('habitDrill', { count: summary.sentences })}
        </button>
      )}
    </article>
  );
}

interface WallProps {
  list: ReturnType<typeof useList>;
  habit: Habit | null;
  limit: number;
  onMore: () => void;
  filterText: string;
  onFilter: (text: string) => void;
  filtering: boolean;
  onClear: () => void;
}

function Wall({ list, habit, limit, onMore, filterText, onFilter, filtering, onClear }: WallProps) {
  const items = list.state === 'ready' ? list.items : [];
  const groups = useMemo(() => wordGroups(items), [items]);
  const lit = groups.filter((g) => isLit(g, habit));
  const segments = drillSegments(groups, habit);
  const player = usePlayer();
  const filterField = useRef<HTMLInputElement>(null);
  // The button goes once nothing is filtered; the filter field beside it keeps the focus.
  const clearButton = filtering && (
    <button type="button" className="btn btn-quiet" onClick={() => {
      onClear();
      filterField.current?.focus();
    }}>{t('mistakesClearFilters')}</button>
  );
  return (
    <section className="wall" aria-labelledby="wall-title">
      <div className="wall-head">
        <h2 id="wall-title">{t('wallTitle')}</h2>
        <input
          type="search"
          ref={filterField}
          className="wall-filter"
          value={filterText}
          placeholder={t('mistakesFilterWordPlaceholder')}
          aria-label={t('mistakesFilterWordPlaceholder')}
          onChange={(e) => onFilter(e.target.value)}
        />
        {clearButton}
      </div>
      <p className="muted wall-showing" aria-live="polite">
        {list.state === 'ready' ? t('wallShowing', { shown: lit.length, total: groups.length }) : ''}
      </p>
      {list.state === 'failed' && <ErrorPanel message={list.error} />}
      {list.state === 'loading' && <p className="status-line" role="status">{t('commonLoading')}</p>}
      {list.state === 'ready' && lit.length === 0 && (
        <EmptyState icon="mistakes" title={t('mistakesNoMatchTitle')} body={t('mistakesNoMatchBody')}>{clearButton}</EmptyState>
      )}
      {list.state === 'ready' && lit.length > 0 && (
        <>
          <div className="wall-cards">
            {groups.slice(0, limit).map((g) => (
              <WallCard key={g.key} group={g} lit={isLit(g, habit)} player={player} />
            ))}
          </div>
          <div className="wall-foot">
            {groups.length > limit && <button type="button" className="btn btn-quiet" onClick={onMore}>{t('wallShowMore')}</button>}
            {segments.length > 0 && (
              <button type="button" className="btn" onClick={() => startDrill(segments, drillLabel(habit), sourcesOf(items))}>
                {filtering ? t('wallPractiseThese', { count: segments.length }) : t('wallPractiseAll', { count: segments.length })}
              </button>
            )}
          </div>
        </>
      )}
    </section>
  );
}

interface CardPlayer {
  playing: string | null;
  toggle: (group: WordGroup) => void;
}

function usePlayer(): CardPlayer {
  const [playing, setPlaying] = useState<string | null>(null);
  const cache = useRef(new Map<string, Located | undefined>());
  const snippet = useRef<SnippetPlayer | null>(null);
  const settings = useRef<Promise<{ rate: number; padMs: number }> | null>(null);
  if (!snippet.current) {
    snippet.current = snippetPlayer({
      player: api.player as unknown as Parameters<typeof snippetPlayer>[0]['player'],
      onPosition: (h) => events.playerPosition.on(h),
      onError: (h) => events.playerError.on(h),
      report: reportError,
    });
  }
  useEffect(() => () => snippet.current?.stop(), []);
  const playing$ = useRef(playing);
  playing$.current = playing;

  const toggle = (group: WordGroup) => {
    const s = snippet.current!;
    if (playing$.current === group.key) {
      s.stop();
      playing$.current = null;
      setPlaying(null);
      return;
    }
    // Set at once: a card played before finds its sentence without waiting, and the play below
    // checks this before React has rendered the new state.
    playing$.current = group.key;
    setPlaying(group.key);
    const item = group.newest;
    void (async () => {
      let found = cache.current.get(item.segmentId);
      if (!cache.current.has(item.segmentId)) {
        found = await attempt(locateSegment(api.library, item.segmentId, item.sourceId));
        if (found) cache.current.set(item.segmentId, found);
      }
      if (playing$.current !== group.key) return;
      if (!found) {
        setPlaying((p) => (p === group.key ? null : p));
        return;
      }
      settings.current ??= (api.settings.get() as Promise<{ rate?: unknown; padMs?: unknown }>).then(
        (v) => ({ rate: typeof v?.rate === 'number' ? v.rate : 1, padMs: typeof v?.padMs === 'number' ? v.padMs : 150 }),
        () => ({ rate: 1, padMs: 150 }),
      );
      const { rate, padMs } = await settings.current;
      if (playing$.current !== group.key) return;
      const segment = found.segments[found.index];
      const timing = item.expected !== '' ? wordTiming(segment, item.pos) : undefined;
      const fromMs = timing ? timing.startMs - 80 : (segment.startMs ?? 0);
      const toMs = timing ? timing.endMs + 80 : (segment.endMs ?? 0);
      // Its end, a stop and a failure (which the snippet reports) all come back through the callback.
      await s.play({ sourceId: found.source.id, segmentId: segment.id, fromMs, toMs }, { rate, padMs, tailMs: 0 }, () =>
        setPlaying((p) => (p === group.key ? null : p)),
      );
    })();
  };
  return { playing, toggle };
}

function WallCard({ group, lit, player }: { group: WordGroup; lit: boolean; player: CardPlayer }) {
  const n = group.items.length;
  const fixed = group.items.filter((i) => i.fixed).length;
  const newest = group.newest;
  // The card names the mistake as the result view did; the habit it counts under (a "spelling"
  // slip between near sounds counts as a sound swap) is what the habit cards and the dimming show.
  const tag = mistakeType(newest.type).label;
  const located = group.extra ? undefined : locateWord(newest.text, newest.pos, group.word);
  const playing = player.playing === group.key;
  return (
    <article className={lit ? 'wall-card' : 'wall-card is-dim'} inert={!lit} lang="en">
      <span className="wall-tag">{tag}</span>
      <span className="wall-dots" role="img" aria-label={fixed > 0 ? t('wallMissedFixed', { count: n, fixed }) : t('wallMissed', { count: n })}>
        {Array.from({ length: Math.min(8, n) }, (_, i) => <i key={i} className={i < fixed ? 'is-fixed' : undefined} />)}
        {n > 8 && <span className="wall-more">+{n - 8}</span>}
      </span>
      <span className="wall-word" style={{ fontSize: `${Math.min(68, 34 + 7 * n)}px` }}>
        {group.extra ? <s>{group.word}</s> : group.word}
      </span>
      <span className="wall-heard muted">
        {group.extra ? t('wallNotInSentence') : newest.got === '' ? t('wallHeardNothing') : t('wallHeard', { got: newest.got })}
      </span>
      <p className="wall-sentence">
        {located ? (
          <>
            {located.before}
            <u>{located.word}</u>
            {located.after}
          </>
        ) : (
          newest.text
        )}
      </p>
      <div className="wall-actions">
        <button
          type="button"
          className="icon-btn"
          aria-pressed={playing}
          aria-label={t('wallPlay', { word: group.word })}
          title={t('wallPlay', { word: group.word })}
          onClick={() => player.toggle(group)}
        >
          <Icon name={playing ? 'pause' : 'play'} />
        </button>
        <a href={routeHref(practicePath(newest.segmentId, newest.sourceId))} onClick={() => drills.clear()}>
          {t('wallPractise')}
        </a>
      </div>
    </article>
  );
}
