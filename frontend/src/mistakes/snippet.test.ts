import { describe, expect, test } from 'vitest';
import type { PlayerPosition } from '../api/types';
import { snippetPlayer } from './snippet';

function rig(state: { sourceId?: string } = { sourceId: 'src' }, fail?: string) {
  const log: string[] = [];
  const handlers = new Set<(p: PlayerPosition) => void>();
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
  const s = snippetPlayer({ player, onPosition: (h) => (handlers.add(h), () => void handlers.delete(h)) });
  const emit = (p: Partial<PlayerPosition>) => {
    for (const h of [...handlers]) h({ positionMs: 0, playing: true, rate: 1, segmentId: 'seg', ...p });
  };
  return { s, log, emit, handlers };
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

  test('a failing play removes the listener, runs the callback and rejects', async () => {
    const { s, handlers } = rig({ sourceId: 'src' }, 'play');
    let stops = 0;
    await expect(s.play(target, { rate: 1, padMs: 150 }, () => stops++)).rejects.toThrow('audio.decode');
    expect(stops).toBe(1);
    expect(handlers.size).toBe(0);
  });
});
