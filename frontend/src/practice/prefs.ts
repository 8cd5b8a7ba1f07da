// The practice preferences in page storage: every field checked against its list when read.
import { createStore, isRecord, readJSON, type KeyValue } from '../stores/store';

export const practiceKey = 'dovira.practice.v1';

export type Level = 'easy' | 'normal' | 'hard';

export interface PracticePrefs {
  level?: Level;
  autoReplay: 0 | 1 | 2 | 3 | 5;
  replayGapMs: 500 | 1000 | 2000 | 3000;
  manualGrade: boolean;
  sound: boolean;
}

const levels: Level[] = ['easy', 'normal', 'hard'];
export const autoReplayChoices = [0, 1, 2, 3, 5] as const;
export const replayGapChoices = [500, 1000, 2000, 3000] as const;
const autoReplays = autoReplayChoices;
const gaps = replayGapChoices;

export function readPrefs(doc: unknown): PracticePrefs {
  const d = isRecord(doc) ? doc : {};
  return {
    level: levels.includes(d.level as Level) ? (d.level as Level) : undefined,
    autoReplay: autoReplays.includes(d.autoReplay as never) ? (d.autoReplay as PracticePrefs['autoReplay']) : 0,
    replayGapMs: gaps.includes(d.replayGapMs as never) ? (d.replayGapMs as PracticePrefs['replayGapMs']) : 1000,
    manualGrade: d.manualGrade === true,
    sound: d.sound !== false,
  };
}

// Without a stored level the settings' default mode decides.
export const levelOf = (prefs: PracticePrefs, defaultMode: unknown): Level => prefs.level ?? (defaultMode === 'cloze' ? 'easy' : 'normal');

export const answerMode = (level: Level) => (level === 'easy' ? 'cloze' : 'full');

export function createPracticePrefs(storage: KeyValue) {
  const store = createStore(readPrefs(readJSON(storage, practiceKey)));
  return {
    store,
    // Merges the field into the stored object and writes the whole object back.
    set<K extends keyof PracticePrefs>(key: K, value: PracticePrefs[K]) {
      const stored = readJSON(storage, practiceKey);
      const doc = { ...(isRecord(stored) ? stored : {}), [key]: value };
      storage.setItem(practiceKey, JSON.stringify(doc));
      store.set(readPrefs(doc));
    },
  };
}
