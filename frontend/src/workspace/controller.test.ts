import { describe, expect, test, vi } from 'vitest';
import { createApi, createEvents } from '../api/api';
import type { Segment } from '../api/types';
import { createReporting, createToasts, playerToastHooks, type Toasts } from '../stores/errors';
import { FakeBridge } from '../test/fakeBridge';
import { snippetPlayer } from '../mistakes/snippet';
import { claimHub } from '../player/testing';
import { createPlayerController, type PlayerController } from './controller';
import { formatTime, rateText, snapRate, startPosition, stepRate } from './timing';

const segs: Segment[] = [
  { id: 's1', startMs: 0, endMs: 2000, text: 'One.' },
  { id: 's2', startMs: 2000, endMs: 4000, text: 'Two.' },
  { id: 's3', startMs: 4000, endMs: 6000, text: 'Three.' },
];

let bridge: FakeBridge;
let errors: unknown[];

function setUp(t?: number, opts: { playerHolds?: { playing: boolean }; toasts?: Toasts } = {}) {
  bridge = new FakeBridge();
  errors = [];
  bridge
    .reply('Settings.Get', { result: { padMs: 200, rate: 0.93 } })
    .reply('Library.Get', { result: { id: 'src', title: 'T', durationMs: 6000, status: 'ready' } })
    .reply('Library.Segments', { result: segs })
    .reply('Player.State', {
      result: opts.playerHolds
        ? { sourceId: 'src', segmentId: '', positionMs: 0, playing: opts.playerHolds.playing, rate: 1 }
        : { sourceId: '', segmentId: '', positionMs: 0, playing: false, rate: 1 },
    })
    .reply('Player.Load', { result: null })
    .reply('Player.Stop', { result: null })
    .reply('Player.VideoURL', { result: 'dovira://video/0123456789abcdef0123456789abcdef' })
    .reply('Player.PlaySource', { result: null })
    .reply('Player.PlaySegment', { result: null })
    .reply('Player.SeekTo', { result: null })
    .reply('Player.SetRate', { result: null })
    .reply('Player.Pause', { result: null });
  let clock = 1000;
  const ctl = createPlayerController(
    {
      api: createApi(bridge, opts.toasts ? playerToastHooks(opts.toasts) : {}),
      events: createEvents(bridge),
      reportError: opts.toasts ? createReporting(opts.toasts).reportError : (e) => errors.push(e),
      mediaUrl: (u) => bridge.mediaUrl(u),
      now: () => (clock += 1),
      // Each test's own: a page of an earlier test must not claim this one's player.
      players: claimHub()(),
    },
    'src',
    t,
  );
  return ctl;
}

const flush = () => new Promise((r) => setTimeout(r, 0));
const pos = (positionMs: number, playing = true, segmentId = '') =>
  bridge.emit('PlayerPosition', { positionMs, playing, rate: 1, segmentId });

async function ready(t?: number) {
  const ctl = setUp(t);
  await ctl.load();
  expect(ctl.view.get().stage).toBe('ready');
  bridge.calls = [];
  return ctl;
}

// Deleted in another window while its page is open: the next call about it is refused as a bad
// argument, and the page says the source is gone, as a load would, with no word of wrong values.
describe('a source deleted elsewhere', () => {
  test.each([
    ['a player call', (ctl: PlayerController) => ctl.playSentence(segs[1], false).then(() => undefined)],
    ['a practice call', (ctl: PlayerController) => ctl.failed(new Error('invalid.argument: segment'))],
  ])('%s turns the page to "not in the library"', async (_, act) => {
    const ctl = await ready();
    bridge.fail('Player.PlaySegment', 'invalid.argument: source').reply('Library.List', { result: [{ id: 'other' }] });
    await act(ctl);
    expect(ctl.view.get()).toMatchObject({ stage: 'missing', source: null, segments: [] });
    expect(errors).toEqual([]);
  });

  test('a refusal while the source is still there is reported as it is', async () => {
    const ctl = await ready();
    bridge.fail('Player.PlaySegment', 'invalid.argument: segment').reply('Library.List', { result: [{ id: 'src' }] });
    await ctl.playSentence(segs[1], false);
    expect(ctl.view.get().stage).toBe('ready');
    expect(errors.map((e) => (e as Error).message)).toEqual(['invalid.argument: segment']);
  });
});

