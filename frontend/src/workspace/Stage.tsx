// The stage picture (muted video in step with the player, or the cover) and the caption row.
import { useEffect, useRef, type CSSProperties, type ReactNode } from 'react';
import type { Segment } from '../api/types';
import { t } from '../i18n/i18n';
import { hueOf } from '../stores/sources';
import { createStore, useStore, type Store } from '../stores/store';
import { captionWords, wordState } from './captions';
import type { Snapshot } from './controller';
import { createSyncEngine, type VideoLike } from './sync';
import { createVideoWrapper } from './video';

interface FrameMetadata {
  mediaTime: number;
  expectedDisplayTime: number;
  presentedFrames: number;
}

type FrameVideo = HTMLVideoElement & {
  requestVideoFrameCallback?: (cb: (now: number, meta: FrameMetadata) => void) => number;
  cancelVideoFrameCallback?: (handle: number) => void;
};

export function StagePicture({ url, snapshots, cover, onFallback }: {
  url: string;
  snapshots: Store<Snapshot>;
  cover: ReactNode;
  onFallback: (reason: string) => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const vid = useRef<HTMLVideoElement>(null);
  const fallback = useRef(onFallback);
  fallback.current = onFallback;

  useEffect(() => {
    const root = box.current!;
    const el = vid.current! as FrameVideo;
    let closed = false;
    let reported = false;
    let unsubscribe = () => {};
    let handle: number | null = null;
    const shown = (v: 'video' | 'cover' | 'hold') => {
      root.dataset.shown = v;
    };
    shown('cover');

    const report = (reason: string) => {
      if (reported || closed) return;
      reported = true;
      shown('cover');
      engine.dispose();
      fallback.current(reason);
    };
    const wrapper = createVideoWrapper(el, report);
    const adapter: VideoLike = {
      get currentTime() {
        return el.currentTime;
      },
      set currentTime(v: number) {
        el.currentTime = v;
      },
      get playbackRate() {
        return el.playbackRate;
      },
      set playbackRate(v: number) {
        el.playbackRate = v;
      },
      get paused() {
        return el.paused;
      },
      get seeking() {
        return el.seeking;
      },
      get readyState() {
        return el.readyState;
      },
      play: () => wrapper.play(),
      pause: () => wrapper.pause(),
      addEventListener: (type, fn) => el.addEventListener(type, fn),
      removeEventListener: (type, fn) => el.removeEventListener(type, fn),
    };
    const engine = createSyncEngine({
      video: adapter,
      now: () => performance.now(),
      show: () => shown('video'),
      hide: (hold) => shown(hold ? 'hold' : 'cover'),
      fail: (reason) => {
        wrapper.disable(reason);
        report(reason);
      },
    });

    const onFrame = (_now: number, meta: FrameMetadata) => {
      if (closed) return;
      engine.frame(meta.mediaTime, meta.expectedDisplayTime, meta.presentedFrames);
      handle = el.requestVideoFrameCallback!(onFrame);
    };
    if (typeof el.requestVideoFrameCallback === 'function') handle = el.requestVideoFrameCallback(onFrame);

    void wrapper.load(url).then((ok) => {
      if (!ok || closed) return;
      engine.update(snapshots.get());
      unsubscribe = snapshots.subscribe(() => engine.update(snapshots.get()));
    });

    return () => {
      closed = true;
      unsubscribe();
      if (handle !== null) el.cancelVideoFrameCallback?.(handle);
      engine.dispose();
      wrapper.dispose();
    };
  }, [url, snapshots]);

  return (
    <div ref={box} className="stage-picture" data-shown="cover">
      <video ref={vid} className="stage-video" muted playsInline preload="auto" aria-hidden="true" />
      <div className="stage-cover-layer">{cover}</div>
    </div>
  );
}

const noLine = createStore('');

const barHeights = [0.35, 0.6, 0.9, 0.55, 1, 0.7, 0.45, 0.8, 0.5, 0.3];

export function Cover({ seed, playing }: { seed: string; playing: boolean }) {
  return (
    <div className="cover" style={{ '--cover-hue': hueOf(seed) } as CSSProperties} aria-hidden="true">
      {barHeights.map((h, i) => (
        <span key={i} className={playing ? 'cover-wave cover-wave-playing' : 'cover-wave'} style={{ '--h': h, '--i': i } as CSSProperties} />
      ))}
    </div>
  );
}

function Lyrics({ segment, position }: { segment: Segment; position: Store<number> }) {
  const at = useStore(position);
  const words = captionWords(segment);
  if (words.length === 0) return null;
  return (
    <p className="lyrics" aria-label={t('lyricsLabel')} lang="en">
      {words.map((w, i) => (
        <span key={i}>
          {i > 0 && ' '}
          <span className={'lyric ' + wordState(w, at)}>{w.text}</span>
        </span>
      ))}
    </p>
  );
}

// With the transcript open the active sentence lights word by word; under another panel one
// line, which while practising is the line the practice pane publishes.
export function CaptionRow({ on, segments, active, position, lyrics, practiceLine }: {
  on: boolean;
  segments: readonly Segment[];
  active: Store<number>;
  position: Store<number>;
  lyrics: boolean;
  practiceLine?: Store<string>;
}) {
  const index = useStore(active);
  const line = useStore(practiceLine ?? noLine);
  const segment = index >= 0 ? segments[index] : undefined;
  let body: ReactNode = null;
  if (on && practiceLine !== undefined) {
    body = line ? <p className="watch-caption is-practice">{line}</p> : null;
  } else if (on && segment) {
    body = lyrics ? <Lyrics segment={segment} position={position} /> : segment.text ? <p className="watch-caption">{segment.text}</p> : null;
  }
  return <div className="ws-caption-row">{body}</div>;
}
