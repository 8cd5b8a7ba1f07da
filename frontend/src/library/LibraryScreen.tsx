// The Library screen: every source as a card or a tape on a shelf, search and filter, removal,
// and the add-source form. Finished imports show up on their own.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { ImportJob, Source } from '../api/types';
import { t } from '../i18n/i18n';
import { KeyHint, useAction, useScope } from '../keys/keyboard';
import { routeHref } from '../routes/routes';
import { errorMessage } from '../stores/errors';
import { filterSources, filters, totalsLine, type Filter, type Layout } from '../stores/sources';
import { useStore } from '../stores/store';
import { taskCounts } from '../stores/tasks';
import { lastJobs } from '../tasks/rules';
import { Icon } from '../widgets/Icon';
import { ConfirmDialog, EmptyState, ErrorPanel, ScreenTitle } from '../widgets/widgets';
import { AddSource } from './AddSource';
import { ShelfTape, shownStatus, SourceCard, toneOf, WaitingCard, WaitingTape, waitingJobs } from './cards';
import { failedJobOf } from './SourceFailure';
import { deletionsSettled, settleDeletion } from './removal';
import { safely, useDeps } from './deps';
import './library.css';

export const secondReloadMs = 1500;

interface ListState {
  sources?: Source[];
  error?: string;
  loading: boolean;
}

// The list, reloaded on demand; only the newest answer is shown.
function useSourceList() {
  const { api, toasts } = useDeps();
  const [state, setState] = useState<ListState>({ loading: true });
  const run = useRef(0);
  const shown = useRef<Source[] | undefined>(undefined);
  const reload = useCallback(() => {
    const mine = ++run.current;
    setState((s) => ({ ...s, loading: true }));
    api.library.list().then(
      (list) => {
        if (run.current !== mine) return;
        shown.current = Array.isArray(list) ? list : [];
        setState({ sources: shown.current, loading: false });
      },
      (err: unknown) => {
        if (run.current !== mine) return;
        const text = errorMessage(err);
        // With a list on screen a failed reload keeps it and says so.
        if (shown.current) toasts.push('error', text);
        setState({ sources: shown.current, error: text, loading: false });
      },
    );
  }, [api, toasts]);
  // A deletion that ends while the list is on screen, whichever screen asked for it, changes it.
  const settled = useStore(deletionsSettled);
  useEffect(() => {
    reload();
    return () => {
      run.current++;
    };
  }, [reload, settled]);
  return { ...state, reload };
}

const filterKeys = { all: 'libFilterAll', video: 'libFilterVideo', unfinished: 'libFilterUnfinished' } as const;

function TaskLine() {
  const { tasks } = useDeps();
  const counts = taskCounts(useStore(tasks.jobs), useStore(tasks.seen));
  if (counts.running === 0 && counts.failed === 0) return null;
  return (
    <p className="task-line">
      {counts.running > 0 && <span>{t('libTasksRunning', { count: counts.running })}</span>}
      {counts.failed > 0 && <span className="task-line-bad">{t('libTasksFailed', { count: counts.failed })}</span>}
      <a href={routeHref('/tasks')}>{t('libTasksView')}</a>
    </p>
  );
}

// The sources with the status they show while a job of theirs runs; a source whose status stays
// is the same object, so its card is not drawn again.
function useJobStatus(sources: Source[] | undefined, jobs: readonly ImportJob[]): Source[] | undefined {
  return useMemo(() => {
    const last = lastJobs(jobs);
    return sources?.map((s) => {
      const status = shownStatus(s.status, last.get(s.id));
      return status === s.status ? s : { ...s, status };
    });
  }, [sources, jobs]);
}

type Removal = { kind: 'delete' | 'video'; source: Source };

