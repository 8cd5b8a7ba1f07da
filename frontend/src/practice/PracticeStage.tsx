// What the practice pane draws under the picture: the sentence as a wave of bars lit word by
// word, buttons over the missed parts, and the replay controls.
import { memo, useMemo } from 'react';
import type { Api } from '../api/api';
import type { Segment } from '../api/types';
import { t } from '../i18n/i18n';
import { KeyHint } from '../keys/keyboard';
import { useStore, type Store } from '../stores/store';
import { Icon } from '../widgets/Icon';
import { reducePeaks } from '../workspace/peaks';
import { usePeaks } from '../workspace/pictures';
import { maxRate, minRate, rateLabel } from '../workspace/timing';
import { syntheticHeights, wordBounds, type Bound, type Bracket, type WaveWord } from './stage';

export const barCount = 120;

export type WordLook = 'lit' | 'hint' | 'open' | 'given';

// Bar i belongs to the word whose bounds hold its centre (the last word when none does).
export function barOwners(bounds: readonly Bound[], n = barCount): number[] {
  return Array.from({ length: n }, (_, i) => {
    const centre = (i + 0.5) / n;
    const at = bounds.findIndex((b) => centre >= b.from && centre < b.to);
    return at >= 0 ? at : bounds.length - 1;
  });
}

export function barHeights(words: readonly WaveWord[], owners: readonly number[], real: readonly number[] | null): number[] {
  if (real) return [...real];
  const heights = new Array<number>(owners.length).fill(0);
  words.forEach((w, wi) => {
    const bars = owners.flatMap((o, i) => (o === wi ? [i] : []));
    syntheticHeights(w.text, bars.length).forEach((h, j) => (heights[bars[j]] = h));
  });
  return heights;
}

export function bracketSpan(b: Bracket, bounds: readonly Bound[], segment: Segment) {
  const start = segment.startMs ?? 0;
  const length = (segment.endMs ?? start) - start;
  const left = bounds[b.from]?.from ?? 0;
  const right = bounds[b.to]?.to ?? 1;
  return { left, width: right - left, fromMs: Math.round(start + length * left), toMs: Math.round(start + length * right) };
}

function PlayHead({ position, segment }: { position: Store<number>; segment: Segment }) {
  const at = useStore(position);
  const start = segment.startMs ?? 0;
  const length = (segment.endMs ?? start) - start;
  const f = length > 0 ? (at - start) / length : -1;
  if (!(f > 0 && f < 1)) return null;
  return <div className="wave-head" style={{ left: `${f * 100}%` }} aria-hidden="true" />;
}

// Redrawn only when a word's look or the heights change, not on every keystroke.
const WaveBars = memo(function WaveBars({ heights, owners, looks, real }: {
  heights: readonly number[]; owners: readonly number[]; looks: string; real: boolean;
}) {
  const look = looks.split(' ');
  const step = 1000 / barCount;
  return (
    <g className={real ? 'wave-bars is-real' : 'wave-bars'}>
      {heights.map((h, i) => {
        const height = Math.max(4, 92 * h);
        return (
          <rect key={i} className={`wave-bar is-${look[owners[i]] || 'open'}`} x={step * i + 1.5} width={step - 3}
            y={(100 - height) / 2} height={height} rx={1.5} />
        );
      })}
    </g>
  );
});

const WaveAxis = memo(function WaveAxis({ words, bounds, looks }: { words: readonly WaveWord[]; bounds: readonly Bound[]; looks: string }) {
  const look = looks.split(' ');
  return (
    <ol className="wave-axis" aria-label={t('waveWords')}>
      {words.map((w, i) => {
        const l = look[i] || 'open';
        return (
          <li key={i} className={'is-' + l} style={{ flexGrow: Math.max(0.001, bounds[i].to - bounds[i].from) }}>
            {l !== 'open' ? w.text : ''}
          </li>
        );
      })}
    </ol>
  );
});

