// Plays a stretch of one segment once and stops: a word from its sentence, or the sentence.
import type { PlayerPosition } from '../api/types';
import type { Unsubscribe } from '../bridge/bridge';

export interface SnippetTarget {
  sourceId: string;
  segmentId: string;
  fromMs: number;
  toMs: number;
}

export interface PlayOptions {
  rate: number;
  padMs: number;
  loop?: boolean;
  tailMs?: number;
}

export interface SnippetDeps {
  player: {
    state: () => Promise<unknown>;
    load: (sourceId: string) => Promise<unknown>;
    playSegment: (segmentId: string, options: unknown) => Promise<unknown>;
    seekTo: (ms: number) => Promise<unknown>;
    pause: () => Promise<unknown>;
  };
  onPosition: (handler: (p: PlayerPosition) => void) => Unsubscribe;
}

export function snippetPlayer(deps: SnippetDeps) {
  let generation = 0;
  let unlisten: Unsubscribe | null = null;
  let onStop: (() => void) | null = null;

  const release = (): boolean => {
    const had = unlisten !== null;
    unlisten?.();
    unlisten = null;
    const cb = onStop;
    onStop = null;
    cb?.();
    return had;
  };
  const pauseQuietly = () => {
    deps.player.pause().catch(() => {
      // The snippet is over either way.
    });
  };

  return {
    async play(target: SnippetTarget, options: PlayOptions, stopped: () => void): Promise<void> {
      const mine = ++generation;
      release();
      onStop = stopped;
      try {
        const state = (await deps.player.state()) as { sourceId?: string } | null;
        if (mine !== generation) return;
        if (state?.sourceId !== target.sourceId) {
          await deps.player.load(target.sourceId);
          if (mine !== generation) return;
        }
        unlisten = deps.onPosition((p) => {
          if (mine !== generation || p.segmentId !== target.segmentId) return;
          if (p.playing && p.positionMs < target.toMs) return;
          generation++;
          release();
          if (p.playing) pauseQuietly();
        });
        await deps.player.playSegment(target.segmentId, { ...options, loop: false });
        if (mine !== generation) return;
        await deps.player.seekTo(Math.max(0, target.fromMs));
      } catch (err) {
        if (mine === generation) {
          generation++;
          release();
        }
        throw err;
      }
    },
    stop() {
      generation++;
      if (release()) pauseQuietly();
    },
  };
}

export type SnippetPlayer = ReturnType<typeof snippetPlayer>;