export function LibraryScreen() {
  const { api, events, attempt, toasts, recent, lastSegments, layout: layoutStore, onFileDrop, fileDialogs, fileDrops, tasks } = useDeps();
  const list = useSourceList();
  const layout = useStore(layoutStore.store);
  const jobs = useStore(tasks.jobs);
  const [query, setQuery] = useState('');
  const [filter, setFilter] = useState<Filter>('all');
  const [dragging, setDragging] = useState(false);
  // A browser's drop carries no paths: the form keeps saying why after the drop.
  const [dropRefused, setDropRefused] = useState(false);
  const [removal, setRemoval] = useState<Removal | null>(null);
  const [busy, setBusy] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const reload = list.reload;
  const shownSources = useRef(list.sources);
  shownSources.current = list.sources;
  // The sources and stages of running imports whose source the list was read again for.
  const readFor = useRef(new Set<string>());

  useScope('library');
  useAction('library.layout', () => layoutStore.toggle());

  useEffect(() => {
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const off = safely(() => events.importProgress.on((job: ImportJob) => {
      if (job?.state === 'running') {
        // A new import's source has its row early (a link's once it is looked up): its card shows
        // while it imports, not only once it ends. Read again once a stage while it is missing.
        const id = job.sourceId;
        const key = `${id} ${job.stage ?? ''}`;
        if (!id || readFor.current.has(key) || (shownSources.current ?? []).some((s) => s.id === id)) return;
        readFor.current.add(key);
        reload();
        return;
      }
      if (job?.state !== 'done' && job?.state !== 'failed' && job?.state !== 'cancelled') return;
      reload();
      if (job.state === 'done') {
        // The list may be read a moment before the finished source is committed.
        const timer = setTimeout(() => {
          timers.delete(timer);
          reload();
        }, secondReloadMs);
        timers.add(timer);
      }
    }), () => {});
    return () => {
      off();
      for (const timer of timers) clearTimeout(timer);
    };
  }, [events, reload]);

  useEffect(() => safely(() => onFileDrop(() => setDragging(false)), () => {}), [onFileDrop]);

  const confirmRemoval = async () => {
    if (!removal || busy) return;
    const { kind, source } = removal;
    setBusy(true);
    const outcome = await settleDeletion(() => (kind === 'video' ? api.library.deleteVideo(source.id) : api.library.delete(source.id)), toasts, attempt);
    setBusy(false);
    setRemoval(null);
    if (outcome) {
      if (outcome === 'done') toasts.push('info', kind === 'video' ? t('libVideoRemoved') : t('libDeleted'));
      if (kind === 'delete') {
        recent.forget(source.id);
        lastSegments.forget(source.id);
      }
    }
    // A deletion that changed the library reloads every list on screen (see `deletionsSettled`);
    // a refused one reloads this one.
    if (!outcome) reload();
    // A deleted source's jobs go with it, failed ones included.
    if (kind === 'delete') tasks.reload().catch(() => {});
  };

  const sources = useJobStatus(list.sources, jobs);
  const shown = sources ? filterSources(sources, query, filter) : [];
  const waiting = useMemo(() => waitingJobs(jobs, list.sources), [jobs, list.sources]);
  // A waiting import has no title or video to search or filter by yet, and is not ready to be
  // unfinished: it shows while nothing narrows the list.
  const waitingShown = query.trim() === '' && filter === 'all' ? waiting : [];
  const tracked = useMemo(() => new Set(jobs.map((j) => j.sourceId ?? '')), [jobs]);
  // Only a failed or cancelled card says where its job is: the jobs read after the list leave
  // every other card as it was drawn.
  const isTracked = (s: Source) => toneOf(s.status) === 'bad' && tracked.has(s.id);
  const onRemove = useCallback((kind: 'delete' | 'video', source: Source) => setRemoval({ kind, source }), []);
  const title = t('viewLibraryTitle');
  const layoutPicker = (
    <div className="lib-layout" role="radiogroup" aria-label={t('libLayoutLabel')}>
      {(['thumbs', 'tapes'] as Layout[]).map((l) => (
        <button
          key={l}
          type="button"
          role="radio"
          aria-checked={layout === l}
          className="lib-layout-option"
          onClick={() => layoutStore.set(l)}
        >
          <Icon name={l === 'thumbs' ? 'grid' : 'tape'} />
          {t(l === 'thumbs' ? 'libLayoutThumbs' : 'libLayoutTapes')}
        </button>
      ))}
      <KeyHint action="library.layout" />
    </div>
  );

  return (
    <div
      ref={box}
      className="library"
      onDragEnter={(e) => {
        if (e.dataTransfer?.types?.includes('Files')) setDragging(true);
      }}
      onDragOver={(e) => {
        if (e.dataTransfer?.types?.includes('Files')) {
          e.preventDefault();
          setDragging(true);
        }
      }}
      onDragLeave={(e) => {
        const to = e.relatedTarget as Node | null;
        if (!to || !box.current?.contains(to)) setDragging(false);
      }}
      onDrop={(e) => {
        e.preventDefault();
        setDragging(false);
        if (!fileDrops && e.dataTransfer?.types?.includes('Files')) setDropRefused(true);
      }}
    >
      <header className="lib-head">
        <ScreenTitle title={title} className="lib-title">
          {t('libTitleTapes')}
          {/* The waiting imports are tapes on their way: they count with the rest. */}
          {sources && <sup className="lib-count">{sources.length + waiting.length}</sup>}
        </ScreenTitle>
        {sources && sources.length > 0 && <p className="lib-totals muted">{totalsLine(sources)}</p>}
      </header>
      <AddSource dragging={dragging} dropRefused={dropRefused} />
      <TaskLine />
      {!sources && list.error && <ErrorPanel message={list.error} onRetry={reload} />}
      {!sources && !list.error && <p className="status-line" role="status">{t('commonLoading')}</p>}
      {sources && sources.length === 0 && waiting.length > 0 && (
        <>
          <div className="library-toolbar">{layoutPicker}</div>
          {layout === 'thumbs' ? (
            <div className="source-grid">
              {waiting.map((w) => <WaitingCard key={w.job.id} job={w.job} number={w.number} />)}
            </div>
          ) : (
            <ul className="shelf">
              {waiting.map((w) => <WaitingTape key={w.job.id} job={w.job} number={w.number} />)}
            </ul>
          )}
        </>
      )}
      {sources && sources.length === 0 && waiting.length === 0 && <EmptyState icon="library" title={t('viewLibraryEmptyTitle')} body={t(fileDrops ? 'viewLibraryEmptyBody' : fileDialogs ? 'viewLibraryEmptyBodyChoose' : 'viewLibraryEmptyBodyLink')} />}
      {sources && sources.length > 0 && (
        <>
          <div className="library-toolbar">
            <label className="lib-search">
              <Icon name="search" />
              <span className="visually-hidden">{t('libSearchLabel')}</span>
              <input type="search" value={query} placeholder={t('libSearchPlaceholder')} onChange={(e) => setQuery(e.target.value)} />
            </label>
            <label className="lib-filter">
              <span>{t('libFilterLabel')}</span>
              <select value={filter} onChange={(e) => setFilter(e.target.value as Filter)}>
                {filters.map((f) => <option key={f} value={f}>{t(filterKeys[f])}</option>)}
              </select>
            </label>
            {layoutPicker}
          </div>
          {shown.length === 0 && waitingShown.length === 0 && (
            <div className="lib-no-match">
              <p>{t('libNoMatch')}</p>
              <button type="button" className="btn btn-quiet" onClick={() => {
                setQuery('');
                setFilter('all');
                // The sources come back where this button was: the focus goes to the first one.
                requestAnimationFrame(() => box.current?.querySelector<HTMLElement>('.source-grid a, .source-grid button, .shelf a, .shelf button')?.focus());
              }}>{t('libClearFilters')}</button>
            </div>
          )}
          {shown.length + waitingShown.length > 0 && layout === 'thumbs' && (
            <div className="source-grid">
              {waitingShown.map((w) => <WaitingCard key={w.job.id} job={w.job} number={w.number} />)}
              {shown.map((s, i) => <SourceCard key={s.id} source={s} failure={failedJobOf(jobs, s)} tracked={isTracked(s)} first={i === 0} onRemove={onRemove} />)}
            </div>
          )}
          {shown.length + waitingShown.length > 0 && layout === 'tapes' && (
            <ul className="shelf">
              {waitingShown.map((w) => <WaitingTape key={w.job.id} job={w.job} number={w.number} />)}
              {shown.map((s, i) => <ShelfTape key={s.id} source={s} tracked={isTracked(s)} first={i === 0} onRemove={onRemove} />)}
            </ul>
          )}
        </>
      )}
      <ConfirmDialog
        open={removal !== null}
        title={removal ? t(removal.kind === 'video' ? 'libDeleteVideoTitle' : 'libDeleteTitle', { title: removal.source.title }) : ''}
        body={removal ? t(removal.kind === 'video' ? 'libDeleteVideoBody' : 'libDeleteBody') : ''}
        confirmLabel={removal?.kind === 'video' ? t('libDeleteVideoConfirm') : t('libDeleteConfirm')}
        busy={busy}
        onConfirm={() => void confirmRemoval()}
        onCancel={() => setRemoval(null)}
      />
    </div>
  );
}