describe('loading', () => {
  test('a ready source is loaded, its settings taken, its video address mapped', async () => {
    const ctl = setUp();
    await ctl.load();
    expect(bridge.callsOf('Player.Load')).toEqual([['src']]);
    expect(ctl.live.padMs).toBe(200);
    expect(ctl.view.get()).toMatchObject({ stage: 'ready', rate: 0.95, videoUrl: 'http://media.test/video/0123456789abcdef0123456789abcdef' });
  });

  test('a source the player already holds and plays is stopped instead of reloaded', async () => {
    const ctl = setUp(undefined, { playerHolds: { playing: true } });
    await ctl.load();
    expect(bridge.callsOf('Player.Load')).toEqual([]);
    expect(bridge.callsOf('Player.Stop')).toEqual([[]]);
  });

  test('a source not ready stops at notReady; a failure shows its text', async () => {
    let ctl = setUp();
    bridge.reply('Library.Get', { result: { id: 'src', title: 'T', status: 'importing' } });
    await ctl.load();
    expect(ctl.view.get().stage).toBe('notReady');
    expect(bridge.callsOf('Player.Load')).toEqual([]);
    ctl = setUp();
    bridge.fail('Player.Load', 'audio.decode: broken');
    await ctl.load();
    expect(ctl.view.get().stage).toBe('error');
    expect(ctl.view.get().error).not.toBe('');
  });

  test.each([
    [undefined, 0],
    [3000, 3000],
    [5750, 0], // within 250 ms of the end
    [5749, 5749],
    [9000, 0], // past the end
  ])('route t %s starts at %s', async (t, want) => {
    const ctl = await ready(t);
    expect(ctl.position.get()).toBe(want);
    expect(ctl.snapshot.get().playing).toBe(false);
  });

  test('leaving stops the player and hears no more events', async () => {
    const ctl = await ready();
    ctl.dispose();
    expect(bridge.callsOf('Player.Stop')).toEqual([[]]);
    expect(bridge.listeners('PlayerPosition')).toBe(0);
  });
});

