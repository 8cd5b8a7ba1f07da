// The Stats screen: one overview call per period, the last overview kept on screen while another
// period loads.
import { useCallback, useEffect, useRef, useState } from 'react';
import { t } from '../i18n/i18n';
import { api } from '../page';
import { routeHref } from '../routes/routes';
import { errorMessage } from '../stores/errors';
import { EmptyState, ErrorPanel, PageHeader } from '../widgets/widgets';
import { niceMax, ticksFor, xLabelIndexes } from './chart';
import { StatsChart } from './StatsChart';
import './stats.css';

export interface StatsDay {
  day: string;
  sentences: number;
  attempts: number;
  accuracy: number;
  durationMs: number;
  reviewSentences: number;
  newSentences: number;
}

export interface StatsOverview {
  streak: { current: number; longest: number };
  totals: { sentences: number; attempts: number; durationMs: number; sources: number };
  daily: StatsDay[];
  forecast: { day: string; due: number }[];
  stages: { learning: number; review: number; relearning: number };
}

export const periods = [7, 30, 90] as const;
export type Period = (typeof periods)[number];

export function durationText(ms: number): string {
  const minutes = Number.isFinite(ms) && ms > 0 ? Math.max(1, Math.round(ms / 60000)) : 0;
  const hours = Math.floor(minutes / 60);
  return hours > 0 ? t('statsHours', { hours, minutes: minutes % 60 }) : t('statsMinutes', { minutes });
}

// Days arrive as calendar dates; reading them in UTC keeps the label the same in every zone.
function dateOf(day: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  return m ? new Date(Date.UTC(+m[1], +m[2] - 1, +m[3])) : null;
}

const monthFormat = new Intl.DateTimeFormat('en', { month: 'short', timeZone: 'UTC' });
const weekdayFormat = new Intl.DateTimeFormat('en', { weekday: 'short', timeZone: 'UTC' });
const grouping = new Intl.NumberFormat('en');

export function dayLabel(day: string): string {
  const d = dateOf(day);
  return d ? `${monthFormat.format(d)} ${d.getUTCDate()}` : day;
}

export function forecastLabel(day: string, index: number): string {
  if (index === 0) return t('statsToday');
  const d = dateOf(day);
  return d ? weekdayFormat.format(d) : day;
}

const percent = (accuracy: number) => Math.round(Math.min(1, Math.max(0, accuracy)) * 100);

interface ScreenState {
  period: Period;
  overview?: StatsOverview;
  error?: string;
  loading: boolean;
}

export interface StatsCalls {
  overview: (days: number) => Promise<unknown>;
}

export function StatsScreen({ calls = api.stats }: { calls?: StatsCalls }) {
  const [state, setState] = useState<ScreenState>({ period: 30, loading: true });
  const run = useRef(0);

  const load = useCallback((period: Period) => {
    const mine = ++run.current;
    setState((s) => ({ ...s, period, loading: true, error: undefined }));
    calls.overview(period).then(
      (o) => {
        if (run.current === mine) setState({ period, overview: o as StatsOverview, loading: false });
      },
      (err: unknown) => {
        // With an overview on screen a failed period change keeps it, silently.
        if (run.current === mine) setState((s) => ({ ...s, loading: false, error: s.overview ? undefined : errorMessage(err) }));
      },
    );
  }, [calls]);

  useEffect(() => {
    load(30);
    return () => {
      run.current++;
    };
  }, [load]);

  const o = state.overview;
  return (
    <>
      <PageHeader title={t('viewStatsTitle')} />
      {!o && state.error && <ErrorPanel message={state.error} onRetry={() => load(state.period)} />}
      {!o && !state.error && <p className="status-line" role="status">{t('commonLoading')}</p>}
      {o && o.totals.attempts === 0 && (
        <EmptyState icon="stats" title={t('statsEmptyTitle')} body={t('statsEmptyBody')}>
          <a className="btn" href={routeHref('/today')}>{t('statsGoToday')}</a>
        </EmptyState>
      )}
      {o && o.totals.attempts > 0 && <StatsBody overview={o} period={state.period} loading={state.loading} onPeriod={load} />}
    </>
  );
}

function PeriodControl({ period, onPeriod }: { period: Period; onPeriod: (p: Period) => void }) {
  return (
    <div className="segmented" role="radiogroup" aria-label={t('statsRangeLabel')}>
      {periods.map((p) => (
        <label key={p} className={p === period ? 'segment is-on' : 'segment'}>
          <input type="radio" name="stats-range" value={p} checked={p === period} onChange={() => onPeriod(p)} />
          {t('statsRange', { days: p })}
        </label>
      ))}
    </div>
  );
}

function Tile({ label, value, small }: { label: string; value: string; small?: boolean }) {
  return (
    <div className={small ? 'stats-tile stats-tile-small' : 'stats-tile'}>
      <span className="stats-tile-label">{label}</span>
      <span className="stats-tile-value">{value}</span>
    </div>
  );
}

