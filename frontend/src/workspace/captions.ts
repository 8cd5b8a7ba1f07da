// Words of the caption row with their times, and the per-source picture choice and captions
// switch kept in page storage.
import type { Segment } from '../api/types';
import { createStore, type KeyValue } from '../stores/store';

export interface TimedWord {
  text: string;
  startMs: number;
  endMs: number;
}

const codePoints = (s: string) => [...s].length;

// A segment's words from its word timings; without them the text is split at blanks and the
// time spread by characters, so that longer words take longer.
export function captionWords(segment: Segment): TimedWord[] {
  const start = segment.startMs ?? 0;
  const end = segment.endMs ?? start;
  const timed = Array.isArray(segment.words) ? (segment.words as Partial<TimedWord>[]) : [];
  const usable = timed.filter((w) => typeof w?.text === 'string' && w.text !== '');
  if (usable.length > 0) {
    return usable.map((w) => ({ text: w.text!, startMs: w.startMs ?? start, endMs: w.endMs ?? end }));
  }
  const words = (segment.text ?? '').split(/\s+/).filter((w) => w !== '');
  const n = words.reduce((sum, w) => sum + codePoints(w) + 1, 0);
  const d = Math.max(0, end - start);
  const out: TimedWord[] = [];
  let c = 0;
  for (const text of words) {
    out.push({ text, startMs: start + Math.round((d * c) / n), endMs: end });
    if (out.length > 1) out[out.length - 2].endMs = out[out.length - 1].startMs;
    c += codePoints(text) + 1;
  }
  return out;
}

export type WordState = 'is-read' | 'is-current' | 'is-ahead';

export function wordState(word: TimedWord, positionMs: number): WordState {
  if (positionMs >= word.endMs) return 'is-read';
  if (positionMs >= word.startMs) return 'is-current';
  return 'is-ahead';
}

export const captionsKey = 'dovira.watch.captions.v1';
export const stageKeyPrefix = 'dovira.stage.v1:';

export function createCaptionsStore(storage: KeyValue) {
  const store = createStore(storage.getItem(captionsKey) !== 'off');
  return {
    store,
    set(on: boolean) {
      if (on) storage.removeItem(captionsKey);
      else storage.setItem(captionsKey, 'off');
      store.set(on);
    },
    toggle() {
      this.set(!store.get());
    },
  };
}

export type Picture = 'video' | 'cover';

export function readPicture(storage: KeyValue, sourceId: string, hasVideo: boolean): Picture {
  if (!hasVideo) return 'cover';
  return storage.getItem(stageKeyPrefix + sourceId) === 'cover' ? 'cover' : 'video';
}

// Written only when there is a usable video to choose against.
export function writePicture(storage: KeyValue, sourceId: string, hasVideo: boolean, picture: Picture) {
  if (hasVideo) storage.setItem(stageKeyPrefix + sourceId, picture);
}