describe('guards against late replies and stray events', () => {
  test('a late PlaySource reply after a newer command leaves the newer one in charge', async () => {
    const ctl = await ready();
    bridge.hold('Player.PlaySource');
    const first = ctl.playFrom(1000);
    const second = ctl.playFrom(3000);
    bridge.reply('Player.PlaySource', { result: null });
    bridge.pending[0].reject('invalid.argument: late');
    await first;
    await second;
    expect(ctl.live.starting).toBe(0);
    // The failed older call does not stop what the newer one started.
    expect(ctl.live.playing).toBe(true);
    expect(ctl.position.get()).toBe(3000);
  });

  test.each([
    ['both carried out', false],
    ['the first refused', true],
  ])('quick rate steps reach the player in the order given: %s', async (_name, refuseFirst) => {
    const ctl = await ready();
    // A back end that carries out the calls in flight at once in reverse order, as the host's
    // tasks may.
    bridge.hold('Player.SetRate');
    let rate = 0.95;
    const steps = [ctl.changeRate(1), ctl.changeRate(1.05)];
    while (bridge.pending.length > 0) {
      for (const call of bridge.pending.splice(0).reverse()) {
        if (refuseFirst && call.args[0] === 1) {
          call.reject('invalid.argument: refused');
          continue;
        }
        rate = call.args[0] as number;
        call.resolve(null);
      }
      await flush();
    }
    await Promise.all(steps);
    expect(bridge.callsOf('Player.SetRate')).toEqual([[1], [1.05]]);
    expect(rate).toBe(1.05);
    expect(ctl.view.get().rate).toBe(1.05);
    expect(errors.length).toBe(refuseFirst ? 1 : 0);
  });

  test('positions are ignored while a seek is pending, then flow again', async () => {
    vi.useFakeTimers();
    try {
      const ctl = await ready();
      await ctl.playFrom(0);
      pos(500);
      expect(ctl.position.get()).toBe(500);
      ctl.seek(4000);
      pos(600);
      expect(ctl.position.get()).toBe(4000);
      await vi.advanceTimersByTimeAsync(120);
      pos(4100);
      expect(ctl.position.get()).toBe(4100);
    } finally {
      vi.useRealTimers();
    }
  });

  test('a not-playing position is ignored while a play is in flight, a playing one is taken', async () => {
    const ctl = await ready();
    bridge.hold('Player.PlaySource');
    const p = ctl.playFrom(2000);
    pos(0, false);
    expect(ctl.live.playing).toBe(true);
    expect(ctl.position.get()).toBe(2000);
    pos(2050, true);
    expect(ctl.position.get()).toBe(2050);
    bridge.pending[0].resolve(null);
    await p;
    pos(2100, false);
    expect(ctl.live.playing).toBe(false);
  });

  test('positions of another playback are ignored', async () => {
    const ctl = await ready();
    await ctl.playSentence(segs[1], false);
    pos(100, true, ''); // a whole-source position
    pos(300, true, 's3');
    expect(ctl.position.get()).toBe(2000);
    pos(2100, true, 's2');
    expect(ctl.position.get()).toBe(2100);
  });

  test.each([
    ['looping sentence', true, { playing: false, segmentId: 's2', positionMs: 4200 }, false],
    ['ended and confirmed', false, { playing: false, segmentId: 's2', positionMs: 4200 }, true],
    ['still playing by the state', false, { playing: true, segmentId: 's2', positionMs: 4200 }, false],
    ['the player moved to another segment', false, { playing: false, segmentId: 's3', positionMs: 4200 }, false],
  ])('SegmentEnded: %s', async (_name, loop, state, ended) => {
    const ctl = await ready();
    await ctl.playSentence(segs[1], loop);
    bridge.reply('Player.State', { result: { sourceId: 'src', rate: 1, ...state } });
    bridge.emit('PlayerSegmentEnded', { segmentId: 's2', loopCount: 1 });
    await flush();
    await flush();
    expect(ctl.view.get().ended).toBe(ended);
    expect(ctl.live.playing).toBe(!ended);
    expect(bridge.callsOf('Player.State').length).toBe(loop ? 0 : 1);
    if (ended) expect(ctl.position.get()).toBe(4200);
  });

  test.each([
    ['play', (c: PlayerController) => void c.playFrom(1000)],
    ['seek', (c: PlayerController) => c.seek(1500)],
    ['rate change', (c: PlayerController) => void c.changeRate(1.2)],
  ])('a %s before the pause reply does not leave positions ignored', async (_name, act) => {
    const ctl = await ready();
    await ctl.playFrom(0);
    bridge.hold('Player.Pause');
    const paused = ctl.pause();
    act(ctl);
    bridge.pending[0].resolve(null);
    await paused;
    await flush();
    expect(ctl.live.pausing).toBe(0);
    // Whatever plays now, its positions reach the page again.
    ctl.live.playing = true;
    pos(2500, true);
    expect(ctl.position.get()).toBe(2500);
  });

  test('a pause that meets no newer command publishes the player position as paused', async () => {
    const ctl = await ready();
    await ctl.playFrom(0);
    bridge.reply('Player.State', { result: { sourceId: 'src', segmentId: '', positionMs: 1234, playing: false } });
    await ctl.pause();
    expect(ctl.snapshot.get()).toMatchObject({ positionMs: 1234, playing: false });
  });

  test('PlayerError ends playing, clears a pending pause and reports the code', async () => {
    const ctl = await ready();
    await ctl.playFrom(0);
    bridge.hold('Player.Pause');
    void ctl.pause();
    bridge.emit('PlayerError', { code: 'audio.decode', message: 'x' });
    expect(ctl.live.pausing).toBe(0);
    expect(ctl.view.get().playing).toBe(false);
    expect(String(errors[0])).toContain('audio.decode');
  });
});