function StatsBody({ overview: o, period, loading, onPeriod }: { overview: StatsOverview; period: Period; loading: boolean; onPeriod: (p: Period) => void }) {
  const daily = o.daily;
  const n = daily.length;
  const sentences = daily.map((d) => d.sentences);
  const top = niceMax(sentences);
  const dayLabels = xLabelIndexes(n).map((i) => ({ index: i, label: dayLabel(daily[i].day) }));
  const due = o.forecast.map((f) => f.due);
  const dueTop = niceMax(due);
  return (
    <div className={loading ? 'stats-body is-loading' : 'stats-body'} aria-busy={loading || undefined}>
      <div className="stats-tiles">
        <Tile label={t('statsCurrentStreak')} value={t('statsDays', { count: o.streak.current })} />
        <Tile label={t('statsLongestStreak')} value={t('statsDays', { count: o.streak.longest })} />
        <Tile label={t('statsSentences')} value={grouping.format(o.totals.sentences)} />
        <Tile label={t('statsTime')} value={durationText(o.totals.durationMs)} />
      </div>
      <PeriodControl period={period} onPeriod={onPeriod} />
      <section className="card stats-card">
        <h2>{t('statsDailyTitle')}</h2>
        <p className="muted">{t('statsDailyNote')}</p>
        <StatsChart
          label={t('statsDailyTitle')}
          keysHint={t('statsKeysHint')}
          count={n}
          max={top}
          ticks={ticksFor(top)}
          xLabels={dayLabels}
          columns={sentences}
          tooltip={(i) => {
            const d = daily[i];
            return (
              <>
                <strong>{dayLabel(d.day)}</strong>
                {d.sentences > 0 ? (
                  <>
                    <span>{t('statsTipSentences', { count: d.sentences })}</span>
                    <span>{t('statsTipSplit', { review: d.reviewSentences, fresh: d.newSentences })}</span>
                  </>
                ) : (
                  <span>{t('statsTipNone')}</span>
                )}
              </>
            );
          }}
        />
        <details className="stats-table">
          <summary>{t('statsTable')}</summary>
          <table>
            <thead>
              <tr>
                <th scope="col">{t('statsColDay')}</th>
                <th scope="col">{t('statsColSentences')}</th>
                <th scope="col">{t('statsColReview')}</th>
                <th scope="col">{t('statsColNew')}</th>
                <th scope="col">{t('statsColAttempts')}</th>
                <th scope="col">{t('statsColFirstTry')}</th>
                <th scope="col">{t('statsColTime')}</th>
              </tr>
            </thead>
            <tbody>
              {[...daily].reverse().map((d) => (
                <tr key={d.day}>
                  <th scope="row">{dayLabel(d.day)}</th>
                  <td>{d.sentences}</td>
                  <td>{d.reviewSentences}</td>
                  <td>{d.newSentences}</td>
                  <td>{d.attempts}</td>
                  <td>{d.sentences > 0 ? `${percent(d.accuracy)}%` : '–'}</td>
                  <td>{d.durationMs > 0 ? durationText(d.durationMs) : '–'}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </details>
      </section>
      <section className="card stats-card">
        <h2>{t('statsAccuracyTitle')}</h2>
        <p className="muted">{t('statsAccuracyNote')}</p>
        <StatsChart
          label={t('statsAccuracyTitle')}
          keysHint={t('statsKeysHint')}
          count={n}
          max={1}
          ticks={[0, 0.5, 1].map((v) => ({ value: v, label: `${v * 100}%` }))}
          xLabels={dayLabels}
          line={daily.map((d) => (d.sentences > 0 ? Math.min(1, Math.max(0, d.accuracy)) : null))}
          tooltip={(i) => {
            const d = daily[i];
            return (
              <>
                <strong>{dayLabel(d.day)}</strong>
                <span>{d.sentences > 0 ? t('statsTipAccuracy', { percent: percent(d.accuracy) }) : t('statsTipNone')}</span>
              </>
            );
          }}
        />
      </section>
      <div className="stats-pair">
        <section className="card stats-card">
          <h2>{t('statsForecastTitle')}</h2>
          <p className="muted">{t('statsForecastNote')}</p>
          <StatsChart
            className="chart-forecast"
            label={t('statsForecastTitle')}
            keysHint={t('statsKeysHint')}
            count={o.forecast.length}
            max={dueTop}
            ticks={ticksFor(dueTop)}
            xLabels={o.forecast.map((f, i) => ({ index: i, label: forecastLabel(f.day, i) }))}
            columns={due}
            capLabels={due.map(String)}
            tooltip={(i) => (
              <>
                <strong>{forecastLabel(o.forecast[i].day, i)}</strong>
                <span>{t('statsTipDue', { count: o.forecast[i].due })}</span>
              </>
            )}
          />
        </section>
        <section className="card stats-card">
          <h2>{t('statsStagesTitle')}</h2>
          <div className="stats-tiles">
            <Tile small label={t('statsStageLearning')} value={grouping.format(o.stages.learning)} />
            <Tile small label={t('statsStageReview')} value={grouping.format(o.stages.review)} />
            <Tile small label={t('statsStageRelearning')} value={grouping.format(o.stages.relearning)} />
          </div>
          <p className="muted">{t('statsStagesNote')}</p>
        </section>
      </div>
    </div>
  );
}
