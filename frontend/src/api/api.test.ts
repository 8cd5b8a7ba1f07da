import { afterEach, describe, expect, test, vi } from 'vitest';
import { FakeBridge } from '../test/fakeBridge';
import { playerTopic, TopicFailure } from '../stores/errors';
import { createApi, PLAYER_HANG_GUARD_MS } from './api';

function playerBridge() {
  return new FakeBridge()
    .reply('Player.Pause', { result: null })
    .reply('Player.Stop', { result: null })
    .reply('Player.State', { result: { sourceId: 'a', playing: false, positionMs: 0, rate: 1 } });
}

describe('player calls', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  test('a command waits for the one before it while that one is answering', async () => {
    const bridge = playerBridge().hold('Player.Load');
    const { player } = createApi(bridge);
    const load = player.load('a');
    const pause = player.pause();
    await Promise.resolve();
    expect(bridge.callsOf('Player.Pause')).toEqual([]);
    bridge.pending[0].resolve(null);
    await Promise.all([load, pause]);
    expect(bridge.calls.map((c) => c.name)).toEqual(['Player.Load', 'Player.Pause']);
  });

  // The back end as it is: one player command at a time under its command mutex (each waiting
  // call holding a connection of the page meanwhile), State answered from its cache. Commands
  // named in `hangs` do not answer until `release`; the others answer once they are in front.
  function serialBackEnd(hangs: string[]) {
    const bridge = new FakeBridge().reply('Player.State', { result: { sourceId: 'a', playing: false, positionMs: 0, rate: 1 } });
    const line: { name: string; answer: () => void }[] = [];
    const stuck = new Set(hangs);
    let most = 0;
    const serve = () => {
      while (line.length > 0 && !stuck.has(line[0].name)) line.shift()!.answer();
    };
    for (const name of ['Load', 'Pause', 'PlaySegment', 'PlaySource', 'SeekTo', 'SetRate', 'Stop', 'VideoURL']) {
      bridge.reply(`Player.${name}`, () => new Promise((resolve) => {
        line.push({ name, answer: () => resolve(null) });
        most = Math.max(most, line.length);
        serve();
      }));
    }
    return {
      bridge,
      waiting: () => line.map((x) => x.name),
      most: () => most,
      release(name: string) {
        stuck.delete(name);
        serve();
      },
    };
  }

  const busyText = 'player.busy: The player is busy with an earlier command that has not finished yet. Try again in a moment.';

  test('behind a Load that never answers one command waits in the back end; the rest fail at once as busy', async () => {
    vi.useFakeTimers();
    const back = serialBackEnd(['Load']);
    const { player } = createApi(back.bridge);
    const outcomes: string[] = [];
    const note = (what: string, p: Promise<unknown>) =>
      p.then(() => outcomes.push(`${what} ok`), (e: unknown) => outcomes.push(`${what} ${(e as Error).message}`));
    let loadSettled = false;
    void player.load('a').finally(() => {
      loadSettled = true;
    });
    // Before the guard the page holds them back itself: nothing more is sent.
    note('pause', player.pause());
    note('stop', player.stop());
    await expect(player.state()).resolves.toMatchObject({ sourceId: 'a' });
    await vi.advanceTimersByTimeAsync(PLAYER_HANG_GUARD_MS - 1);
    expect(back.waiting()).toEqual(['Load']);
    expect(outcomes).toEqual([]);

    // Past the guard the first one goes and waits behind the Load; the one after it fails at once.
    await vi.advanceTimersByTimeAsync(1);
    expect(back.waiting()).toEqual(['Load', 'Pause']);
    expect(outcomes).toEqual([`stop ${busyText}`]);

    // So does every command after, also once the waiting one is past its own guard; State still goes.
    const later = player.playSource(0, { rate: 1 });
    await expect(later).rejects.toBeInstanceOf(TopicFailure);
    await expect(later).rejects.toMatchObject({ message: busyText, topic: playerTopic });
    await vi.advanceTimersByTimeAsync(PLAYER_HANG_GUARD_MS * 3);
    await expect(player.seekTo(100)).rejects.toThrow(busyText);
    await expect(player.state()).resolves.toMatchObject({ sourceId: 'a' });
    expect(back.waiting()).toEqual(['Load', 'Pause']);
    expect(loadSettled).toBe(false);

    // The Load answers at last: the one waiting behind it follows, and commands go again.
    back.release('Load');
    await vi.advanceTimersByTimeAsync(0);
    expect(loadSettled).toBe(true);
    expect(outcomes).toEqual([`stop ${busyText}`, 'pause ok']);
    await expect(player.stop()).resolves.toBeNull();
    expect(back.most()).toBe(2);
    expect(back.bridge.calls.map((c) => c.name)).toEqual(['Player.Load', 'Player.State', 'Player.Pause', 'Player.State', 'Player.Stop']);
  });

  test('a command let go behind a hung one that hangs itself counts as hung once the first answers', async () => {
    vi.useFakeTimers();
    const back = serialBackEnd(['Load', 'PlaySource']);
    const { player } = createApi(back.bridge);
    void player.load('a');
    await vi.advanceTimersByTimeAsync(PLAYER_HANG_GUARD_MS);
    void player.playSource(0, { rate: 1 });
    await vi.advanceTimersByTimeAsync(PLAYER_HANG_GUARD_MS);
    await expect(player.pause()).rejects.toThrow(busyText);
    // With the Load answered, the play is the one hung command: one more may wait behind it.
    back.release('Load');
    await vi.advanceTimersByTimeAsync(0);
    void player.pause();
    await vi.advanceTimersByTimeAsync(0);
    expect(back.waiting()).toEqual(['PlaySource', 'Pause']);
    await expect(player.stop()).rejects.toThrow(busyText);
  });

  test('the guard counts from when a queued command is sent, not from when it was queued', async () => {
    vi.useFakeTimers();
    const back = serialBackEnd(['Load', 'PlaySource']);
    const { player } = createApi(back.bridge);
    void player.load('a');
    void player.playSource(0);
    void player.pause();
    await vi.advanceTimersByTimeAsync(PLAYER_HANG_GUARD_MS - 5);
    back.release('Load');
    await vi.advanceTimersByTimeAsync(0);
    // The play was sent just now; the pause waits for it (or its guard), not for the Load's guard.
    expect(back.waiting()).toEqual(['PlaySource']);
    await vi.advanceTimersByTimeAsync(PLAYER_HANG_GUARD_MS - 1);
    expect(back.waiting()).toEqual(['PlaySource']);
    await vi.advanceTimersByTimeAsync(1);
    expect(back.waiting()).toEqual(['PlaySource', 'Pause']);
  });
});