// As the page wires it: the player's failures in one toast that does not count up, closed by a
// play that works.
describe("the player's failure toast", () => {
  const noOutput = 'No sound output could be opened. Connect a sound device or start the sound server (PipeWire or PulseAudio), then play again.';
  const noDevice = `audio.output: ${noOutput}`;

  async function withToasts() {
    const toasts = createToasts({ setTimeout: () => 0 });
    const ctl = setUp(undefined, { toasts });
    await ctl.load();
    expect(ctl.view.get().stage).toBe('ready');
    const shown = () => toasts.get().map((x) => `${x.text}${x.count > 1 ? ` ×${x.count}` : ''}`);
    return { ctl, toasts, shown };
  }

  test('no device: every failed play shows the same one toast, in the words for the sound output', async () => {
    const { ctl, shown } = await withToasts();
    bridge.fail('Player.PlaySource', noDevice);
    for (let i = 0; i < 3; i++) expect(await ctl.playFrom(0)).toBe(false);
    bridge.fail('Player.PlaySegment', noDevice);
    expect(await ctl.playSentence(segs[0], false)).toBe(false);
    expect(shown()).toEqual([noOutput]);
    expect(ctl.view.get().playing).toBe(false);
  });

  test('a device that stops: the PlayerError of each play replaces the toast; a play that works closes it', async () => {
    const { ctl, toasts, shown } = await withToasts();
    for (let i = 0; i < 2; i++) {
      expect(await ctl.playFrom(0)).toBe(true);
      bridge.emit('PlayerError', { code: 'audio.output', message: noOutput });
    }
    expect(shown()).toEqual([noOutput]);
    // Closed by the user, it stays closed until the next failure.
    toasts.dismiss(toasts.get()[0].id);
    expect(await ctl.playFrom(0)).toBe(true);
    expect(shown()).toEqual([]);
    bridge.emit('PlayerError', { code: 'audio.output', message: noOutput });
    expect(shown()).toEqual([noOutput]);
    expect(await ctl.playSentence(segs[1], true)).toBe(true);
    expect(shown()).toEqual([]);
  });

  test("a failure that arrives before the play's own answer is not closed by that answer", async () => {
    const { ctl, shown } = await withToasts();
    bridge.hold('Player.PlaySource');
    const playing = ctl.playFrom(0);
    bridge.emit('PlayerError', { code: 'audio.output', message: noOutput });
    bridge.pending[0].resolve(null);
    expect(await playing).toBe(true);
    expect(shown()).toEqual([noOutput]);
  });

  test('a toast of something else is left alone by a play that works', async () => {
    const { ctl, toasts, shown } = await withToasts();
    toasts.push('error', 'Local data could not be read or saved.', 'store.io');
    bridge.emit('PlayerError', { code: 'audio.output', message: noOutput });
    expect(await ctl.playFrom(0)).toBe(true);
    expect(shown()).toEqual(['Local data could not be read or saved.']);
  });
});

