// The Tasks screen: every import and speech-model job with its stage, progress and actions.
// Opening it (and every change of the list while it is open) marks the failures as seen.
import { useEffect, useRef, useState } from 'react';
import type { ImportJob } from '../api/types';
import { t } from '../i18n/i18n';
import { useDeps } from '../library/deps';
import '../library/library.css';
import { routeHref } from '../routes/routes';
import { useStore } from '../stores/store';
import { Badge, EmptyState, PageHeader } from '../widgets/widgets';
import { failureHelp, failureText, isModelJob, jobActions, percent, speechSettingsPath, stageLabel, stateLabel, stateTone } from './rules';

function JobRow({ job, number }: { job: ImportJob; number: number }) {
  const { api, attempt, tasks, toasts } = useDeps();
  const model = isModelJob(job);
  const actions = jobActions(job);
  const help = failureHelp(job);
  const title = model ? t('importModelJob', { file: job.title ?? '' }) : job.title || t('importJobLabel', { number });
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
  const run = async (work: () => Promise<unknown>, done?: () => void) => {
    if (acting.current) return;
    acting.current = true;
    setBusy(true);
    try {
      const ok = await attempt(async () => {
        await work();
        return true;
      });
      if (ok) done?.();
      await tasks.reload().catch(() => {});
    } finally {
      acting.current = false;
      setBusy(false);
    }
  };
  return (
    <li className="job-row">
      <div className="job-head">
        <span className="job-title">{title}</span>
        <Badge tone={stateTone(job.state)}>{stateLabel(job.state)}</Badge>
        {!model && <span className="job-stage muted">{stage}</span>}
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
        {actions.cancel && <button type="button" className="btn btn-quiet" disabled={busy} onClick={() => void run(() => api.import.cancel(job.id))}>{t('importCancel')}</button>}
        {actions.openSettings && <a className="btn btn-quiet" href={routeHref(speechSettingsPath)}>{t('importOpenSettings')}</a>}
        {help && !actions.openSettings && <a className="btn btn-quiet" href={routeHref(help.settingsPath)}>{help.settingsLabel}</a>}
        {actions.retry && <button type="button" className="btn" disabled={busy} onClick={() => void run(() => api.import.retry(job.id))}>{t('importRetry')}</button>}
        {actions.openSource && <a className="btn btn-quiet" href={routeHref('/library/' + encodeURIComponent(job.sourceId!))}>{t('importOpenSource')}</a>}
        {actions.dismiss && <button type="button" className="btn btn-quiet" disabled={busy} onClick={() => void run(() => api.import.dismiss(job.id), dismissed)}>{t('commonDismiss')}</button>}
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

  useEffect(() => {
    tasks.reload().catch(() => {});
  }, [tasks]);
  useEffect(() => {
    tasks.markSeen();
  }, [tasks, jobs]);

  const numbered = jobs.map((job, i) => ({ job, number: i + 1 })).reverse();
  return (
    <div className="tasks">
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
                {rows.map(({ job, number }) => <JobRow key={job.id} job={job} number={number} />)}
              </ul>
            </section>
          );
        })
      )}
    </div>
  );
}
