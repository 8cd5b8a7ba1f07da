// The pictures a source list draws: a source's thumbnail image with its fallback, and the
// cassette that stands for an audio-only source. The workspace's drawings (dithered waveform
// thumbnails with real peaks) replace the plain fallback once they are part of the page.
import { useId, useState } from 'react';

// Uses the image until it fails once; then the fallback for the rest of the component's life.
export function SourceImage({ src, className, fallbackClass, lazy = true }: { src: string; className: string; fallbackClass: string; lazy?: boolean }) {
  const [broken, setBroken] = useState(false);
  if (!src || broken) return <span className={fallbackClass} aria-hidden="true" />;
  return <img className={className} src={src} alt="" loading={lazy ? 'lazy' : undefined} decoding="async" onError={() => setBroken(true)} />;
}

export interface CassetteProps {
  progress: number;
  label: string;
  sub?: string;
  note?: string;
  ariaLabel?: string;
  playing?: boolean;
  busy?: boolean;
  // A style sheet variable name such as "--tape-3".
  labelColour?: string;
}

const spokes = [0, 60, 120, 180, 240, 300];

function Reel({ x }: { x: number }) {
  return (
    <g className="reel">
      <circle className="cs-hub" cx={x} cy={118} r={12} />
      {spokes.map((a) => (
        <rect key={a} x={x - 1.5} y={108} width={3} height={5} rx={1} transform={`rotate(${a} ${x} 118)`} />
      ))}
      <circle cx={x} cy={118} r={4} />
    </g>
  );
}

export function Cassette({ progress, label, sub, note, ariaLabel, playing, busy, labelColour }: CassetteProps) {
  const p = Math.min(1, Math.max(0, Number.isFinite(progress) ? progress : 0));
  const clip = `cs-clip-${useId().replace(/:/g, '')}`;
  const cls = ['cassette', playing && 'is-playing', busy && 'is-busy', labelColour && 'is-shelf'].filter(Boolean).join(' ');
  const style = labelColour ? ({ '--cs-label': `var(${labelColour})` } as React.CSSProperties) : undefined;
  return (
    <svg
      className={cls}
      style={style}
      viewBox="0 0 360 230"
      role={ariaLabel ? 'img' : undefined}
      aria-label={ariaLabel}
      aria-hidden={ariaLabel ? undefined : true}
      focusable="false"
    >
      <defs>
        <clipPath id={clip}>
          <rect x={96} y={92} width={168} height={52} rx={26} />
        </clipPath>
      </defs>
      <rect className="cs-shell" x={4} y={4} width={352} height={222} rx={16} />
      {[[22, 22], [338, 22], [22, 208], [338, 208]].map(([cx, cy]) => <circle key={`${cx}-${cy}`} className="cs-screw" cx={cx} cy={cy} r={4} />)}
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
      <Reel x={130} />
      <Reel x={230} />
      <path className="cs-foot" d="M86 226 L104 178 H256 L274 226" />
      <circle cx={130} cy={204} r={6} />
      <circle cx={230} cy={204} r={6} />
      <rect x={166} y={196} width={10} height={10} rx={2} />
      <rect x={184} y={196} width={10} height={10} rx={2} />
    </svg>
  );
}
