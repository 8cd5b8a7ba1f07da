// The done view's two cards: the day's hardest sentence, to hear once more, and the
// week-by-week speed the user can follow.
import { useEffect, useRef, useState } from 'react';
import type { Api, Events } from '../api/api';
import { t } from '../i18n/i18n';
import { snippetPlayer, type SnippetPlayer } from '../mistakes/snippet';
import { tokenize, tokenSpans } from '../practice/align';
import { comesBack } from '../practice/forecast';
import { locateSegment, locateSessionSegment } from '../routes/routes';
import { heatDayLabel } from './panels';

export interface DoneDeps {
  api: Pick<Api, 'stats' | 'settings' | 'library' | 'player' | 'today'>;
  events: Pick<Events, 'playerPosition' | 'playerError'>;
  // Runs a request, showing its failure as a toast; undefined on failure.
  attempt: <T>(p: Promise<T>) => Promise<T | undefined>;
}

export interface Hardest {
  segmentId?: string;
  text?: string;
  word?: string;
  got?: string;
  checks?: number;
  dueAt?: number;
}

// The sentence split around the hardest word, only when that word occurs exactly once: underlining
// one of two equal words would point at the wrong one.
export function hardestParts(text: string, word: string): { before: string; word: string; after: string } | undefined {
  const want = tokenize(word);
  if (want.length === 0) return undefined;
  const spans = tokenSpans(text);
  const hits: number[] = [];
  for (let i = 0; i + want.length <= spans.length; i++) {
    if (want.every((k, j) => spans[i + j].key === k)) hits.push(i);
  }
  if (hits.length !== 1) return undefined;
  const start = spans[hits[0]].start;
  const end = spans[hits[0] + want.length - 1].end;
  return { before: text.slice(0, start), word: text.slice(start, end), after: text.slice(end) };
}

export function hardestMeta(h: Hardest, now: number, dayStartHour: number, today?: string): string {
  const parts = [t('doneTries', { count: Math.max(0, h.checks ?? 0) })];
  if (h.word) parts.push(h.got ? t('doneHeard', { got: h.got }) : t('doneMissed', { word: h.word }));
  if ((h.dueAt ?? 0) > 0) {
    const f = comesBack(h.dueAt!, now, dayStartHour, today);
    const when = f.when === 'later' ? t('comesBackLaterToday') : f.when === 'tomorrow' ? t('comesBackTomorrow') : t('comesBackInDays', { count: f.days });
    parts.push(t('doneBack', { when }));
  }
  return parts.join(' · ');
}

// `session`: the day's plan, whose list names the source of each of its sentences.
export function HardestCard({ hardest, dayStartHour, today, session, deps }: {
  hardest: Hardest; dayStartHour: number; today?: string; session?: string; deps: DoneDeps;
}) {
  const [playing, setPlaying] = useState(false);
  const snippet = useRef<SnippetPlayer | null>(null);
  snippet.current ??= snippetPlayer({
    player: deps.api.player as unknown as Parameters<typeof snippetPlayer>[0]['player'],
    onPosition: (h) => deps.events.playerPosition.on(h),
    onError: (h) => deps.events.playerError.on(h),
    // `attempt` shows a failure as its toast.
    report: (failure) => void deps.attempt(Promise.reject(failure)),
  });
  // Asked once when the card is first drawn; a failure plays at the defaults.
  const settings = useRef<Promise<{ rate: number; padMs: number }> | null>(null);
  settings.current ??= (deps.api.settings.get() as Promise<{ rate?: unknown; padMs?: unknown }>).then(
    (v) => ({ rate: typeof v?.rate === 'number' ? v.rate : 1, padMs: typeof v?.padMs === 'number' ? v.padMs : 150 }),
    () => ({ rate: 1, padMs: 150 }),
  );
  const turn = useRef(0);
  useEffect(() => () => snippet.current?.stop(), []);

  const press = async () => {
    const s = snippet.current!;
    const mine = ++turn.current;
    if (playing) {
      s.stop();
      setPlaying(false);
      return;
    }
    setPlaying(true);
    const end = () => {
      if (turn.current === mine) setPlaying(false);
    };
    const id = hardest.segmentId;
    const found = id ? await deps.attempt(session ? locateSessionSegment(deps.api, session, id) : locateSegment(deps.api.library, id)) : undefined;
    if (turn.current !== mine) return;
    if (!found) {
      end();
      return;
    }
    const { rate, padMs } = await settings.current!;
    if (turn.current !== mine) return;
    const segment = found.segments[found.index];
    const target = { sourceId: found.source.id, segmentId: segment.id, fromMs: segment.startMs ?? 0, toMs: segment.endMs ?? 0 };
    // The snippet's end, a stop and a failure all come back through `end`.
    await deps.attempt(s.play(target, { rate, padMs, tailMs: 0 }, end));
  };

  const text = hardest.text ?? '';
  const parts = hardest.word ? hardestParts(text, hardest.word) : undefined;
  return (
    <section className="done-card done-hardest" aria-labelledby="done-hardest-title">
      <h3 id="done-hardest-title">{t('doneHardestTitle')}</h3>
      <p className="done-hardest-text" lang="en">
        {parts ? <>{parts.before}<u>{parts.word}</u>{parts.after}</> : text}
      </p>
      <p className="muted done-hardest-meta">{hardestMeta(hardest, Date.now(), dayStartHour, today)}</p>
      <button type="button" className="btn" aria-pressed={playing} onClick={() => void press()}>
        <span aria-hidden="true">▶ </span>{t('doneHearAgain')}
      </button>
    </section>
  );
}

