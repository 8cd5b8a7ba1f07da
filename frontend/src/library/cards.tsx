// A source as the lists draw it: the library's card and shelf tape, and the "Keep going" rows.
import { memo } from 'react';
import type { ImportJob, Source } from '../api/types';
import { t } from '../i18n/i18n';
import { routeHref, sourcePath } from '../routes/routes';
import { hashString, progressPercent, shorten, tapeNumber } from '../stores/sources';
import { useStore } from '../stores/store';
import { isModelJob, jobName, lastJobOf, stageLabel } from '../tasks/rules';
import { Icon } from '../widgets/Icon';
import { Badge, OverflowMenu, type MenuItem } from '../widgets/widgets';
import { Cassette, SourceImage, useThumbPeaks, WaveThumb } from '../workspace/pictures';
import { useDeps } from './deps';
import { useNearView } from './nearView';
import { CardFailure } from './SourceFailure';

export type StatusTone = 'ok' | 'bad' | 'busy';

// The tone alone, with no text to look up: what a card far from the view needs.
export function toneOf(status: string | undefined): StatusTone {
  switch (status) {
    case 'ready': return 'ok';
    case 'failed': case 'cancelled': return 'bad';
    default: return 'busy';
  }
}

export function statusOf(status: string | undefined): { label: string; tone: StatusTone } {
  switch (status) {
    case 'ready': return { label: t('libStatusReady'), tone: 'ok' };
    case 'failed': return { label: t('libStatusFailed'), tone: 'bad' };
    case 'cancelled': return { label: t('libStatusCancelled'), tone: 'bad' };
    case 'queued': return { label: t('libStatusQueued'), tone: 'busy' };
    default: return { label: t('libStatusImporting'), tone: 'busy' };
  }
}

// The status a source shows: its row's, except while a job of the source runs. A retried
// import's row keeps the "cancelled" or "failed" of its last run until the job writes it again,
// and the user would read that the import is not going on. A ready source keeps "ready" while it
// is transcribed again.
export function shownStatus(status: string | undefined, job: Pick<ImportJob, 'state'> | undefined): string | undefined {
  return job?.state === 'running' && status !== 'ready' ? 'importing' : status;
}

