// Speaking single words with the system's English voice, for the ear test.

export interface VoiceLike {
  lang: string;
  localService: boolean;
  name?: string;
}

export interface SynthLike {
  getVoices(): VoiceLike[];
  speak(u: unknown): void;
  cancel(): void;
  addEventListener(type: 'voiceschanged', fn: () => void): void;
  removeEventListener(type: 'voiceschanged', fn: () => void): void;
}

const langOf = (v: VoiceLike) => v.lang.replace(/_/g, '-').toLowerCase();

export function pickVoice(voices: readonly VoiceLike[]): VoiceLike | undefined {
  const english = voices.filter((v) => langOf(v).startsWith('en'));
  const us = english.filter((v) => langOf(v) === 'en-us');
  return us.find((v) => v.localService) ?? us[0] ?? english.find((v) => v.localService) ?? english[0];
}

// Resolves with the voice when one exists now or appears within the wait; else with undefined.
export function waitForVoice(synth: SynthLike | undefined, waitMs = 1500): Promise<VoiceLike | undefined> {
  if (!synth) return Promise.resolve(undefined);
  const now = pickVoice(synth.getVoices());
  if (now) return Promise.resolve(now);
  return new Promise((resolve) => {
    const changed = () => {
      const v = pickVoice(synth.getVoices());
      if (!v) return;
      finish(v);
    };
    const timer = setTimeout(() => finish(undefined), waitMs);
    function finish(v: VoiceLike | undefined) {
      clearTimeout(timer);
      synth!.removeEventListener('voiceschanged', changed);
      resolve(v);
    }
    synth.addEventListener('voiceschanged', changed);
  });
}

export interface Utterance {
  text: string;
  voice: VoiceLike | null;
  lang: string;
  rate: number;
  onerror: ((e: unknown) => void) | null;
}

// Speaks a word; `failed` runs when the engine reports an error.
export function speakWord(synth: SynthLike, voice: VoiceLike, word: string, failed: () => void, make?: (text: string) => Utterance) {
  synth.cancel();
  const u: Utterance = make ? make(word) : (new SpeechSynthesisUtterance(word) as unknown as Utterance);
  u.voice = voice;
  u.lang = voice.lang;
  u.rate = 0.8;
  u.onerror = () => failed();
  synth.speak(u);
}

export function systemSynth(): SynthLike | undefined {
  const s = (globalThis as { speechSynthesis?: SynthLike }).speechSynthesis;
  return s && typeof s.getVoices === 'function' ? s : undefined;
}
