import { describe, expect, test } from 'vitest';
import { createSounds, cueTones, type Cue } from './sounds';

// A window stand-in whose presses can be marked trusted, as only the browser itself can.
function fakeWindow() {
  const listeners = new Map<string, ((e: { isTrusted: boolean }) => void)[]>();
  return {
    addEventListener: (type: string, fn: (e: { isTrusted: boolean }) => void) => listeners.set(type, [...(listeners.get(type) ?? []), fn]),
    removeEventListener: () => undefined,
    press: (type: string, isTrusted: boolean) => (listeners.get(type) ?? []).forEach((fn) => fn({ isTrusted })),
  } as unknown as Window & { __doviraSounds?: { log: { cue: Cue; freq: number; state: string }[]; peak: number }; press(type: string, trusted: boolean): void };
}

describe('sound cues', () => {
  test('tones of the cues', () => {
    expect(cueTones('word', 3)[0].freq).toBeCloseTo(523.25 * 2 ** (7 / 12));
    expect(cueTones('word', 99)[0].freq).toBeCloseTo(523.25 * 4);
    expect(cueTones('fanfare').map((x) => x.offset)).toEqual([0, 0.07, 0.14, 0.21]);
    expect(cueTones('stamp')).toHaveLength(2);
  });

  test('with sound off no output is ever made; the debug record still logs the cue', () => {
    let made = 0;
    const target = fakeWindow();
    const sounds = createSounds({ enabled: () => false, debug: true, target, makeContext: () => (made++, {} as AudioContext) });
    target.press('keydown', true);
    sounds.play('wrong');
    expect(made).toBe(0);
    expect(target.__doviraSounds!.log).toEqual([{ cue: 'wrong', freq: 150, state: 'none' }]);
  });

  test('the output is made at the first trusted press while sound is on, not by an untrusted one', () => {
    let made = 0;
    const target = fakeWindow();
    const fake = {
      state: 'running',
      destination: {},
      createGain: () => ({ connect: () => undefined }),
    } as unknown as AudioContext;
    const sounds = createSounds({ enabled: () => true, debug: false, target, makeContext: () => (made++, fake) });
    target.press('pointerdown', false);
    expect(sounds.hasOutput()).toBe(false);
    target.press('pointerdown', true);
    target.press('keydown', true);
    expect(made).toBe(1);
  });
});
