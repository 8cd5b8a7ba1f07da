// What a source whose import failed says about it, from the last job of the source: the reason,
// the ways forward (the settings that fix it; for speech recognition, the subtitle file instead)
// and, on the source's own page, Retry. Without such a job only the status shows.
import { useEffect } from 'react';
import type { ImportJob, Source } from '../api/types';
import { t } from '../i18n/i18n';
import { routeHref } from '../routes/routes';
import { useStore } from '../stores/store';
import { failureHelp, failureText, jobActions, lastJobOf } from '../tasks/rules';
import { useDeps } from './deps';
import './library.css';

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

// The source page's body while the source cannot be watched.
export function SourceNotReady({ source }: { source: Source }) {
  const { api, attempt, tasks } = useDeps();
  const jobs = useStore(tasks.jobs);
  useEffect(() => {
    tasks.reload().catch(() => {});
  }, [tasks]);
  const job = failedJobOf(jobs, source);
  if (!job) return <p className="status-line ws-not-ready">{t('watchNotReady')}</p>;
  const actions = jobActions(job);
  const help = failureHelp(job);
  const retry = async () => {
    await attempt(api.import.retry(job.id));
    tasks.reload().catch(() => {});
  };
  return (
    <section className="ws-not-ready ws-failure" aria-labelledby="ws-failure-title">
      <h2 id="ws-failure-title">{t('sourceFailedTitle')}</h2>
      <p className="ws-failure-reason">{failureText(job)}</p>
      {help?.subtitleInstead && <p>{t('importSubtitleInstead')}</p>}
      {actions.startAgain && <p className="muted">{t('importStartAgain')}</p>}
      <div className="ws-failure-actions">
        {actions.retry && <button type="button" className="btn" onClick={() => void retry()}>{t('importRetry')}</button>}
        {help && <a className="btn btn-quiet" href={routeHref(help.settingsPath)}>{help.settingsLabel}</a>}
        {help?.subtitleInstead && <a className="btn btn-quiet" href={routeHref('/library')}>{t('tasksAddSource')}</a>}
        <a className="btn btn-quiet" href={routeHref('/tasks')}>{t('sourceOpenTasks')}</a>
      </div>
    </section>
  );
}
