// The Tasks screen: every import and speech-model job with its stage, progress and actions.
// Opening it (and every change of the list while it is open) marks the failures as seen.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { ImportJob } from '../api/types';
import { t } from '../i18n/i18n';
import { useDeps } from '../library/deps';
import '../library/library.css';
import { routeHref } from '../routes/routes';
import { useStore } from '../stores/store';
import { Badge, EmptyState, PageHeader, pressable, useRefocus } from '../widgets/widgets';
import { failureHelp, failureText, fileMissing, isModelJob, jobActions, jobName, percent, speechSettingsPath, stageLabel, stateLabel, stateTone } from './rules';
import { namingFiles } from '../stores/errors';

// A row's controls: what takes the focus after an action in the row.
const rowControls = '.job-actions button, .job-actions a[href]';

// `onActed`: the row's action is over; `at` is where the row stood among all rows before it,
// `state` the job's state then, `worked` whether the back end took the action, `action` the
// data-action of its button.
function JobRow({ job, number, onActed }: {
  job: ImportJob;
  number: number;
  onActed: (id: string, at: number, state: string, worked: boolean, action: string) => void;
}) {
  const { api, attempt, tasks, toasts } = useDeps();
  const model = isModelJob(job);
  const actions = jobActions(job);
  const help = failureHelp(job);
  const title = model ? t('importModelJob', { file: job.title ?? '' }) : jobName(job, tasks, number);
  const stage = stageLabel(job.stage);
  const pct = percent(job.progress);
  // A source the import left unfinished stays in the Library without the job that explained
  // it: say so, since this row was the last place that gave its reason and Retry.
  const dismissed = () => {
    if (model || !job.sourceId) return;
    api.library.get(job.sourceId).then(
      (source) => {
        if (source && source.status !== 'ready') toasts.push('info', t('tasksDismissedSourceStays', { title: source.title || title }));
      },
      () => {},
    );
  };
  // One action at a time, until the list says what it did: a second click on Retry would find
  // the job already running and be refused.
  const acting = useRef(false);
  const [busy, setBusy] = useState(false);
  const rowRef = useRef<HTMLLIElement>(null);
  const run = async (action: string, work: () => Promise<unknown>, done?: () => void) => {
    if (acting.current) return;
    acting.current = true;
    const list = rowRef.current?.closest('.tasks');
    const at = list ? [...list.querySelectorAll('.job-row')].indexOf(rowRef.current!) : -1;
    setBusy(true);
    let worked = false;
    try {
      // A retry or dismissal refused because the media drive does not answer names the drive.
      const ok = await namingFiles(attempt, toasts)(async () => {
        await work();
        return true;
      });
      worked = ok === true;
      if (ok) done?.();
      await tasks.reload().catch(() => {});
    } finally {
      acting.current = false;
      setBusy(false);
      onActed(job.id, at, job.state, worked, action);
    }
  };
  return (
    <li className="job-row" ref={rowRef} data-job={job.id}>
      <div className="job-head">
        <span className="job-title">{title}</span>
        <Badge tone={stateTone(job.state)}>{stateLabel(job.state)}</Badge>
        {!model && !(job.state === 'failed' && fileMissing(job)) && <span className="job-stage muted">{stage}</span>}
      </div>
      {job.state === 'running' && (
        <div className="job-progress">
          <progress max={100} value={pct} aria-label={model ? title : stage} aria-valuetext={t('importProgress', { percent: pct })} />
          <span className="muted">{t('importProgress', { percent: pct })}</span>
        </div>
      )}
      {job.state === 'failed' && job.error && (
        <p className="job-error" role="alert">{failureText(job)}</p>
      )}
      {help?.subtitleInstead && <p className="job-note muted">{t('importSubtitleInstead')}</p>}
      {actions.startAgain && <p className="job-note muted">{t('importStartAgain')}</p>}
      <div className="job-actions">
        {actions.cancel && <button type="button" className="btn btn-quiet" data-action="cancel" disabled={busy} onClick={() => void run('cancel', () => api.import.cancel(job.id))}>{t('importCancel')}</button>}
        {actions.openSettings && <a className="btn btn-quiet" href={routeHref(speechSettingsPath)}>{t('importOpenSettings')}</a>}
        {help && !actions.openSettings && <a className="btn btn-quiet" href={routeHref(help.settingsPath)}>{help.settingsLabel}</a>}
        {actions.retry && <button type="button" className="btn" data-action="retry" disabled={busy} onClick={() => void run('retry', () => api.import.retry(job.id))}>{t('importRetry')}</button>}
        {actions.openSource && <a className="btn btn-quiet" href={routeHref('/library/' + encodeURIComponent(job.sourceId!))}>{t('importOpenSource')}</a>}
        {actions.dismiss && <button type="button" className="btn btn-quiet" data-action="dismiss" disabled={busy} onClick={() => void run('dismiss', () => api.import.dismiss(job.id), dismissed)}>{t('commonDismiss')}</button>}
      </div>
    </li>
  );
}