export interface PaceWeek {
  week: string;
  wpm: number | null;
}

const W = 268;
const H = 104;
const pad = { top: 18, bottom: 10, left: 6, right: 28 };

// Where each week sits on the pace chart; weeks without a value break the line.
export function paceChart(weeks: readonly PaceWeek[]) {
  const known = weeks.map((w, i) => ({ ...w, i })).filter((w): w is PaceWeek & { wpm: number; i: number } => typeof w.wpm === 'number' && Number.isFinite(w.wpm));
  if (known.length < 2) return undefined;
  const values = known.map((w) => w.wpm);
  const low = Math.floor((Math.min(150, ...values) - 10) / 10) * 10;
  const high = Math.ceil((Math.max(180, ...values) + 10) / 10) * 10;
  const n = weeks.length;
  const x = (i: number) => (n === 1 ? pad.left : pad.left + (i / (n - 1)) * (W - pad.left - pad.right));
  const y = (v: number) => pad.top + (1 - (v - low) / (high - low)) * (H - pad.top - pad.bottom);
  const runs: { x: number; y: number }[][] = [];
  let run: { x: number; y: number }[] = [];
  weeks.forEach((w, i) => {
    if (typeof w.wpm === 'number' && Number.isFinite(w.wpm)) run.push({ x: x(i), y: y(w.wpm) });
    else if (run.length) {
      runs.push(run);
      run = [];
    }
  });
  if (run.length) runs.push(run);
  const first = known[0];
  const last = known[known.length - 1];
  return {
    low,
    high,
    lines: runs.filter((r) => r.length >= 2),
    dots: known.map((w, k) => ({ x: x(w.i), y: y(w.wpm), r: k === known.length - 1 ? 4.5 : 2.5, week: w.week, wpm: w.wpm })),
    band: { top: y(180), bottom: y(150) },
    first,
    last,
    change: last.wpm - first.wpm,
  };
}

const monthFmt = new Intl.DateTimeFormat('en-GB', { month: 'short', timeZone: 'UTC' });

export function paceChange(change: number, firstWeek: string): string {
  const month = monthFmt.format(new Date(firstWeek + 'T00:00:00Z'));
  if (change > 0) return t('donePaceUp', { count: change, month });
  if (change < 0) return t('donePaceDown', { count: -change, month });
  return t('donePaceSteady', { month });
}

export function PaceCard({ deps }: { deps: DoneDeps }) {
  const [weeks, setWeeks] = useState<PaceWeek[] | null>(null);
  useEffect(() => {
    let live = true;
    // The card is a bonus: a failure leaves it out without a word.
    (deps.api.stats.pace(10) as Promise<unknown>).then(
      (v) => live && Array.isArray(v) && setWeeks(v as PaceWeek[]),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [deps]);
  if (!weeks) return null;
  const chart = paceChart(weeks);
  const round = (v: number) => Math.round(v);
  return (
    <section className="done-card done-pace" aria-labelledby="done-pace-title">
      <h3 id="done-pace-title">{t('donePaceTitle')}</h3>
      {!chart ? (
        <p className="muted">{t('donePaceTooFew')}</p>
      ) : (
        <>
          <p className="done-pace-figure">
            <strong>{round(chart.last.wpm)}</strong> {t('donePaceUnit')}{' '}
            <span className="muted">{paceChange(round(chart.change), chart.first.week)}</span>
          </p>
          <svg
            className="done-pace-chart"
            viewBox={`0 0 ${W} ${H}`}
            role="img"
            aria-label={t('donePaceChart', { weeks: weeks.length, from: round(chart.first.wpm), to: round(chart.last.wpm) })}
          >
            <rect className="pace-band" x={pad.left} y={chart.band.top} width={W - pad.left - pad.right} height={chart.band.bottom - chart.band.top} />
            <text className="pace-band-label" x={pad.left} y={chart.band.top - 4}>{t('donePaceBand')}</text>
            {chart.lines.map((r, i) => (
              <polyline key={i} className="pace-line" points={r.map((p) => `${p.x},${p.y}`).join(' ')} />
            ))}
            {chart.dots.map((d) => (
              <circle key={d.week} className="pace-dot" cx={d.x} cy={d.y} r={d.r}>
                <title>{t('donePaceWeek', { day: heatDayLabel(d.week), wpm: round(d.wpm) })}</title>
              </circle>
            ))}
            <text className="pace-last" x={chart.dots[chart.dots.length - 1].x + 7} y={chart.dots[chart.dots.length - 1].y + 4}>
              {round(chart.last.wpm)}
            </text>
          </svg>
          <p className="muted done-pace-definition">{t('donePaceDefinition')}</p>
        </>
      )}
    </section>
  );
}
