// The practice preferences kept on this device: level, automatic replays, their gap, manual
// grading and sounds. Anything unreadable or out of its list reads as the default.
import { createStore, isRecord, readJSON, type KeyValue } from './store';

export const practicePrefsKey = 'dovira.practice.v1';

export type Level = 'easy' | 'normal' | 'hard';
export const autoReplayChoices = [0, 1, 2, 3, 5] as const;
export const replayGapChoices = [500, 1000, 2000, 3000] as const;

export interface PracticePrefs {
  level?: Level;
  autoReplay: number;
  replayGapMs: number;
  manualGrade: boolean;
  sound: boolean;
}

export function readPracticePrefs(doc: unknown): PracticePrefs {
  const o = isRecord(doc) ? doc : {};
  const level = o.level === 'easy' || o.level === 'normal' || o.level === 'hard' ? o.level : undefined;
  return {
    ...(level ? { level } : {}),
    autoReplay: (autoReplayChoices as readonly unknown[]).includes(o.autoReplay) ? (o.autoReplay as number) : 0,
    replayGapMs: (replayGapChoices as readonly unknown[]).includes(o.replayGapMs) ? (o.replayGapMs as number) : 1000,
    manualGrade: o.manualGrade === true,
    sound: o.sound !== false,
  };
}

// The level a practice opens with: the stored one, else the settings' default mode.
export function levelOf(prefs: PracticePrefs, defaultMode: unknown): Level {
  return prefs.level ?? (defaultMode === 'cloze' ? 'easy' : 'normal');
}

export function answerMode(level: Level): 'cloze' | 'full' {
  return level === 'easy' ? 'cloze' : 'full';
}

export function createPracticePrefs(storage: KeyValue) {
  const store = createStore<PracticePrefs>(readPracticePrefs(readJSON(storage, practicePrefsKey)));
  return {
    ...store,
    // Merges the change into what is stored, so fields this page does not know survive.
    change(patch: Partial<PracticePrefs>) {
      const stored = readJSON(storage, practicePrefsKey);
      const next = { ...(isRecord(stored) ? stored : {}), ...patch };
      try {
        storage.setItem(practicePrefsKey, JSON.stringify(next));
      } catch {
        // The choice still holds for this page's life.
      }
      store.set(readPracticePrefs(next));
    },
  };
}

export type PracticePrefsStore = ReturnType<typeof createPracticePrefs>;