export interface StageProps {
  media: Pick<Api['media'], 'peaks'> | null;
  sourceId: string;
  segment: Segment;
  words: readonly WaveWord[];
  looks: readonly WordLook[];
  position: Store<number>;
  zone: boolean;
  brackets: readonly Bracket[];
  playingKey: string | null;
  onBracket(b: Bracket): void;
  cloze: boolean;
  // On the result view only the result's own keys act.
  done: boolean;
  onReplay(): void;
  onLastWords(): void;
  onMissed(): void;
  sound: boolean;
  onSound(): void;
  rate: number;
  onRate(step: 1 | -1): void;
}

export function PracticeStage(p: StageProps) {
  const start = p.segment.startMs ?? 0;
  const end = p.segment.endMs ?? start;
  const bounds = useMemo(() => wordBounds(p.words, start, end), [p.words, start, end]);
  const owners = useMemo(() => barOwners(bounds), [bounds]);
  const peaks = usePeaks(p.media, p.sourceId, end > start ? { startMs: start, endMs: end } : undefined);
  const real = useMemo(() => (peaks ? reducePeaks(peaks, { startMs: start, endMs: end }, barCount) : null), [peaks, start, end]);
  const heights = useMemo(() => barHeights(p.words, owners, real), [p.words, owners, real]);
  const looks = p.looks.join(' ');
  return (
    <div className="practice-stage">
      <div className={'wave' + (p.zone ? ' is-zone' : '')}>
        <div className="wave-box">
          <svg className="wave-plot" viewBox="0 0 1000 100" preserveAspectRatio="none" role="img" aria-label={t('waveLabel')}>
            <WaveBars heights={heights} owners={owners} looks={looks} real={real !== null} />
          </svg>
          <PlayHead position={p.position} segment={p.segment} />
          {p.brackets.length > 0 && (
            <div className="brackets" role="group" aria-label={t('bracketsLabel')}>
              {p.brackets.map((b) => {
                const span = bracketSpan(b, bounds, p.segment);
                const playing = p.playingKey === b.key;
                return (
                  <button
                    key={b.key}
                    type="button"
                    className={'bracket' + (playing ? ' is-playing' : '')}
                    aria-pressed={playing}
                    style={{ left: `${span.left * 100}%`, width: `${span.width * 100}%` }}
                    aria-label={b.from === b.to ? t('bracketLabelOne', { n: b.from + 1 }) : t('bracketLabelMany', { from: b.from + 1, to: b.to + 1 })}
                    onClick={() => p.onBracket(b)}
                  >
                    <span className="bracket-pill"><Icon name="play" size={10} /> {t('bracketSlower')}</span>
                  </button>
                );
              })}
            </div>
          )}
        </div>
        <WaveAxis words={p.words} bounds={bounds} looks={looks} />
      </div>
      <div className="practice-controls" role="group" aria-label={t('practiceControls')}>
        <button type="button" className="btn btn-quiet" onClick={p.onReplay}>
          <Icon name="refresh" size={14} /> {t('practiceReplayButton')}{' '}
          <KeyHint action={p.done ? 'result.replay' : p.cloze ? 'practice.replay' : 'practice.replayTab'} />
        </button>
        <button type="button" className="btn btn-quiet" onClick={p.onLastWords}>
          {t('practiceLastWords')} <KeyHint action="practice.lastWords" when={!p.cloze && !p.done} />
        </button>
        {p.brackets.length > 0 && (
          <button type="button" className="btn btn-quiet" onClick={p.onMissed}>
            {t('practiceReplayMissed')} <KeyHint action="practice.replayMiss" />
          </button>
        )}
        <button type="button" className="ws-toggle" aria-pressed={p.sound} onClick={p.onSound}>{t('practiceSound')}</button>
        <span className="ws-rate" role="group" aria-label={t('watchRate')}>
          <button type="button" className="ws-btn" disabled={p.rate <= minRate} aria-label={t('watchSlower')} onClick={() => p.onRate(-1)}>−</button>
          <output className="ws-rate-value">{rateLabel(p.rate)}</output>
          <button type="button" className="ws-btn" disabled={p.rate >= maxRate} aria-label={t('watchFaster')} onClick={() => p.onRate(1)}>+</button>
        </span>
      </div>
    </div>
  );
}