// Whole seconds as m:ss or h:mm:ss; nothing sensible shows 0:00.
export function formatDuration(ms: number | undefined): string {
  const total = typeof ms === 'number' && Number.isFinite(ms) && ms > 0 ? Math.floor(ms / 1000) : 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

const positive = (n: number | undefined): n is number => typeof n === 'number' && Number.isFinite(n) && n > 0;

// The link's accessible name: title, duration, learned count, and the status when not ready.
export function sourceLinkName(s: Source): string {
  const parts = [s.title];
  if (positive(s.durationMs)) parts.push(formatDuration(s.durationMs));
  if (positive(s.segmentCount)) parts.push(t('libTapeLearnedName', { learned: s.learnedCount ?? 0, total: s.segmentCount }));
  if (s.status !== 'ready') parts.push(statusOf(s.status).label.toLocaleLowerCase());
  return parts.join(', ');
}

const sourceHref = (s: Source) => routeHref('/library/' + encodeURIComponent(s.id));

// Leads to the job that says why, while Tasks still lists it; once it was dismissed there, to the
// source's page, where only Delete is left.
function FailedTag({ label, source, tracked }: { label: string; source: Source; tracked: boolean }) {
  return (
    <a className="failed-tag" href={tracked ? routeHref('/tasks') : sourceHref(source)}
      aria-label={t(tracked ? 'libFailedTag' : 'libFailedTagUntracked', { status: label })}>
      <Icon name="alert" size={12} />
      {label}
    </a>
  );
}

export interface RemovalHandlers {
  onRemove: (kind: 'delete' | 'video', source: Source) => void;
}

function menuItems(s: Source, { onRemove }: RemovalHandlers): MenuItem[] {
  const items: MenuItem[] = [];
  if (s.hasVideo) items.push({ label: t('libDeleteVideo'), onSelect: () => onRemove('video', s) });
  items.push({ label: t('libDelete'), danger: true, onSelect: () => onRemove('delete', s) });
  return items;
}

// The source page header's status while the source cannot be watched: "Importing" while a job
// of the source runs, whatever its row still says of the run before.
export function SourceStatusBadge({ source }: { source: Source }) {
  const { tasks } = useDeps();
  const jobs = useStore(tasks.jobs);
  return <Badge tone="busy">{statusOf(shownStatus(source.status, lastJobOf(jobs, source.id))).label}</Badge>;
}

// The card's menu, the same element far and near so that a focus on it stays when the card is
// drawn; far from the view it is only its button, and its items are made when it opens.
function CardMenu({ source: s, near, placed, onRemove }: { source: Source; near: boolean; placed: string } & RemovalHandlers) {
  return <OverflowMenu placed={placed} bare={!near} label={t('libActionsFor', { title: s.title })} items={() => menuItems(s, { onRemove })} />;
}

// Memoised: a search keystroke redraws the list, not every card in it.
// `tracked`: Tasks still lists a job of the source.
// `first`: the list's first card (see useNearView).
export const SourceCard = memo(function SourceCard({ source: s, failure, tracked = false, first = false, onRemove }: { source: Source; failure?: ImportJob; tracked?: boolean; first?: boolean } & RemovalHandlers) {
  const { mediaUrl } = useDeps();
  const { ref, near } = useNearView<HTMLElement>(first);
  const menu = <CardMenu source={s} near={near} placed="source-card-menu" onRemove={onRemove} />;
  const notes = (
    <>
      {failure && <CardFailure job={failure} />}
      {toneOf(s.status) === 'bad' && <FailedTag label={statusOf(s.status).label} source={s} tracked={tracked} />}
    </>
  );
  // Far from the view: what Tab and the find bar meet (the link with its title, the notes and the
  // menu's button), in a drawn card's size, in as few elements as a thousand of them can afford;
  // the same link and button elements once drawn, so a focus on either stays.
  if (!near) {
    return (
      <article className="source-card is-far" ref={ref}>
        <a className="source-card-link source-card-title" href={sourceHref(s)} aria-label={sourceLinkName(s)}>{s.title}</a>
        {notes}
        {menu}
      </article>
    );
  }
  const { label, tone } = statusOf(s.status);
  const pct = progressPercent(s);
  const segments = positive(s.segmentCount) ? s.segmentCount : 0;
  const duration = positive(s.durationMs) ? formatDuration(s.durationMs) : '';
  const meta = [s.channel, segments ? t('sourceSegmentCount', { count: segments }) : ''].filter(Boolean).join(' · ');
  return (
    <article className="source-card" ref={ref}>
      <a className="source-card-link" href={sourceHref(s)} aria-label={sourceLinkName(s)}>
        <div className="source-card-cover">
          {s.hasVideo ? (
            <SourceImage src={s.thumbUrl ? mediaUrl(s.thumbUrl) : ''} className="thumb" lazy fallback={<WaveThumb seed={hashString(s.id)} className="thumb thumb-dots" />} />
          ) : (
            <span className="thumb thumb-tape">
              <Cassette progress={pct / 100} label={shorten(s.title, 18)} sub={duration} labelColor={`tape-${tapeNumber(s.id)}`} busy={tone === 'busy'} />
            </span>
          )}
          {tone === 'busy' && <span className="source-card-status"><Badge tone="busy">{label}</Badge></span>}
          {duration && <span className="source-card-duration">{duration}</span>}
        </div>
        <span className="source-card-title">{s.title}</span>
        {meta && <span className="source-meta">{meta}</span>}
        {segments > 0 && (
          <span className="source-learned">
            <span className="learned-meter" aria-hidden="true"><span style={{ width: `${pct}%` }} /></span>
            <span className="source-learned-text">{t('libLearned', { learned: s.learnedCount ?? 0, total: segments })}</span>
          </span>
        )}
      </a>
      {notes}
      {menu}
    </article>
  );
});

export const ShelfTape = memo(function ShelfTape({ source: s, tracked = false, first = false, onRemove }: { source: Source; tracked?: boolean; first?: boolean } & RemovalHandlers) {
  const { label, tone } = statusOf(s.status);
  const segments = positive(s.segmentCount) ? s.segmentCount : 0;
  const { ref, near } = useNearView<HTMLLIElement>(first);
  return (
    <li className={near ? 'shelf-tape' : 'shelf-tape is-far'} ref={ref}>
      <a className="shelf-tape-link" href={sourceHref(s)} aria-label={sourceLinkName(s)}>
        <Cassette
          plain={!near}
          progress={progressPercent(s) / 100}
          label={shorten(s.title, 20)}
          sub={positive(s.durationMs) ? formatDuration(s.durationMs) : ''}
          note={segments ? t('libTapeLearned', { learned: s.learnedCount ?? 0, total: segments }) : label}
          labelColor={`tape-${tapeNumber(s.id)}`}
          busy={tone === 'busy'}
        />
      </a>
      {tone === 'bad' && <FailedTag label={label} source={s} tracked={tracked} />}
      <CardMenu source={s} near={near} placed="shelf-menu" onRemove={onRemove} />
    </li>
  );
});

// Running imports whose source has no row to show yet: a link until it was looked up, and any
// import still waiting for a free slot. Each gets a card of its own, so that what was just added
// shows where the learner added it. With the list not read yet there is nothing to compare.
export function waitingJobs(jobs: readonly ImportJob[], sources: readonly Source[] | undefined): { job: ImportJob; number: number }[] {
  if (!sources) return [];
  const listed = new Set(sources.map((s) => s.id));
  return jobs
    .map((job, i) => ({ job, number: i + 1 }))
    .filter(({ job }) => job.state === 'running' && !isModelJob(job) && !!job.sourceId && !listed.has(job.sourceId))
    .reverse();
}

// A waiting link's cassette label: links of one site share their start, so the end of the address
// is what tells two apart.
function waitingLabel(title: string, max: number): string {
  if (!/^https?:\/\//i.test(title)) return shorten(title, max);
  const chars = Array.from(title.replace(/^https?:\/\/(www\.)?/i, ''));
  return chars.length <= max ? chars.join('') : '…' + chars.slice(chars.length - (max - 1)).join('');
}

// What a waiting import's card says: its name, its status, and what it waits for.
function useWaiting(job: ImportJob, number: number) {
  const { tasks } = useDeps();
  const title = jobName(job, tasks, number);
  const queued = (job.stage ?? 'queued') === 'queued';
  const status = t(queued ? 'libStatusQueued' : 'libStatusImporting');
  return {
    title,
    status,
    note: queued ? t('libWaitingSlot') : stageLabel(job.stage),
    name: t('libWaitingName', { title, status: status.toLocaleLowerCase() }),
  };
}

// A waiting import in the grid; it leads to Tasks, where it can be followed and cancelled.
export function WaitingCard({ job, number }: { job: ImportJob; number: number }) {
  const w = useWaiting(job, number);
  return (
    <article className="source-card source-card-waiting">
      <a className="source-card-link" href={routeHref('/tasks')} aria-label={w.name}>
        <div className="source-card-cover">
          <span className="thumb thumb-tape">
            <Cassette progress={0} label={waitingLabel(w.title, 18)} sub="" labelColor={`tape-${tapeNumber(job.id)}`} busy />
          </span>
          <span className="source-card-status"><Badge tone="busy">{w.status}</Badge></span>
        </div>
        <span className="source-card-title">{w.title}</span>
        <span className="source-meta">{w.note}</span>
      </a>
    </article>
  );
}

// The same on the shelf.
export function WaitingTape({ job, number }: { job: ImportJob; number: number }) {
  const w = useWaiting(job, number);
  return (
    <li className="shelf-tape shelf-tape-waiting">
      <a className="shelf-tape-link" href={routeHref('/tasks')} aria-label={w.name}>
        <Cassette progress={0} label={waitingLabel(w.title, 20)} sub="" note={w.note} labelColor={`tape-${tapeNumber(job.id)}`} busy />
      </a>
    </li>
  );
}

// A row's wave: the real peaks of the last practised sentence (else the first minute) of a ready
// source, a seeded synthetic wave until they arrive or when there are none.
function KeepWave({ source: s, segmentId }: { source: Source; segmentId: string | undefined }) {
  const { api } = useDeps();
  const real = useThumbPeaks(s.status === 'ready' ? api : null, s.id, segmentId, s.durationMs);
  return <WaveThumb seed={positive(s.segmentCount) ? s.segmentCount : 0} peaks={real?.peaks} window={real?.window} />;
}

// The "Keep going" panel of the Today screen.
export function KeepGoing({ sources, lastSegments }: { sources: readonly Source[]; lastSegments: Readonly<Record<string, string>> }) {
  const { mediaUrl, tasks } = useDeps();
  const jobs = useStore(tasks.jobs);
  return (
    <section className="today-panel today-keep" aria-labelledby="today-keep-title">
      <h2 id="today-keep-title">{t('todayKeepGoing')}</h2>
      <ul className="keep-list">
        {sources.map((s) => {
          const seg = lastSegments[s.id];
          const href = routeHref(seg ? sourcePath(s.id, { panel: 'practice', seg }) : sourcePath(s.id));
          return (
            <li key={s.id}>
              <a className="keep-row" href={href}>
                <SourceImage src={s.thumbUrl ? mediaUrl(s.thumbUrl) : ''} className="keep-thumb keep-cover" lazy fallback={<KeepWave source={s} segmentId={seg} />} />
                <span className="keep-text">
                  <b>{s.title}</b>
                  <span className="muted">
                    {s.status === 'ready'
                      ? t('todayLearned', { learned: s.learnedCount ?? 0, total: Math.max(0, s.segmentCount ?? 0) })
                      : statusOf(shownStatus(s.status, lastJobOf(jobs, s.id))).label}
                  </span>
                </span>
                <Icon name="arrow" />
              </a>
            </li>
          );
        })}
      </ul>
      <a className="keep-all" href={routeHref('/library')}>{t('todayAllTapes')}</a>
    </section>
  );
}
