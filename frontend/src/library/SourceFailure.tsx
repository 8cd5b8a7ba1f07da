// What a source that cannot be watched says about it, from the last job of the source: while it
// runs, its stage, progress and Cancel; once it failed, the reason, the ways forward (the
// settings that fix it; for speech recognition, the subtitle file instead) and Retry; once it was
// cancelled, that, and Retry. A source that will not become ready can be deleted from its page.
// Without such a job only the status shows.
import { useEffect, useRef, useState } from 'react';
import type { ImportJob, Source } from '../api/types';
import { t } from '../i18n/i18n';
import { navigate, routeHref } from '../routes/routes';
import { useStore } from '../stores/store';
import { failureHelp, failureText, fileMissing, jobActions, lastJobOf, percent, stageLabel } from '../tasks/rules';
import { ConfirmDialog, pressable, useRefocus } from '../widgets/widgets';
import { useDeps } from './deps';
import './library.css';
import { settleDeletion } from './removal';

// The job that explains a failed source, if the list has it.
export function failedJobOf(jobs: readonly ImportJob[], source: Pick<Source, 'id' | 'status'>): ImportJob | undefined {
  if (source.status !== 'failed') return undefined;
  const job = lastJobOf(jobs, source.id);
  return job?.state === 'failed' ? job : undefined;
}

// The Library card's lines under a failed source.
export function CardFailure({ job }: { job: ImportJob }) {
  const help = failureHelp(job);
  return (
    <div className="source-card-failure">
      <p className="source-card-reason">{failureText(job)}</p>
      {help?.subtitleInstead && <p className="source-card-reason muted">{t('importSubtitleInstead')}</p>}
      {help && <a className="source-card-fix" href={routeHref(help.settingsPath)}>{help.settingsLabel}</a>}
    </div>
  );
}

// What the source's row says once its job is in this state.
const statusOfJob: Record<string, readonly string[]> = {
  running: ['queued', 'importing'],
  failed: ['failed'],
  cancelled: ['cancelled'],
};

// Calls `onChanged` when the job ends or starts again while the page is open, and when the
// first read of the job list finds the source's row behind its job (the page was opened on a
// stale row, or just as the job ended). Remounting starts afresh, so a row that lags behind its
// job is read once more, not over and over.
function useJobChanges(job: ImportJob | undefined, status: string, onChanged: (() => void) | undefined) {
  const key = job ? `${job.id} ${job.state}` : '';
  const last = useRef<string | null>(null);
  const changed = useRef(onChanged);
  changed.current = onChanged;
  const agrees = !!job && (statusOfJob[job.state] ?? []).includes(status);
  useEffect(() => {
    const before = last.current;
    last.current = key;
    if (before === null || before === key || key === '') return;
    if (before === '' && agrees) return;
    changed.current?.();
  }, [key, agrees]);
}

const actionButtons = '.ws-importing-row button, .ws-failure-actions button';

