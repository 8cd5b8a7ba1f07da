// The transcript panel: every sentence with its start time, the active one marked, and the
// list following playback until the user scrolls it himself.
import { memo, useEffect, useRef } from 'react';
import type { Segment } from '../api/types';
import { t } from '../i18n/i18n';
import { useStore, type Store } from '../stores/store';
import { Icon } from '../widgets/Icon';
import { formatTime } from './timing';

export const ownScrollMs = 900;

const Line = memo(function Line({ segment, index, current, onJump, onPractise }: {
  segment: Segment;
  index: number;
  current: boolean;
  onJump: (s: Segment) => void;
  onPractise: (id: string) => void;
}) {
  const text = segment.text ?? '';
  return (
    <li className={current ? 'transcript-line is-current' : 'transcript-line'} data-index={index} aria-current={current ? 'true' : undefined}>
      <button type="button" className="transcript-play" onClick={() => onJump(segment)}>
        <span className="transcript-time">{formatTime(segment.startMs ?? 0)}</span>
        <span className="transcript-text">{text}</span>
      </button>
      <button type="button" className="transcript-practice" aria-label={t('watchPracticeLine', { text })} onClick={() => onPractise(segment.id)}>
        <Icon name="keyboard" size={15} />
      </button>
    </li>
  );
});

export function Transcript({ segments, active, following, onFollowing, onJump, onPractise }: {
  segments: readonly Segment[];
  active: Store<number>;
  following: boolean;
  onFollowing: (on: boolean) => void;
  onJump: (s: Segment) => void;
  onPractise: (id: string) => void;
}) {
  const index = useStore(active);
  const list = useRef<HTMLOListElement>(null);
  const ownUntil = useRef(0);

  useEffect(() => {
    const el = list.current;
    if (!following || !el || index < 0) return;
    const line = el.querySelector<HTMLElement>(`[data-index="${index}"]`);
    if (!line) return;
    const top = Math.max(0, line.offsetTop - el.clientHeight * 0.3);
    const reduced = globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
    ownUntil.current = performance.now() + ownScrollMs;
    if (typeof el.scrollTo === 'function') el.scrollTo({ top, behavior: reduced ? 'auto' : 'smooth' });
    else el.scrollTop = top;
  }, [index, following]);

  if (segments.length === 0) return <p className="status-line">{t('watchEmpty')}</p>;
  const stop = () => {
    if (following) onFollowing(false);
  };
  return (
    <div className="transcript-wrap">
      {!following && (
        <button type="button" className="btn btn-quiet transcript-follow" onClick={() => onFollowing(true)}>
          {t('watchFollow')}
        </button>
      )}
      <ol
        ref={list}
        className="transcript"
        onWheel={stop}
        onTouchMove={stop}
        onScroll={() => {
          if (performance.now() > ownUntil.current) stop();
        }}
      >
        {segments.map((s, i) => (
          <Line key={s.id} segment={s} index={i} current={i === index} onJump={onJump} onPractise={onPractise} />
        ))}
      </ol>
    </div>
  );
}
