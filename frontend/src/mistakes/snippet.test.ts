import { describe, expect, test, vi } from 'vitest';
import type { CodedEvent, PlayerPosition } from '../api/types';
import { playerTopic, TopicFailure } from '../stores/errors';
import { claimHub } from '../player/testing';
import { playerHolder } from '../player/holder';
import { snippetPlayer } from './snippet';

function rig(state: { sourceId?: string } = { sourceId: 'src' }, fail?: string, hub = claimHub()) {
  const log: string[] = [];
  const handlers = new Set<(p: PlayerPosition) => void>();
  const failures = new Set<(e: CodedEvent) => void>();
  const reports: unknown[] = [];
  const player = {
    state: async () => state,
    load: async (id: string) => void log.push('load ' + id),
    playSegment: async (id: string, o: unknown) => {
      log.push('play ' + id + ' ' + JSON.stringify(o));
      if (fail === 'play') throw new Error('audio.decode: x');
    },
    seekTo: async (ms: number) => void log.push('seek ' + ms),
    pause: async () => void log.push('pause'),
  };
  const s = snippetPlayer({
    player,
    onPosition: (h) => (handlers.add(h), () => void handlers.delete(h)),
    onError: (h) => (failures.add(h), () => void failures.delete(h)),
    report: (f) => reports.push(f),
    players: hub(),
  });
  const emit = (p: Partial<PlayerPosition>) => {
    for (const h of [...handlers]) h({ positionMs: 0, playing: true, rate: 1, segmentId: 'seg', ...p });
  };
  const failEvent = (code: string) => {
    for (const h of [...failures]) h({ code, message: 'No sound output could be opened.' });
  };
  return { s, log, emit, handlers, failures, failEvent, reports, player };
}

const target = { sourceId: 'src', segmentId: 'seg', fromMs: -20, toMs: 900 };

describe('snippet player', () => {
  test('plays without loop from the start, ends at toMs with a pause and one callback', async () => {
    const { s, log, emit, handlers } = rig();
    let stops = 0;
    await s.play(target, { rate: 0.8, padMs: 150, loop: true }, () => stops++);
    expect(log).toEqual(['play seg {"rate":0.8,"padMs":150,"loop":false}', 'seek 0']);
    emit({ positionMs: 500 });
    emit({ positionMs: 700, segmentId: 'other' });
    expect(stops).toBe(0);
    emit({ positionMs: 900 });
    expect(stops).toBe(1);
    expect(log.at(-1)).toBe('pause');
    expect(handlers.size).toBe(0);
    emit({ positionMs: 950 });
    expect(stops).toBe(1);
  });

  // A tab that showed the source loaded must hear that it lost the player before the load it
  // announces: the load's first positions are not that tab's.
  test('the claim goes out before the load of another source', async () => {
    const hub = claimHub();
    const { s, log, player } = rig({ sourceId: 'elsewhere' }, undefined, hub);
    playerHolder(hub()).onLost(() => log.push('claimed'));
    const load = player.load;
    player.load = async (id: string) => {
      log.push('load asked');
      await load(id);
    };
    await s.play(target, { rate: 1, padMs: 150 }, () => undefined);
    expect(log.slice(0, 3)).toEqual(['claimed', 'load asked', 'load src']);
  });

  test('loads another source first; a stop event without playing ends without a pause', async () => {
    const { s, log, emit } = rig({ sourceId: 'elsewhere' });
    let stops = 0;
    await s.play(target, { rate: 1, padMs: 150 }, () => stops++);
    expect(log[0]).toBe('load src');
    emit({ positionMs: 300, playing: false });
    expect(stops).toBe(1);
    expect(log).not.toContain('pause');
  });

  test('a new play stops the earlier one; stop pauses only while listening', async () => {
    const { s, log } = rig();
    const stopped: string[] = [];
    await s.play(target, { rate: 1, padMs: 150 }, () => stopped.push('first'));
    await s.play({ ...target, fromMs: 100 }, { rate: 1, padMs: 150 }, () => stopped.push('second'));
    expect(stopped).toEqual(['first']);
    s.stop();
    expect(stopped).toEqual(['first', 'second']);
    expect(log.filter((l) => l === 'pause')).toHaveLength(1);
    s.stop();
    expect(log.filter((l) => l === 'pause')).toHaveLength(1);
  });

  test('a refused play is reported once, removes the listener and runs the callback', async () => {
    const { s, handlers, reports } = rig({ sourceId: 'src' }, 'play');
    let stops = 0;
    await s.play(target, { rate: 1, padMs: 150 }, () => stops++);
    expect(stops).toBe(1);
    expect(handlers.size).toBe(0);
    expect(reports).toHaveLength(1);
    expect((reports[0] as Error).message).toBe('audio.decode: x');
  });

  // The player's failure event comes after the play was answered; the stop the player marks with
  // it may reach the page first and end the snippet before it.
  test.each([
    ['while the snippet plays', false],
    ['after the stop it came with ended the snippet', true],
  ])('a failure event %s is reported as the player\'s, once', async (_, stoppedFirst) => {
    const { s, emit, handlers, failures, failEvent, reports } = rig();
    let stops = 0;
    await s.play(target, { rate: 1, padMs: 150 }, () => stops++);
    if (stoppedFirst) emit({ positionMs: 300, playing: false });
    failEvent('audio.output');
    expect(stops).toBe(1);
    expect(handlers.size).toBe(0);
    expect(failures.size).toBe(0);
    expect(reports).toHaveLength(1);
    expect(reports[0]).toBeInstanceOf(TopicFailure);
    expect((reports[0] as TopicFailure).topic).toBe(playerTopic);
    expect((reports[0] as TopicFailure).message).toBe('audio.output: No sound output could be opened.');
    failEvent('audio.output');
    expect(reports).toHaveLength(1);
  });

  // The workspace takes the player while the snippet's play is still on its way: the snippet
  // ends there, and neither seeks nor pauses what now plays for the workspace.
  test('a claim by another holder while the play is answered ends the snippet untouched', async () => {
    const hub = claimHub();
    const { s, log, emit, handlers, player } = rig({ sourceId: 'src' }, undefined, hub);
    let answer: (() => void) | null = null;
    const played = player.playSegment;
    player.playSegment = (id: string, o: unknown) =>
      new Promise((resolve) => { answer = () => resolve(played(id, o)); });
    let stops = 0;
    const playing = s.play(target, { rate: 1, padMs: 150 }, () => stops++);
    await vi.waitFor(() => expect(answer).not.toBeNull());
    playerHolder(hub()).claim('src');
    expect(stops).toBe(1);
    answer!();
    await playing;
    emit({ positionMs: 950 });
    s.stop();
    expect(log).toEqual(['play seg {"rate":1,"padMs":150,"loop":false}']);
    expect(stops).toBe(1);
    expect(handlers.size).toBe(0);
  });

  test('a stopped snippet, or one a newer play replaced, no longer hears failures', async () => {
    const { s, failures, failEvent, reports } = rig();
    await s.play(target, { rate: 1, padMs: 150 }, () => {});
    await s.play(target, { rate: 1, padMs: 150 }, () => {});
    expect(failures.size).toBe(1);
    s.stop();
    failEvent('audio.output');
    expect(reports).toEqual([]);
  });
});