describe('commands', () => {
  test('seek while playing sends one PlaySource 120 ms after the last move; nothing while paused', async () => {
    vi.useFakeTimers();
    try {
      const ctl = await ready();
      ctl.seek(1000);
      ctl.seek(2000);
      await vi.advanceTimersByTimeAsync(500);
      expect(bridge.callsOf('Player.PlaySource')).toEqual([]);
      expect(ctl.position.get()).toBe(2000);

      await ctl.playFrom(0);
      bridge.calls = [];
      ctl.seek(1000);
      await vi.advanceTimersByTimeAsync(100);
      ctl.seek(3000);
      await vi.advanceTimersByTimeAsync(119);
      expect(bridge.callsOf('Player.PlaySource')).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
      expect(bridge.callsOf('Player.PlaySource')).toEqual([[3000, { rate: 0.95, padMs: 0, loop: false, tailMs: 0 }]]);
    } finally {
      vi.useRealTimers();
    }
  });

  test('a partial replay pauses at its end position', async () => {
    const ctl = await ready();
    await ctl.playPart(segs[1], 2500, 3000, { rate: 0.7 });
    expect(bridge.callsOf('Player.PlaySegment')).toEqual([['s2', { rate: 0.7, padMs: 200, loop: false, tailMs: 0 }]]);
    expect(bridge.callsOf('Player.SeekTo')).toEqual([[2500]]);
    pos(2900, true, 's2');
    expect(bridge.callsOf('Player.Pause')).toEqual([]);
    pos(3010, true, 's2');
    expect(bridge.callsOf('Player.Pause')).toEqual([[]]);
  });

  test('a looping sentence publishes its padded loop window', async () => {
    const ctl = await ready();
    await ctl.playSentence(segs[0], true);
    expect(ctl.snapshot.get()).toMatchObject({ loopStartMs: 0, loopEndMs: 2200, playing: true });
    await ctl.playSentence(segs[1], true);
    expect(ctl.snapshot.get()).toMatchObject({ loopStartMs: 1800, loopEndMs: 4200 });
  });

  test('toggle resumes the sentence it was on, else the source at the position', async () => {
    const ctl = await ready();
    await ctl.playSentence(segs[2], true);
    await ctl.toggle();
    expect(ctl.live.playing).toBe(false);
    await ctl.toggle();
    expect(bridge.callsOf('Player.PlaySegment').at(-1)).toEqual(['s3', { rate: 0.95, padMs: 200, loop: true, tailMs: 0 }]);
    await ctl.settle(1500);
    expect(ctl.live.mode).toBe('source');
    await ctl.toggle();
    expect(bridge.callsOf('Player.PlaySource').at(-1)?.[0]).toBe(1500);
  });

  test('reload settles when the sentence is gone', async () => {
    const ctl = await ready();
    await ctl.playSentence(segs[2], true);
    bridge.reply('Library.Segments', { result: segs.slice(0, 2) });
    await ctl.reload();
    expect(ctl.live.mode).toBe('source');
    expect(ctl.view.get().segments).toHaveLength(2);
  });
});

describe('rates and read-outs', () => {
  test.each([
    [0.475, 0.5, '0.5'],
    [1.52, 1.5, '1.5'],
    [NaN, 1, '1.0'],
    [1, 1, '1.0'],
    [0.75, 0.75, '0.75'],
    [0.93, 0.95, '0.95'],
    [1.024, 1, '1.0'],
  ])('snap %s -> %s shown as %s', (v, snapped, shown) => {
    expect(snapRate(v)).toBe(snapped);
    expect(rateText(v)).toBe(shown);
  });

  test('steps stay on the grid and inside the range', () => {
    expect(stepRate(0.95, 1)).toBe(1);
    expect(stepRate(1.5, 1)).toBe(1.5);
    expect(stepRate(0.5, -1)).toBe(0.5);
    expect(stepRate(0.7, -1)).toBe(0.65);
  });

  test.each([
    [NaN, '0:00'],
    [-5, '0:00'],
    [59_999, '0:59'],
    [61_000, '1:01'],
    [3_605_000, '1:00:05'],
    [36_671_000, '10:11:11'],
  ])('time %s reads %s', (ms, text) => expect(formatTime(ms)).toBe(text));

  test('start positions', () => {
    expect(startPosition(NaN, 1000)).toBe(0);
    expect(startPosition(-1, 1000)).toBe(0);
    expect(startPosition(12.7, 0)).toBe(12);
  });
});


