import { afterEach, describe, expect, test, vi } from 'vitest';
import { FakeBridge } from '../test/fakeBridge';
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

  test('a Load that never answers holds back Pause only until the guard, and State not at all', async () => {
    vi.useFakeTimers();
    const bridge = playerBridge().hold('Player.Load');
    const { player } = createApi(bridge);
    let loadSettled = false;
    void player.load('a').finally(() => {
      loadSettled = true;
    });
    const pause = player.pause();
    const stop = player.stop();

    // The state is the player's cached one: it is read at once, whatever is in flight.
    await expect(player.state()).resolves.toMatchObject({ sourceId: 'a' });
    expect(bridge.callsOf('Player.Pause')).toEqual([]);

    await vi.advanceTimersByTimeAsync(PLAYER_HANG_GUARD_MS - 1);
    expect(bridge.callsOf('Player.Pause')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await expect(pause).resolves.toBeNull();
    await expect(stop).resolves.toBeNull();
    // Order is kept among the commands that do answer, and the hung one is not failed for them.
    expect(bridge.calls.map((c) => c.name)).toEqual(['Player.Load', 'Player.State', 'Player.Pause', 'Player.Stop']);
    expect(loadSettled).toBe(false);

    // Its late answer still reaches whoever asked, and later commands go at once.
    bridge.pending[0].resolve(null);
    await vi.advanceTimersByTimeAsync(0);
    expect(loadSettled).toBe(true);
    await expect(player.pause()).resolves.toBeNull();
  });

  test('the guard counts from when a queued command is sent, not from when it was queued', async () => {
    vi.useFakeTimers();
    const bridge = playerBridge().hold('Player.Load').hold('Player.PlaySource');
    const { player } = createApi(bridge);
    void player.load('a');
    void player.playSource(0);
    void player.pause();
    await vi.advanceTimersByTimeAsync(PLAYER_HANG_GUARD_MS);
    // The Load hung past its guard, so the play was sent; the pause still waits for the play.
    expect(bridge.calls.map((c) => c.name)).toEqual(['Player.Load', 'Player.PlaySource']);
    await vi.advanceTimersByTimeAsync(PLAYER_HANG_GUARD_MS - 1);
    expect(bridge.callsOf('Player.Pause')).toEqual([]);
    bridge.pending[1].resolve(null);
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.calls.map((c) => c.name)).toEqual(['Player.Load', 'Player.PlaySource', 'Player.Pause']);
  });
});
