// Pictures of a source drawn without playing it: the dithered waveform thumbnail (real peaks or
// a seeded synthetic wave), the thumbnail image with its one-time fallback, and the cassette.
import { useEffect, useId, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import type { Api } from '../api/api';
import {
  createPeaksCache, createPeaksLoader, ditherOn, loadPeaks, peaksKey, thumbLevels, thumbCell, thumbnailWindow, usableWindow,
  type PeakWindow, type Peaks,
} from './peaks';

// One cache for the page, so that lists redraw without asking again.
export const peaksCache = createPeaksCache();

// Draws `level(x, y)` as ordered-dither cells, again when the box or the theme changes.
export function DitherCanvas({ className, cell = 2, level, ink = '--faint' }: {
  className: string;
  cell?: number;
  level: (x: number, y: number) => number;
  ink?: string;
}) {
  const ref = useRef<HTMLCanvasElement>(null);
  const draw = useRef(level);
  draw.current = level;
  const [tick, setTick] = useState(0);

  useEffect(() => {
    const canvas = ref.current!;
    const redraw = () => setTick((n) => n + 1);
    const resize = typeof ResizeObserver === 'function' ? new ResizeObserver(redraw) : null;
    resize?.observe(canvas);
    const theme = typeof MutationObserver === 'function' ? new MutationObserver(redraw) : null;
    theme?.observe(document.documentElement, { attributes: true, attributeFilter: ['data-palette', 'data-theme'] });
    return () => {
      resize?.disconnect();
      theme?.disconnect();
    };
  }, []);

  useEffect(() => {
    const canvas = ref.current!;
    const ratio = globalThis.devicePixelRatio || 1;
    const box = canvas.getBoundingClientRect();
    const w = Math.max(1, Math.round(box.width * ratio));
    const h = Math.max(1, Math.round(box.height * ratio));
    canvas.width = w;
    canvas.height = h;
    let ctx: CanvasRenderingContext2D | null = null;
    try {
      ctx = canvas.getContext('2d');
    } catch {
      ctx = null;
    }
    if (!ctx) return;
    ctx.clearRect(0, 0, w, h);
    ctx.fillStyle = getComputedStyle(canvas).getPropertyValue(ink).trim() || '#888';
    const size = Math.max(1, cell * ratio);
    const cols = Math.ceil(w / size);
    const rows = Math.ceil(h / size);
    for (let r = 0; r < rows; r++) {
      for (let c = 0; c < cols; c++) {
        if (ditherOn(draw.current((c + 0.5) / cols, (r + 0.5) / rows), r, c)) ctx.fillRect(c * size, r * size, size, size);
      }
    }
  }, [tick, cell, ink, level]);

  return <canvas ref={ref} className={className} aria-hidden="true" />;
}

// Real peaks of a window for one drawing: the cached entry, else asked once.
export function usePeaks(media: Pick<Api['media'], 'peaks'> | null, sourceId: string, w: PeakWindow | undefined): Peaks | undefined {
  const key = w ? `${sourceId}|${w.startMs}|${w.endMs}` : '';
  const [got, setGot] = useState<{ key: string; peaks?: Peaks }>({ key: '' });
  useEffect(() => {
    if (!media || !w) return;
    let live = true;
    void loadPeaks(media, peaksCache, sourceId, w).then((peaks) => {
      if (live && peaks) setGot({ key, peaks });
    });
    return () => {
      live = false;
    };
    // The key names the window.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [media, key]);
  if (!w) return undefined;
  return got.key === key ? got.peaks : peaksCache.get(key);
}

export function WaveThumb({ seed, className = 'keep-thumb', peaks, window: w }: {
  seed: number;
  className?: string;
  peaks?: Peaks;
  window?: PeakWindow;
}) {
  const levels = thumbLevels(seed, peaks, w);
  const key = levels.join(',');
  const level = useRef<{ key: string; fn: (x: number, y: number) => number }>({ key: '', fn: () => 0 });
  if (level.current.key !== key) level.current = { key, fn: (x, y) => thumbCell(levels, x, y) };
  return <DitherCanvas className={className} cell={2} level={level.current.fn} />;
}

// The real peaks of a source's thumbnail window (its last practised sentence, else its first
// minute), or nothing while they are on their way or not to be had.
export function useThumbPeaks(
  api: { library: Pick<Api['library'], 'segments'>; media: Pick<Api['media'], 'peaks'> } | null,
  sourceId: string,
  segmentId: string | undefined,
  durationMs: number | undefined,
): { peaks: Peaks; window: PeakWindow } | undefined {
  const key = api ? `${sourceId}|${segmentId ?? ''}|${durationMs ?? 0}` : '';
  const [got, setGot] = useState<{ key: string; window?: PeakWindow; peaks?: Peaks }>({ key: '' });
  useEffect(() => {
    if (!api) return;
    let live = true;
    let shown: PeakWindow | undefined;
    const loader = createPeaksLoader(
      (id, w) => loadPeaks(api.media, peaksCache, id, w),
      (peaks) => {
        if (live && shown) setGot({ key, window: shown, peaks });
      },
    );
    void thumbnailWindow(api.library, sourceId, segmentId, durationMs ?? 0).then((w) => {
      if (!live || !usableWindow(w)) return;
      shown = w;
      const cached = peaksCache.get(peaksKey(sourceId, w));
      if (cached) setGot({ key, window: w, peaks: cached });
      else loader.show(sourceId, w);
    });
    return () => {
      live = false;
      loader.stop();
    };
    // The key names the source, the segment and the duration.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  return got.key === key && got.peaks && got.window ? { peaks: got.peaks, window: got.window } : undefined;
}

// An image address used until it fails to load once; the fallback stays after that.
export function SourceImage({ src, className, fallback, lazy = false }: {
  src: string | undefined;
  className: string;
  fallback: ReactNode;
  lazy?: boolean;
}) {
  // The address that failed, not a flag: a new address (the picture the import has just written)
  // is asked for, while the one that failed is not asked for again.
  const [broken, setBroken] = useState<string | null>(null);
  if (!src || broken === src) return <>{fallback}</>;
  return <img className={className} src={src} alt="" loading={lazy ? 'lazy' : undefined} onError={() => setBroken(src)} />;
}

function Reel({ cx }: { cx: number }) {
  return (
    <g className="reel">
      <circle className="cs-hub" cx={cx} cy={118} r={12} />
      {[0, 60, 120, 180, 240, 300].map((a) => (
        <rect key={a} x={cx - 1.5} y={108} width={3} height={5} rx={1} transform={`rotate(${a} ${cx} 118)`} />
      ))}
      <circle cx={cx} cy={118} r={4} />
    </g>
  );
}

// `plain`: the shell and the label's words alone, the same size, for a cassette far from the view;
// the words stay for the browser's find bar.
export function Cassette({ progress, label, sub, note, ariaLabel, playing = false, busy = false, labelColor, plain = false }: {
  progress: number;
  label: string;
  sub?: string;
  note?: string;
  ariaLabel?: string;
  playing?: boolean;
  busy?: boolean;
  labelColor?: string;
  plain?: boolean;
}) {
  const clip = useId().replace(/:/g, '_') + 'cs-clip';
  const p = Math.min(1, Math.max(0, Number.isFinite(progress) ? progress : 0));
  const classes = ['cassette', playing && 'is-playing', busy && 'is-busy', labelColor && 'is-shelf', plain && 'is-plain'].filter(Boolean).join(' ');
  const style = labelColor ? ({ '--cs-label': `var(--${labelColor})` } as CSSProperties) : undefined;
  const a11y = ariaLabel ? { role: 'img', 'aria-label': ariaLabel } : { 'aria-hidden': true };
  if (plain) {
    return (
      <svg className={classes} style={style} viewBox="0 0 360 230" {...a11y}>
        <rect className="cs-shell" x={4} y={4} width={352} height={222} rx={16} />
        <rect className="cs-label" x={34} y={18} width={292} height={146} rx={10} />
        <text className="cs-title" x={50} y={44}>{label}</text>
      </svg>
    );
  }
  return (
    <svg className={classes} style={style} viewBox="0 0 360 230" {...a11y}>
      <defs>
        <clipPath id={clip}>
          <rect x={96} y={92} width={168} height={52} rx={26} />
        </clipPath>
      </defs>
      <rect className="cs-shell" x={4} y={4} width={352} height={222} rx={16} />
      {[[22, 22], [338, 22], [22, 208], [338, 208]].map(([x, y]) => (
        <circle key={`${x}-${y}`} className="cs-screw" cx={x} cy={y} r={4} />
      ))}
      <rect className="cs-label" x={34} y={18} width={292} height={146} rx={10} />
      <rect className="cs-accent" x={34} y={62} width={292} height={7} />
      <rect className="cs-accent" x={34} y={73} width={292} height={3} opacity={0.6} />
      <text className="cs-title" x={50} y={44}>{label}</text>
      {sub && <text className="cs-sub" x={310} y={44} textAnchor="end">{sub}</text>}
      {note && <text className="cs-note" x={50} y={58}>{note}</text>}
      <rect className="cs-stage" x={90} y={86} width={180} height={64} rx={32} />
      <g clipPath={`url(#${clip})`}>
        <circle className="cs-tape" cx={130} cy={118} r={14 + 24 * (1 - p)} />
        <circle className="cs-tape" cx={230} cy={118} r={14 + 24 * p} />
      </g>
      <Reel cx={130} />
      <Reel cx={230} />
      <path className="cs-foot" d="M86 226 L104 178 H256 L274 226" />
      <circle cx={130} cy={204} r={6} />
      <circle cx={230} cy={204} r={6} />
      <rect x={166} y={196} width={10} height={10} rx={2} />
      <rect x={184} y={196} width={10} height={10} rx={2} />
    </svg>
  );
}
