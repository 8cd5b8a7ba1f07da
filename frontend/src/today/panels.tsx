// The Today screen's two readable strips: the day's tape of sentences and the 26-week heat map.
import { useId, useState } from 'react';
import { t } from '../i18n/i18n';
import { heatCells, heatLevel, tapeMeta, type PlanItem, type SessionPlan } from './day';

function clock(ms: number): string {
  const s = Math.max(0, Math.round(ms / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const pad = (n: number) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${pad(m)}:${pad(s % 60)}` : `${m}:${pad(s % 60)}`;
}

function step(key: string, at: number, n: number): number | undefined {
  if (key === 'ArrowLeft' || key === 'ArrowUp') return Math.max(0, at - 1);
  if (key === 'ArrowRight' || key === 'ArrowDown') return Math.min(n - 1, at + 1);
  if (key === 'Home') return 0;
  if (key === 'End') return n - 1;
  return undefined;
}

export function DayTape({ plan, items }: { plan: SessionPlan; items: PlanItem[] }) {
  const [read, setRead] = useState<{ index: number; keyboard: boolean } | null>(null);
  const helpId = useId();
  const meta = tapeMeta(plan, items);
  const longest = Math.max(1, ...items.map((i) => i.durationMs || 0));
  const next = items.findIndex((i) => i.state !== 'cut' && !i.done);
  const cut = items.filter((i) => i.state === 'cut').length;
  const tip = (i: PlanItem) => {
    const base = t('todayTapeBar', { source: i.sourceTitle, index: i.index + 1, length: clock(i.durationMs) });
    if (i.state === 'cut') return base + ' · ' + t('todayTapeBarCut');
    if (i.done) return base + ' · ' + t('todayTapeBarDone');
    return base;
  };
  const active = read && read.index < items.length ? items[read.index] : null;
  return (
    <section className="today-panel today-tape" aria-labelledby="today-tape-title">
      <div className="today-panel-head">
        <h2 id="today-tape-title">{t('todayTapeTitle')}</h2>
        <span className="muted">
          {meta.minutesLeft > 0
            ? t('todayTapeMeta', { done: meta.done, total: meta.total, minutes: meta.minutesLeft })
            : t('todayTapeAllDone', { done: meta.done, total: meta.total })}
        </span>
      </div>
      <div
        className="tape-strip"
        role="group"
        tabIndex={0}
        aria-label={t('todayTapeSummary', { done: meta.done, total: meta.total, cut })}
        aria-describedby={helpId}
        onFocus={() => setRead({ index: next >= 0 ? next : 0, keyboard: true })}
        onBlur={() => setRead(null)}
        onPointerLeave={() => setRead((r) => (r && !r.keyboard ? null : r))}
        onKeyDown={(e) => {
          const to = step(e.key, read?.index ?? (next >= 0 ? next : 0), items.length);
          if (to === undefined) return;
          e.preventDefault();
          setRead({ index: to, keyboard: true });
        }}
      >
        <span id={helpId} className="visually-hidden">{t('todayTapeHelp')}</span>
        {items.map((i, at) => {
          const cls = ['tick', i.kind === 'new' ? 'tick-new' : 'tick-review', 'is-' + i.state];
          if (i.done) cls.push('is-done');
          if (at === next) cls.push('is-next');
          if (read?.index === at) cls.push('is-active');
          const h = Math.max(0.18, Math.min(1, Math.max(1, i.durationMs || 0) / longest));
          return <span key={at} className={cls.join(' ')} style={{ height: `${h * 100}%` }} aria-hidden="true" onPointerEnter={() => setRead({ index: at, keyboard: false })} />;
        })}
        {active && (
          <span className="tape-tip" aria-hidden="true" style={{ left: `${((read!.index + 0.5) / items.length) * 100}%` }}>
            {tip(active)}
          </span>
        )}
      </div>
      <p className="visually-hidden" aria-live="polite">{active && read?.keyboard ? tip(active) : ''}</p>
      <p className="tape-legend muted">
        <span className="legend legend-review">{t('todayLegendReview')}</span>
        <span className="legend legend-new">{t('todayLegendNew')}</span>
        {cut > 0 && <span className="legend legend-cut">{t('todayLegendCut')}</span>}
        <span>{t('todayTapeNote')}</span>
      </p>
    </section>
  );
}

interface OverviewDay {
  day: string;
  sentences: number;
  accuracy: number;
}

const weekdayFmt = new Intl.DateTimeFormat('en-GB', { weekday: 'short', timeZone: 'UTC' });
const monthFmt = new Intl.DateTimeFormat('en-GB', { month: 'short', timeZone: 'UTC' });

export function heatDayLabel(day: string): string {
  const d = new Date(day + 'T00:00:00Z');
  return `${weekdayFmt.format(d)} ${d.getUTCDate()} ${monthFmt.format(d)}`;
}

export function heatText(d: OverviewDay, today: boolean): string {
  if (!(d.sentences > 0)) return today ? t('todayHeatNotYet') : t('todayHeatNone', { day: heatDayLabel(d.day) });
  const percent = Math.round(Math.min(1, Math.max(0, d.accuracy || 0)) * 100);
  return t('todayHeatDay', { day: heatDayLabel(d.day), count: d.sentences, percent });
}

export function HeatPanel({ daily, streak, total, failed }: { daily?: OverviewDay[]; streak?: { current: number; longest: number }; total?: number; failed: boolean }) {
  const [read, setRead] = useState<{ index: number; keyboard: boolean } | null>(null);
  const helpId = useId();
  const days = daily ?? [];
  const cells = heatCells(days.map((d) => d.day));
  const todayIndex = cells.length - 1;
  const byPlace = new Map(cells.map((c, i) => [c.column * 7 + c.row, i]));
  const listened = days.filter((d) => d.sentences > 0).length;
  const move = (key: string, at: number): number | undefined => {
    const c = cells[at];
    const place = c.column * 7 + c.row;
    const to =
      key === 'ArrowUp' ? (c.row > 0 ? place - 1 : -1)
      : key === 'ArrowDown' ? (c.row < 6 ? place + 1 : -1)
      : key === 'ArrowLeft' ? place - 7
      : key === 'ArrowRight' ? place + 7
      : key === 'Home' ? cells[0].column * 7 + cells[0].row
      : key === 'End' ? cells[todayIndex].column * 7 + cells[todayIndex].row
      : undefined;
    if (to === undefined) return undefined;
    return byPlace.get(to) ?? at;
  };
  const active = read ? cells[read.index] : undefined;
  const activeText = active ? heatText(days[active.index], read!.index === todayIndex) : '';
  return (
    <section className="today-panel today-heat" aria-labelledby="today-heat-title">
      <div className="today-panel-head">
        <h2 id="today-heat-title">{t('todayHeatTitle')}</h2>
        <span className="muted">{t('todayHeatWeeks')}</span>
      </div>
      {streak && (
        <div className="heat-figures">
          <span><strong>{streak.current}</strong> {t('todayHeatRunning', { count: streak.current })}</span>
          <span><strong>{streak.longest}</strong> {t('todayHeatBest')}</span>
          <span><strong>{new Intl.NumberFormat('en-GB').format(total ?? 0)}</strong> {t('todayHeatTotal', { count: total ?? 0 })}</span>
        </div>
      )}
      {failed && !daily && <p className="muted">{t('todayHeatFailed')}</p>}
      {daily && (
        <div
          className="heat-map"
          role="group"
          tabIndex={0}
          aria-label={t('todayHeatSummary', { count: listened, days: days.length || 182 })}
          aria-describedby={helpId}
          onFocus={() => todayIndex >= 0 && setRead({ index: todayIndex, keyboard: true })}
          onBlur={() => setRead(null)}
          onPointerLeave={() => setRead((r) => (r && !r.keyboard ? null : r))}
          onKeyDown={(e) => {
            if (!read || cells.length === 0) return;
            const to = move(e.key, read.index);
            if (to === undefined) return;
            e.preventDefault();
            setRead({ index: to, keyboard: true });
          }}
        >
          <span id={helpId} className="visually-hidden">{t('todayHeatHelp')}</span>
          <svg viewBox="0 0 520 104" aria-hidden="true" focusable="false">
            {['M', 'W', 'F'].map((l, i) => (
              <text key={l} className="heat-weekday" x={4} y={16 + 12.4 * i * 2 + 8.5}>{l}</text>
            ))}
            {cells.map((c, i) => {
              const monday = new Date(new Date(c.day + 'T00:00:00Z').getTime() - c.row * 86_400_000);
              return c.row === 0 && monday.getUTCDate() <= 7 ? (
                <text key={'m' + i} className="heat-month" x={22 + 19 * c.column} y={11}>{monthFmt.format(monday)}</text>
              ) : null;
            })}
            {cells.map((c, i) => {
              const cls = [`heat-cell`, `heat-${heatLevel(days[c.index].sentences)}`];
              if (i === todayIndex) cls.push('is-today');
              if (read?.index === i) cls.push('is-active');
              return (
                <rect
                  key={c.day}
                  className={cls.join(' ')}
                  x={22 + 19 * c.column}
                  y={16 + 12.4 * c.row}
                  width={17}
                  height={10.4}
                  rx={2.5}
                  onPointerEnter={() => setRead({ index: i, keyboard: false })}
                />
              );
            })}
          </svg>
          {active && (
            <span
              className="heat-tip"
              aria-hidden="true"
              style={{ left: `${((22 + 19 * active.column + 8.5) / 520) * 100}%`, top: `${((16 + 12.4 * active.row) / 104) * 100}%` }}
            >
              {activeText}
            </span>
          )}
        </div>
      )}
      <p className="visually-hidden" aria-live="polite">{read?.keyboard ? activeText : ''}</p>
    </section>
  );
}