const groups = [
  { key: 'tasksGroupRunning', has: (j: ImportJob) => j.state === 'running' },
  { key: 'tasksGroupAttention', has: (j: ImportJob) => j.state === 'failed' || j.state === 'cancelled' },
  { key: 'tasksGroupDone', has: (j: ImportJob) => j.state !== 'running' && j.state !== 'failed' && j.state !== 'cancelled' },
] as const;

export function TasksScreen() {
  const { tasks } = useDeps();
  const jobs = useStore(tasks.jobs);
  const screen = useRef<HTMLDivElement>(null);
  // A row's buttons are disabled while its action runs, and the row moves to another group
  // (Retry, Cancel) or goes (Dismiss): the focus goes to the row's own controls where it now
  // stands, or to the row that took a dismissed one's place. A cancel lands with a later event:
  // the focus follows the row until its state changed. A retried job runs first, and may fail
  // again at once and move back: the focus follows it until it stopped running, and is given to
  // the button pressed where the row shows it again (a Retry for the next try).
  const refocus = useRefocus();
  const acted = useCallback((id: string, at: number, before: string, worked: boolean, action: string) => {
    let ran = false;
    const settled = () => {
      if (!worked) return true;
      const state = tasks.jobs.get().find((j) => j.id === id)?.state;
      if (state === 'running' && before !== 'running') {
        ran = true;
        return false;
      }
      return ran || state !== before;
    };
    refocus(() => {
      const rows = [...(screen.current?.querySelectorAll<HTMLElement>('.job-row') ?? [])];
      const own = rows.find((r) => r.dataset.job === id);
      const mine = pressable(own, `.job-actions [data-action="${action}"]`) ?? pressable(own, rowControls);
      if (mine) return mine;
      const next = own ?? rows[Math.min(Math.max(at, 0), rows.length - 1)];
      return pressable(next, rowControls) ?? pressable(screen.current, rowControls) ?? pressable(screen.current, '.empty a[href]') ?? document.getElementById('main');
    }, settled);
  }, [refocus, tasks]);

  useEffect(() => {
    tasks.reload().catch(() => {});
  }, [tasks]);
  useEffect(() => {
    tasks.markSeen();
  }, [tasks, jobs]);

  const numbered = jobs.map((job, i) => ({ job, number: i + 1 })).reverse();
  return (
    <div className="tasks" ref={screen}>
      <PageHeader title={t('viewTasksTitle')} />
      {jobs.length === 0 ? (
        <EmptyState icon="import" title={t('tasksEmptyTitle')} body={t('tasksEmptyBody')}>
          <a className="btn btn-quiet" href={routeHref('/library')}>{t('tasksAddSource')}</a>
        </EmptyState>
      ) : (
        groups.map((g) => {
          const rows = numbered.filter((x) => g.has(x.job));
          if (rows.length === 0) return null;
          return (
            <section key={g.key} className="card task-card" aria-labelledby={`tasks-${g.key}`}>
              <h2 id={`tasks-${g.key}`}>{t(g.key)} <span className="task-count">{rows.length}</span></h2>
              <ul className="job-list">
                {rows.map(({ job, number }) => <JobRow key={job.id} job={job} number={number} onActed={acted} />)}
              </ul>
            </section>
          );
        })
      )}
    </div>
  );
}
