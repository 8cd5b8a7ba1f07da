// One chart of the Stats screen: columns and/or a line over n days, readable with the pointer or
// the arrow keys, where only the tip speaks to assistive technology.
import { useId, useState, type ReactNode } from 'react';
import { alignOf, centreOf, heightOf, keyStep, lineRuns, type Tick } from './chart';

export interface StatsChartProps {
  label: string;
  keysHint: string;
  count: number;
  max: number;
  ticks: Tick[];
  xLabels: { index: number; label: string }[];
  columns?: readonly number[];
  capLabels?: readonly string[];
  line?: readonly (number | null)[];
  tooltip: (index: number) => ReactNode;
  className?: string;
}

export function StatsChart(props: StatsChartProps) {
  const { label, keysHint, count: n, max, ticks, xLabels, columns, capLabels, line, tooltip } = props;
  const [active, setActive] = useState<number | null>(null);
  const hintId = useId();
  const at = active !== null && active < n ? active : null;
  const everyIndex = xLabels.length === n;

  const fromPointer = (e: React.PointerEvent<HTMLDivElement>) => {
    const box = e.currentTarget.getBoundingClientRect();
    if (n <= 0 || box.width <= 0) return;
    const i = Math.floor(((e.clientX - box.left) / box.width) * n);
    setActive(Math.min(n - 1, Math.max(0, i)));
  };

  return (
    <div className={`chart ${props.className ?? ''}`}>
      <div className="chart-axis" aria-hidden="true">
        {ticks.map((t) => (
          <span key={t.value} className="chart-tick-label" style={{ bottom: `${heightOf(t.value, max)}%` }}>{t.label}</span>
        ))}
      </div>
      <div
        className="chart-plot"
        tabIndex={0}
        role="group"
        aria-label={label}
        aria-describedby={hintId}
        onPointerMove={fromPointer}
        onPointerDown={fromPointer}
        onPointerLeave={() => setActive(null)}
        onBlur={() => setActive(null)}
        onKeyDown={(e) => {
          const next = keyStep(e.key, at, n);
          if (next === undefined) return;
          e.preventDefault();
          setActive(next);
        }}
      >
        <span id={hintId} className="visually-hidden">{keysHint}</span>
        <div className="chart-grid" aria-hidden="true">
          {ticks.map((t) => <span key={t.value} className="chart-gridline" style={{ bottom: `${heightOf(t.value, max)}%` }} />)}
        </div>
        <div className="chart-bands" aria-hidden="true" style={{ gridTemplateColumns: `repeat(${Math.max(1, n)}, minmax(0, 1fr))` }}>
          {Array.from({ length: n }, (_, i) => {
            const v = columns?.[i] ?? 0;
            return (
              <div key={i} className={i === at ? 'chart-band is-active' : 'chart-band'}>
                {columns && v > 0 && (
                  <span className="chart-column" style={{ height: `${heightOf(v, max)}%` }}>
                    {capLabels && <span className="chart-cap">{capLabels[i]}</span>}
                  </span>
                )}
              </div>
            );
          })}
        </div>
        {line && <ChartLine line={line} n={n} max={max} active={at} />}
        {at !== null && (
          <div className={`chart-tip chart-tip-${alignOf(at, n)}`} style={{ left: `${centreOf(at, n)}%` }} role="status">
            {tooltip(at)}
          </div>
        )}
      </div>
      <div className="chart-x" aria-hidden="true">
        {xLabels.map((x) => (
          <span
            key={x.index}
            className={`chart-x-label chart-x-${everyIndex ? 'centre' : alignOf(x.index, n)}`}
            style={{ left: `${centreOf(x.index, n)}%` }}
          >
            {x.label}
          </span>
        ))}
      </div>
    </div>
  );
}

function ChartLine({ line, n, max, active }: { line: readonly (number | null)[]; n: number; max: number; active: number | null }) {
  const runs = lineRuns(line);
  const y = (v: number) => 100 - heightOf(v, max);
  const activeValue = active !== null ? line[active] : null;
  return (
    <div className="chart-line" aria-hidden="true">
      <svg viewBox={`0 0 ${Math.max(1, n)} 100`} preserveAspectRatio="none" focusable="false">
        {runs.filter((r) => r.length >= 2).map((r) => (
          <polyline key={r[0]} points={r.map((i) => `${i + 0.5},${y(line[i]!)}`).join(' ')} vectorEffect="non-scaling-stroke" />
        ))}
      </svg>
      {runs.filter((r) => r.length === 1).map(([i]) => (
        <span key={i} className="chart-dot" style={{ left: `${centreOf(i, n)}%`, bottom: `${heightOf(line[i]!, max)}%` }} />
      ))}
      {active !== null && typeof activeValue === 'number' && (
        <span className="chart-dot chart-dot-active" style={{ left: `${centreOf(active, n)}%`, bottom: `${heightOf(activeValue, max)}%` }} />
      )}
    </div>
  );
}