// The source page's body while the source cannot be watched. `onChanged` loads the source again.
export function SourceNotReady({ source, onChanged }: { source: Source; onChanged?: () => void }) {
  const { api, attempt, tasks, toasts, recent, lastSegments } = useDeps();
  const jobs = useStore(tasks.jobs);
  const [deleting, setDeleting] = useState<'asking' | 'busy' | null>(null);
  useEffect(() => {
    tasks.reload().catch(() => {});
  }, [tasks]);
  const job = lastJobOf(jobs, source.id);
  useJobChanges(job, source.status ?? '', onChanged);

  // One action at a time, until the list says what it did: a second click of a double click
  // would find the job cancelled or running already and be refused with a word of wrong values.
  const acting = useRef(false);
  const [busy, setBusy] = useState(false);
  const section = useRef<HTMLElement>(null);
  const refocus = useRefocus();
  const run = async (work: () => Promise<unknown>) => {
    if (acting.current) return;
    acting.current = true;
    const before = job?.state;
    let worked = false;
    setBusy(true);
    try {
      worked = (await attempt(async () => {
        await work();
        return true;
      })) === true;
      await tasks.reload().catch(() => {});
    } finally {
      acting.current = false;
      setBusy(false);
      // The pressed button is disabled while it runs and then gives way to the other view's: the
      // focus goes to the action that now stands there (Retry after Cancel, Cancel after Retry),
      // also when the change comes with a later event, as a cancel's does.
      refocus(() => pressable(section.current, actionButtons), () => !worked || lastJobOf(tasks.jobs.get(), source.id)?.state !== before);
    }
  };
  const remove = async () => {
    setDeleting('busy');
    const outcome = await settleDeletion(() => api.library.delete(source.id), toasts, attempt);
    setDeleting(null);
    // Its jobs went with it: the counts of imports that need attention drop at once.
    tasks.reload().catch(() => {});
    if (!outcome) return;
    if (outcome === 'done') toasts.push('info', t('libDeleted'));
    recent.forget(source.id);
    lastSegments.forget(source.id);
    navigate('/library');
  };

  if (job?.state === 'running') {
    const pct = percent(job.progress);
    const stage = stageLabel(job.stage);
    return (
      <section ref={section} className="ws-not-ready ws-failure ws-importing" aria-labelledby="ws-importing-title">
        <h2 id="ws-importing-title">{t('sourceImportingTitle')}</h2>
        <div className="ws-importing-row">
          <b>{stage}</b>
          <button type="button" className="btn btn-quiet" disabled={busy} onClick={() => void run(() => api.import.cancel(job.id))}>{t('importCancel')}</button>
        </div>
        <div className="ws-importing-row">
          <progress max={100} value={pct} aria-label={stage} aria-valuetext={t('importProgress', { percent: pct })} />
          <span className="muted">{t('importProgress', { percent: pct })}</span>
        </div>
        <p className="muted">{t('sourceImportingNote')}</p>
      </section>
    );
  }

  const failed = job?.state === 'failed' ? job : undefined;
  const cancelled = job?.state === 'cancelled' || (!failed && source.status === 'cancelled');
  if (!failed && !cancelled && source.status !== 'failed') {
    return <p className="status-line ws-not-ready">{t('watchNotReady')}</p>;
  }
  const ended = failed ?? (job?.state === 'cancelled' ? job : undefined);
  const actions = ended ? jobActions(ended) : null;
  const help = failed ? failureHelp(failed) : null;
  return (
    <section ref={section} className="ws-not-ready ws-failure" aria-labelledby="ws-failure-title">
      <h2 id="ws-failure-title">{t(cancelled ? 'sourceCancelledTitle' : failed && fileMissing(failed) ? 'sourceFileMissingTitle' : 'sourceFailedTitle')}</h2>
      {failed && <p className="ws-failure-reason">{failureText(failed)}</p>}
      {!ended && !cancelled && <p>{t('sourceFailedUntrackedBody')}</p>}
      {cancelled && <p>{t(actions?.retry ? 'sourceCancelledBody' : 'sourceCancelledDeleteBody')}</p>}
      {help?.subtitleInstead && <p>{t('importSubtitleInstead')}</p>}
      {actions?.startAgain && <p className="muted">{t('importStartAgain')}</p>}
      <div className="ws-failure-actions">
        {actions?.retry && ended && <button type="button" className="btn" disabled={busy} onClick={() => void run(() => api.import.retry(ended.id))}>{t('importRetry')}</button>}
        {help && <a className="btn btn-quiet" href={routeHref(help.settingsPath)}>{help.settingsLabel}</a>}
        {help?.subtitleInstead && <a className="btn btn-quiet" href={routeHref('/library')}>{t('tasksAddSource')}</a>}
        {ended && <a className="btn btn-quiet" href={routeHref('/tasks')}>{t('sourceOpenTasks')}</a>}
        <button type="button" className="btn btn-quiet" onClick={() => setDeleting('asking')}>{t('libDeleteConfirm')}</button>
      </div>
      <ConfirmDialog
        open={deleting !== null}
        title={t('libDeleteTitle', { title: source.title })}
        body={t('libDeleteBody')}
        confirmLabel={t('libDeleteConfirm')}
        busy={deleting === 'busy'}
        onConfirm={() => void remove()}
        onCancel={() => setDeleting(null)}
      />
    </section>
  );
}
