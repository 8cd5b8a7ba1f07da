import { describe, expect, test } from 'vitest';
import { memoryStorage } from '../test/fakeBridge';
import { createPracticePrefs, levelOf, practicePrefsKey, readPracticePrefs } from './practicePrefs';

describe('practice preferences', () => {
  test.each([
    [undefined, { autoReplay: 0, replayGapMs: 1000, manualGrade: false, sound: true }],
    ['text', { autoReplay: 0, replayGapMs: 1000, manualGrade: false, sound: true }],
    [{ level: 'hard', autoReplay: 5, replayGapMs: 3000, manualGrade: true, sound: false },
      { level: 'hard', autoReplay: 5, replayGapMs: 3000, manualGrade: true, sound: false }],
    [{ level: 'expert', autoReplay: 4, replayGapMs: 1500, manualGrade: 'yes', sound: 0 },
      { autoReplay: 0, replayGapMs: 1000, manualGrade: false, sound: true }],
  ])('%j', (doc, want) => {
    expect(readPracticePrefs(doc)).toEqual(want);
  });

  test('the level falls back to the settings\u2019 default mode', () => {
    const p = readPracticePrefs({});
    expect(levelOf(p, 'cloze')).toBe('easy');
    expect(levelOf(p, 'full')).toBe('normal');
    expect(levelOf({ ...p, level: 'hard' }, 'cloze')).toBe('hard');
  });

  test('a change merges into the stored object and keeps unknown fields', () => {
    const storage = memoryStorage({ [practicePrefsKey]: '{"future":1,"autoReplay":2}' });
    const prefs = createPracticePrefs(storage);
    expect(prefs.get().autoReplay).toBe(2);
    prefs.change({ replayGapMs: 500 });
    expect(JSON.parse(storage.map.get(practicePrefsKey)!)).toEqual({ future: 1, autoReplay: 2, replayGapMs: 500 });
    expect(prefs.get().replayGapMs).toBe(500);
  });
});
