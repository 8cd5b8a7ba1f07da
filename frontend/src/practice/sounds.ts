// Short synthesised cues that answer the user's actions. Silent unless the sound preference is
// on and an output exists; the output is made at the first trusted key or pointer press.
export type Cue = 'word' | 'wrong' | 'hint' | 'stamp' | 'fanfare';

export interface Tone {
  freq: number;
  duration: number;
  wave: OscillatorType;
  gain: number;
  offset: number;
}

const scale = [0, 2, 4, 7, 9, 12, 14, 16, 19, 21, 24];
const c5 = 523.25;

export function cueTones(cue: Cue, index = 0): Tone[] {
  switch (cue) {
    case 'word': {
      const p = scale[Math.min(scale.length - 1, Math.max(0, Math.floor(index)))];
      return [{ freq: c5 * 2 ** (p / 12), duration: 0.14, wave: 'triangle', gain: 0.07, offset: 0 }];
    }
    case 'wrong':
      return [{ freq: 150, duration: 0.12, wave: 'square', gain: 0.03, offset: 0 }];
    case 'hint':
      return [{ freq: 330, duration: 0.16, wave: 'sine', gain: 0.06, offset: 0 }];
    case 'stamp':
      return [
        { freq: 110, duration: 0.18, wave: 'sine', gain: 0.22, offset: 0 },
        { freq: 70, duration: 0.25, wave: 'sine', gain: 0.18, offset: 0.01 },
      ];
    case 'fanfare':
      return [0, 4, 7, 12].map((s, i) => ({ freq: c5 * 2 ** (s / 12), duration: 0.2, wave: 'triangle' as const, gain: 0.06, offset: [0, 0.07, 0.14, 0.21][i] }));
  }
}

interface DebugRecord {
  log: { cue: Cue; freq: number; state: string }[];
  peak: number;
}

export interface SoundOptions {
  enabled: () => boolean;
  debug: boolean;
  makeContext?: () => AudioContext;
  target?: Window & { __doviraSounds?: DebugRecord };
}

export function createSounds(opts: SoundOptions) {
  const target = opts.target ?? (globalThis as unknown as Window & { __doviraSounds?: DebugRecord });
  const make = opts.makeContext ?? (() => new AudioContext());
  let ctx: AudioContext | null = null;
  let master: GainNode | null = null;
  let analyser: AnalyserNode | null = null;
  const record: DebugRecord | null = opts.debug ? { log: [], peak: 0 } : null;
  if (record) target.__doviraSounds = record;

  function ensureOutput() {
    if (!opts.enabled()) return;
    if (!ctx) {
      try {
        ctx = make();
      } catch {
        return;
      }
      master = ctx.createGain();
      master.connect(ctx.destination);
      if (record) {
        analyser = ctx.createAnalyser();
        master.connect(analyser);
      }
    }
    if (ctx.state === 'suspended') void ctx.resume().catch(() => undefined);
  }

  const onPress = (e: Event) => {
    if (e.isTrusted) ensureOutput();
  };
  target.addEventListener('keydown', onPress, true);
  target.addEventListener('pointerdown', onPress, true);

  function peakLater(delayMs: number) {
    if (!record || !analyser) return;
    const a = analyser;
    setTimeout(() => {
      const data = new Float32Array(a.fftSize);
      a.getFloatTimeDomainData(data);
      for (const v of data) record.peak = Math.max(record.peak, Math.abs(v));
    }, delayMs);
  }

  return {
    play(cue: Cue, index = 0) {
      const tones = cueTones(cue, index);
      if (record) for (const tone of tones) record.log.push({ cue, freq: Math.round(tone.freq * 100) / 100, state: ctx?.state ?? 'none' });
      if (!opts.enabled() || !ctx || !master || ctx.state !== 'running') return;
      for (const tone of tones) {
        const start = ctx.currentTime + tone.offset;
        const osc = ctx.createOscillator();
        const gain = ctx.createGain();
        osc.type = tone.wave;
        osc.frequency.value = tone.freq;
        gain.gain.setValueAtTime(0, start);
        gain.gain.linearRampToValueAtTime(tone.gain / 2, start + 0.01);
        gain.gain.exponentialRampToValueAtTime(0.0001, start + tone.duration);
        osc.connect(gain);
        gain.connect(master);
        osc.start(start);
        osc.stop(start + tone.duration + 0.02);
        peakLater(tone.offset * 1000 + 30);
      }
    },
    hasOutput: () => ctx !== null,
    dispose() {
      target.removeEventListener('keydown', onPress, true);
      target.removeEventListener('pointerdown', onPress, true);
    },
  };
}
