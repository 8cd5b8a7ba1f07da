import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { Snapshot } from './controller';
import { createSyncEngine, decide, estimate, type SyncEngine } from './sync';

// A video element that seeks when told to and reports the seek done when the test says so.
class FakeVideo extends EventTarget {
  time = 0;
  playbackRate = 1;
  paused = true;
  seeking = false;
  readyState = 4;
  seeks: number[] = [];
  plays = 0;
  rejectPlay = false;
  stickySeeking = true;
  get currentTime() {
    return this.time;
  }
  set currentTime(v: number) {
    this.time = v;
    this.seeks.push(Math.round(v * 1000));
    this.seeking = this.stickySeeking;
  }
  play() {
    this.plays++;
    if (this.rejectPlay) return Promise.reject(new Error('NotAllowedError'));
    this.paused = false;
    return Promise.resolve();
  }
  pause() {
    this.paused = true;
  }
  finishSeek() {
    this.seeking = false;
    this.dispatchEvent(new Event('seeked'));
  }
}

const snap = (over: Partial<Snapshot> = {}): Snapshot => ({
  positionMs: 0, sentMs: 0, playing: false, rate: 1, revision: 1, loopStartMs: 0, loopEndMs: 0, ...over,
});

let clock: number;
let video: FakeVideo;
let shown: string[];
let failures: string[];
let engine: SyncEngine;

beforeEach(() => {
  vi.useFakeTimers();
  clock = 10_000;
  video = new FakeVideo();
  shown = [];
  failures = [];
  engine = createSyncEngine({
    video,
    now: () => clock,
    show: () => shown.push('video'),
    hide: (hold) => shown.push(hold ? 'hold' : 'cover'),
    fail: (r) => failures.push(r),
  });
});
afterEach(() => {
  engine.dispose();
  vi.useRealTimers();
});

// Seek done and a presented frame at the element's time.
function present(serial: number, at = clock) {
  engine.frame(video.time, at, serial);
}

describe('position estimate and drift', () => {
  test.each([
    [19, 'none', 1],
    [20, 'soft', 0.97],
    [-20, 'soft', 1.03],
    [80, 'soft', 0.97],
    [81, 'hard', 1],
    [-81, 'hard', 1],
  ])('drift %s ms is %s at rate %s', (drift, kind, rate) => {
    const d = decide(drift, 1, false);
    expect(d.kind).toBe(kind);
    expect(d.rate).toBeCloseTo(rate);
  });

  test('the estimate runs on at the rate and wraps into a loop window', () => {
    const s = snap({ positionMs: 1000, sentMs: 0, playing: true, rate: 0.5, loopStartMs: 800, loopEndMs: 1400 });
    expect(estimate(s, 600)).toBe(1300);
    expect(estimate(s, 1000)).toBe(800 + ((1500 - 800) % 600));
    expect(estimate({ ...s, playing: false }, 5000)).toBe(1000);
  });
});

