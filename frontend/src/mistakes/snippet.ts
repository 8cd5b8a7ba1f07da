// Plays a stretch of one segment once and stops: a word from its sentence, or the sentence.
// Its failures, a refused command or the player's failure event while it plays, are reported
// as the practice pane reports the player's: one toast of the player's topic.
import type { CodedEvent, PlayerPosition } from '../api/types';
import type { Unsubscribe } from '../bridge/bridge';
import { playerHolder, type PlayerChannel } from '../player/holder';
import { playerTopic, TopicFailure } from '../stores/errors';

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
  // The player's failure events ("PlayerError").
  onError: (handler: (e: CodedEvent) => void) => Unsubscribe;
  // Shows a failure as a toast.
  report: (failure: unknown) => void;
  // Where the player's holders claim it; the browser's channel between the program's pages by default.
  players?: PlayerChannel;
}

export function snippetPlayer(deps: SnippetDeps) {
  let generation = 0;
  const holder = playerHolder(deps.players);
  let unlisten: Unsubscribe | null = null;
  let onStop: (() => void) | null = null;
  // The failure events of the newest play. The player marks a failed playback stopped as it
  // queues the failure, and the two reach the page by different ways, so the stop may end the
  // snippet first: the failure is still heard until the next play or stop.
  let offError: Unsubscribe | null = null;
  const deafen = () => {
    offError?.();
    offError = null;
  };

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
      deafen();
      onStop = stopped;
      try {
        const state = (await deps.player.state()) as { sourceId?: string } | null;
        if (mine !== generation) return;
        // A workspace elsewhere that showed its source loaded or playing must know it no longer
        // is before the player changes: what the player reports of the load is not theirs.
        holder.claim(target.sourceId);
        if (state?.sourceId !== target.sourceId) await deps.player.load(target.sourceId);
        if (mine !== generation) return;
        const offPosition = deps.onPosition((p) => {
          if (mine !== generation || p.segmentId !== target.segmentId) return;
          if (p.playing && p.positionMs < target.toMs) return;
          generation++;
          release();
          if (p.playing) pauseQuietly();
        });
        // Another holder's play ends this snippet; what plays now is not the snippet's to pause.
        const offClaims = holder.onLost(() => {
          if (mine !== generation) return;
          generation++;
          release();
        });
        unlisten = () => {
          offPosition();
          offClaims();
        };
        // A sound device that stops mid-snippet says so only through this event.
        offError = deps.onError((e) => {
          if (mine === generation) {
            generation++;
            release();
          }
          deafen();
          deps.report(new TopicFailure(`${e.code}: ${e.message ?? ''}`, playerTopic));
        });
        await deps.player.playSegment(target.segmentId, { ...options, loop: false });
        if (mine !== generation) return;
        await deps.player.seekTo(Math.max(0, target.fromMs));
      } catch (err) {
        if (mine === generation) {
          generation++;
          release();
        }
        deps.report(err);
      }
    },
    stop() {
      generation++;
      deafen();
      if (release()) pauseQuietly();
    },
  };
}

export type SnippetPlayer = ReturnType<typeof snippetPlayer>;
