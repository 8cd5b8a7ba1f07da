// The transcript panel: every sentence with its start time, the active one marked, and the
// list following playback until the user scrolls it himself.
import { memo, useLayoutEffect, useRef } from 'react';
import type { Segment } from '../api/types';
import { t } from '../i18n/i18n';
import type { Store } from '../stores/store';
import { Icon } from '../widgets/Icon';
import { formatTime } from './timing';

export const ownScrollMs = 900;

// The current line is marked on the element itself: a change of the active sentence touches two
// lines, not the whole list, however long the transcript is.
const Line = memo(function Line({ segment, index, onJump, onPractise }: {
  segment: Segment;
  index: number;
  onJump: (s: Segment) => void;
  onPractise: (id: string) => void;
}) {
  const text = segment.text ?? '';
  return (
    <li className="transcript-line" data-index={index}>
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
  const list = useRef<HTMLOListElement>(null);
  const ownUntil = useRef(0);

  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    let marked: HTMLElement | null = el.querySelector('.transcript-line.is-current');
    let shown = -2;
    const apply = () => {
      const index = active.get();
      if (index === shown) return;
      shown = index;
      const line = index >= 0 ? (el.children[index] as HTMLElement | undefined) ?? null : null;
      if (marked !== line) {
        marked?.classList.remove('is-current');
        marked?.removeAttribute('aria-current');
        line?.classList.add('is-current');
        line?.setAttribute('aria-current', 'true');
        marked = line;
      }
      if (!following || !line) return;
      const top = Math.max(0, line.offsetTop - el.clientHeight * 0.3);
      const reduced = globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
      ownUntil.current = performance.now() + ownScrollMs;
      if (typeof el.scrollTo === 'function') el.scrollTo({ top, behavior: reduced ? 'auto' : 'smooth' });
      else el.scrollTop = top;
    };
    apply();
    return active.subscribe(apply);
  }, [active, segments, following]);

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
          <Line key={s.id} segment={s} index={i} onJump={onJump} onPractise={onPractise} />
        ))}
      </ol>
    </div>
  );
}

// The sentences alone, for a source whose audio cannot be opened: they come from the database,
// not from the media drive, so they stay readable while only the playing fails.
export function StoredSentences({ segments }: { segments: readonly Segment[] }) {
  return (
    <section className="ws-panel ws-stored" aria-label={t('workspaceTabTranscript')}>
      <ol className="transcript">
        {segments.map((s, i) => (
          <li key={s.id} className="transcript-line" data-index={i}>
            <span className="transcript-play transcript-still">
              <span className="transcript-time">{formatTime(s.startMs ?? 0)}</span>
              <span className="transcript-text">{s.text ?? ''}</span>
            </span>
          </li>
        ))}
      </ol>
    </section>
  );
}