describe('the sync engine', () => {
  test('the first snapshot forces a seek; a smoothly continuing new revision does not', () => {
    engine.update(snap({ positionMs: 30, sentMs: clock, playing: true }));
    expect(video.seeks).toEqual([30]);
    video.finishSeek();
    clock += 500;
    video.time = 0.53;
    engine.update(snap({ positionMs: 520, sentMs: clock, playing: true, revision: 2 }));
    expect(video.seeks).toEqual([30]);
    // A jump with a new revision seeks, even though the element is near the new position.
    clock += 100;
    video.time = 3.0;
    engine.update(snap({ positionMs: 3000, sentMs: clock, playing: true, revision: 3 }));
    expect(video.seeks).toEqual([30, 3000]);
  });

  test('while paused and masked the video plays until an in-step frame, then pauses and shows', async () => {
    engine.update(snap({ positionMs: 2000, sentMs: clock }));
    expect(video.seeks).toEqual([2000]);
    expect(shown).toEqual(['cover']);
    video.finishSeek();
    await Promise.resolve();
    expect(video.paused).toBe(false);
    // A frame from before the seek does not reveal.
    engine.frame(2.0, clock, 0);
    expect(shown).toEqual(['cover']);
    present(1);
    expect(shown).toEqual(['cover', 'video']);
    expect(video.paused).toBe(true);
    expect(engine.masked()).toBe(false);
  });

  test('paused and masked, a video that played past the position before a frame of it was seen is aimed again', async () => {
    engine.update(snap({ positionMs: 2000, sentMs: clock }));
    video.finishSeek();
    await Promise.resolve();
    expect(video.paused).toBe(false);
    // The first frames seen after the seek are already past the window (a busy page).
    video.time = 2.12;
    present(1);
    expect(video.seeks).toEqual([2000, 2000]);
    expect(video.paused).toBe(true);
    video.time = 2.0;
    video.finishSeek();
    await Promise.resolve();
    present(2);
    expect(shown.at(-1)).toBe('video');
    expect(video.paused).toBe(true);
    expect(failures).toEqual([]);
  });

  test('a frame out of step is not shown; after the reveal a later seek holds the last frame', async () => {
    engine.update(snap({ positionMs: 1000, sentMs: clock, playing: true }));
    video.finishSeek();
    engine.frame(1.2, clock, 1);
    expect(shown).toEqual(['cover']);
    video.time = 1.0;
    present(2);
    expect(shown).toEqual(['cover', 'video']);
    clock += 50;
    engine.update(snap({ positionMs: 5000, sentMs: clock, playing: true, revision: 2 }));
    expect(shown.at(-1)).toBe('hold');
  });

  test('a video never in step within 8 s fails with video_not_ready', () => {
    engine.update(snap({ positionMs: 1000, sentMs: clock }));
    vi.advanceTimersByTime(7999);
    expect(failures).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(failures).toEqual(['video_not_ready']);
  });

  test('a seek the element drops silently is given up after two quiet polls and aimed again', () => {
    engine.update(snap({ positionMs: 1000, sentMs: clock, playing: true }));
    expect(video.seeks).toEqual([1000]);
    video.seeking = false; // no "seeked" ever comes
    clock += 100;
    vi.advanceTimersByTime(100);
    expect(video.seeks).toEqual([1000]);
    clock += 100;
    vi.advanceTimersByTime(100);
    expect(video.seeks).toEqual([1000, 1200]);
  });

  test('after a reveal, a seek that never ends fails with video_seek_timeout', () => {
    engine.update(snap({ positionMs: 1000, sentMs: clock }));
    video.finishSeek();
    present(1);
    expect(shown.at(-1)).toBe('video');
    engine.update(snap({ positionMs: 4000, sentMs: clock, revision: 2 }));
    vi.advanceTimersByTime(9999);
    expect(failures).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(failures).toEqual(['video_seek_timeout']);
  });

  test('without data the seek waits for the element and is made when data arrives', () => {
    video.readyState = 0;
    engine.update(snap({ positionMs: 4000, sentMs: clock }));
    expect(video.seeks).toEqual([]);
    video.readyState = 2;
    video.dispatchEvent(new Event('loadeddata'));
    expect(video.seeks).toEqual([4000]);
  });

  test('a rejected play request fails with video_play_failed, once', async () => {
    video.rejectPlay = true;
    engine.update(snap({ positionMs: 0, sentMs: clock, playing: true }));
    video.finishSeek();
    await Promise.resolve();
    await Promise.resolve();
    expect(failures).toEqual(['video_play_failed']);
    engine.update(snap({ positionMs: 500, sentMs: clock, playing: true, revision: 9 }));
    expect(failures).toEqual(['video_play_failed']);
  });

  test('a soft drift changes the rate without seeking', () => {
    engine.update(snap({ positionMs: 1000, sentMs: clock, playing: true }));
    video.finishSeek();
    video.time = 1.05;
    engine.update(snap({ positionMs: 1000, sentMs: clock, playing: true }));
    expect(video.seeks).toEqual([1000]);
    expect(video.playbackRate).toBeCloseTo(0.97);
  });
});