// Two pages of the program (two tabs) share the one player: each page's play, seek and rate act
// on the source it shows.
describe('two pages of one player', () => {
  function twoPages(channel = claimHub()) {
    const b = new FakeBridge();
    let loaded = '';
    b.reply('Settings.Get', { result: { padMs: 0, rate: 1 } })
      .reply('Library.Get', (id) => ({ id, title: String(id), durationMs: 6000, status: 'ready' }))
      .reply('Library.Segments', (id) => segs.map((g) => ({ ...g, id: id + '-' + g.id })))
      .reply('Player.State', () => ({ sourceId: loaded, segmentId: '', positionMs: 0, playing: false, rate: 1 }))
      .reply('Player.Load', (id) => void (loaded = String(id)))
      .reply('Player.Stop', { result: null })
      .reply('Player.VideoURL', { result: '' });
    for (const m of ['PlaySource', 'PlaySegment', 'SeekTo', 'SetRate', 'Pause']) b.reply('Player.' + m, { result: null });
    const errs: unknown[] = [];
    const page = (id: string) => createPlayerController(
      { api: createApi(b), events: createEvents(b), reportError: (e) => errs.push(e), mediaUrl: (u) => u, players: channel() },
      id,
    );
    // The word of a missed sentence that Mistakes or the done view plays in another page.
    const snippet = () => {
      const events = createEvents(b);
      return snippetPlayer({
        player: createApi(b).player as unknown as Parameters<typeof snippetPlayer>[0]['player'],
        onPosition: (h) => events.playerPosition.on(h),
        onError: (h) => events.playerError.on(h),
        report: (e) => errs.push(e),
        players: channel(),
      });
    };
    return { b, page, snippet, errs, loaded: () => loaded };
  }
  const pos = (b: FakeBridge, positionMs: number, playing = true) =>
    b.emit('PlayerPosition', { positionMs, playing, rate: 1, segmentId: '' });
  const commands = (b: FakeBridge) => b.calls.filter((c) => c.name.startsWith('Player.') && c.name !== 'Player.State')
    .map((c) => [c.name, ...c.args]);

  test('a page whose source another page replaced loads it again before it plays, and pauses nothing of the other', async () => {
    const { b, page, errs, loaded } = twoPages();
    const a = page('m2');
    await a.load();
    const other = page('m3');
    await other.load();
    expect(loaded()).toBe('m3');
    b.calls = [];
    await a.toggle();
    expect(commands(b)).toEqual([['Player.Load', 'm2'], ['Player.PlaySource', 0, { rate: 1, padMs: 0, loop: false, tailMs: 0 }]]);
    expect(loaded()).toBe('m2');
    // The other page learns that the player moved on: it shows no play, and its pause, rate and
    // leaving do not touch the play of the first page; its next play loads its own source.
    b.calls = [];
    await other.changeRate(1.2);
    await other.pause();
    other.dispose();
    expect(commands(b)).toEqual([]);
    const again = page('m3');
    await again.load();
    b.calls = [];
    await again.playSentence({ ...segs[0], id: 'm3-s1' }, false);
    expect(commands(b)).toEqual([['Player.PlaySegment', 'm3-s1', { rate: 1, padMs: 0, loop: false, tailMs: 0 }]]);
    b.calls = [];
    await a.playSentence({ ...segs[1], id: 'm2-s2' }, false);
    expect(commands(b)[0]).toEqual(['Player.Load', 'm2']);
    expect(errs).toEqual([]);
  });

  test('a page whose source was deleted from another page says it is gone instead of playing the other one', async () => {
    const { b, page, errs } = twoPages();
    const a = page('m2');
    await a.load();
    const other = page('m3');
    await other.load();
    b.fail('Player.Load', 'invalid.argument: source').reply('Library.List', { result: [{ id: 'm3' }] });
    b.calls = [];
    await a.toggle();
    expect(commands(b)).toEqual([['Player.Load', 'm2']]);
    expect(a.view.get()).toMatchObject({ stage: 'missing', source: null });
    expect(errs).toEqual([]);
  });
  test('a page that lost the player takes none of the other\'s positions as its own', async () => {
    const { b, page } = twoPages();
    const a = page('m2');
    await a.load();
    await page('m3').load();
    b.emit('PlayerPosition', { positionMs: 3000, playing: true, rate: 1, segmentId: '' });
    expect(a.view.get().playing).toBe(false);
    expect(a.position.get()).toBe(0);
    expect(a.snapshot.get()).toMatchObject({ positionMs: 0, playing: false });
  });

  test('a pause while the page loads its source again ends that play before it starts', async () => {
    const { b, page, errs } = twoPages();
    const a = page('m2');
    await a.load();
    await page('m3').load();
    b.calls = [];
    b.hold('Player.Load');
    const play = a.toggle();
    await flush();
    expect(commands(b)).toEqual([['Player.Load', 'm2']]);
    await a.pause();
    b.pending.shift()!.resolve(null);
    await play;
    expect(commands(b)).toEqual([['Player.Load', 'm2']]);
    expect(a.view.get().playing).toBe(false);
    expect(errs).toEqual([]);
  });

  test('two pages on one source: each shows and pauses only its own play, and leaving one stops nothing of the other', async () => {
    const { b, page, errs } = twoPages();
    const a = page('m2');
    await a.load();
    const left = page('m2');
    await left.load();
    const other = page('m2');
    await other.load();
    await other.toggle();
    pos(b, 3000);
    expect(other.position.get()).toBe(3000);
    expect(a.view.get().playing).toBe(false);
    expect(a.snapshot.get()).toMatchObject({ positionMs: 0, playing: false });
    b.calls = [];
    await a.changeRate(1.2);
    left.dispose();
    expect(commands(b)).toEqual([]);
    // Space in the first page plays its own place; the other stops showing its play there.
    await a.toggle();
    expect(commands(b)).toEqual([['Player.PlaySource', 0, { rate: 1.2, padMs: 0, loop: false, tailMs: 0 }]]);
    expect(other.view.get().playing).toBe(false);
    pos(b, 500);
    expect(a.position.get()).toBe(500);
    expect(other.snapshot.get()).toMatchObject({ positionMs: 3000, playing: false });
    b.calls = [];
    await other.toggle();
    expect(commands(b)).toEqual([['Player.PlaySource', 3000, { rate: 1, padMs: 0, loop: false, tailMs: 0 }]]);
    expect(a.view.get().playing).toBe(false);
    // The first page's play is over: its Space plays again instead of pausing the other's.
    b.calls = [];
    await a.toggle();
    expect(commands(b).map((c) => c[0])).toEqual(['Player.PlaySource']);
    expect(errs).toEqual([]);
  });

  // The program's word and the other page's claim travel apart: the player's stop, caused by a
  // page opened on the same source, can reach the playing page before that page's claim does.
  test('a stop the page did not ask for keeps its place, whichever of stop and claim comes first', async () => {
    const held: (() => void)[] = [];
    const hub = claimHub();
    const late = () => {
      const end = hub();
      return { post: (c: Parameters<typeof end.post>[0]) => void held.push(() => end.post(c)), on: end.on };
    };
    const { b, page, errs } = twoPages(late);
    const other = page('m2');
    await other.load();
    await other.toggle();
    pos(b, 4000);
    expect(other.position.get()).toBe(4000);
    // The page opened on the same source stops the player; its claim is still on its way.
    const a = page('m2');
    await a.load();
    pos(b, 0, false);
    expect(other.view.get().playing).toBe(false);
    expect(other.snapshot.get()).toMatchObject({ positionMs: 4000, playing: false });
    for (const deliver of held.splice(0)) deliver();
    b.calls = [];
    await other.toggle();
    expect(commands(b)).toEqual([['Player.PlaySource', 4000, { rate: 1, padMs: 0, loop: false, tailMs: 0 }]]);
    expect(errs).toEqual([]);
  });

  // Each way to take the player with another source: the player's word of the load (its stop of
  // the play it had) comes while the load runs, and is not the other page's.
  type Two = ReturnType<typeof twoPages> & { a: PlayerController };
  test.each([
    ['Space in a page of another source', (t: Two) => t.a.toggle()],
    ['a sentence in a page of another source', (t: Two) => t.a.playSentence({ ...segs[1], id: 'm2-s2' }, false)],
    ['a page opened on another source', (t: Two) => t.page('m2').load()],
    ['a missed word of another source', (t: Two) =>
      t.snippet().play({ sourceId: 'm2', segmentId: 'm2-s2', fromMs: 2100, toMs: 2600 }, { rate: 1, padMs: 0, tailMs: 0 }, () => {})],
  ])('%s: the page whose play it took keeps its place, and plays on from it', async (_, take) => {
    const two = twoPages();
    const { b, page, errs } = two;
    const a = page('m2');
    await a.load();
    const other = page('m3');
    await other.load();
    await other.toggle();
    pos(b, 4000);
    b.hold('Player.Load');
    const taken = take({ ...two, a });
    while (b.pending.length === 0) await flush();
    pos(b, 0, false);
    expect(other.view.get().playing).toBe(false);
    expect(other.snapshot.get()).toMatchObject({ positionMs: 4000, playing: false });
    b.pending.shift()!.resolve(null);
    await taken;
    b.calls = [];
    b.reply('Player.Load', { result: null });
    await other.toggle();
    expect(commands(b)).toEqual([['Player.Load', 'm3'], ['Player.PlaySource', 4000, { rate: 1, padMs: 0, loop: false, tailMs: 0 }]]);
    expect(errs).toEqual([]);
  });

  // A missed word played from Mistakes or from the done view takes the player as a page does.
  describe('and a snippet of a missed word', () => {
    const word = (sourceId: string) => ({ sourceId, segmentId: sourceId + '-s2', fromMs: 2100, toMs: 2600 });
    const options = { rate: 1, padMs: 0, tailMs: 0 };

    test('of another source: the page loads its own again before it plays', async () => {
      const { b, page, snippet, errs, loaded } = twoPages();
      const a = page('m2');
      await a.load();
      await snippet().play(word('m3'), options, () => {});
      expect(loaded()).toBe('m3');
      b.calls = [];
      await a.toggle();
      expect(commands(b)).toEqual([['Player.Load', 'm2'], ['Player.PlaySource', 0, { rate: 1, padMs: 0, loop: false, tailMs: 0 }]]);
      expect(a.view.get().playing).toBe(true);
      expect(errs).toEqual([]);
    });

    test('of the same source: the page stops showing its play, and its next play needs no load', async () => {
      const { b, page, snippet, errs } = twoPages();
      const a = page('m2');
      await a.load();
      await a.toggle();
      expect(a.view.get().playing).toBe(true);
      await snippet().play(word('m2'), options, () => {});
      expect(a.view.get().playing).toBe(false);
      b.calls = [];
      await a.toggle();
      expect(commands(b)).toEqual([['Player.PlaySource', 0, { rate: 1, padMs: 0, loop: false, tailMs: 0 }]]);
      expect(errs).toEqual([]);
    });

    test('ends when a page plays, and pauses nothing of that play', async () => {
      const { b, page, snippet, errs } = twoPages();
      const a = page('m2');
      await a.load();
      let ended = 0;
      const s = snippet();
      await s.play(word('m3'), options, () => ended++);
      await a.toggle();
      expect(ended).toBe(1);
      b.calls = [];
      b.emit('PlayerPosition', { positionMs: 3000, playing: true, rate: 1, segmentId: '' });
      s.stop();
      expect(commands(b)).toEqual([]);
      expect(a.view.get().playing).toBe(true);
      expect(errs).toEqual([]);
    });
  });
});
