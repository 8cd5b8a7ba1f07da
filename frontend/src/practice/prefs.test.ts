import { describe, expect, test } from 'vitest';
import { memoryStorage } from '../test/fakeBridge';
import { createPracticePrefs, levelOf, readPrefs } from './prefs';

describe('practice preferences', () => {
  test.each([
    [undefined, { level: undefined, autoReplay: 0, replayGapMs: 1000, manualGrade: false, sound: true }],
    [{ level: 'hard', autoReplay: 5, replayGapMs: 3000, manualGrade: true, sound: false }, { level: 'hard', autoReplay: 5, replayGapMs: 3000, manualGrade: true, sound: false }],
    [{ level: 'expert', autoReplay: 4, replayGapMs: 750, manualGrade: 'yes', sound: 0 }, { level: undefined, autoReplay: 0, replayGapMs: 1000, manualGrade: false, sound: true }],
    [[1, 2], { autoReplay: 0, sound: true }],
  ])('%j reads as %j', (doc, want) => expect(readPrefs(doc)).toMatchObject(want));

  test('the default mode decides an unset level; setting merges into the stored object', () => {
    expect(levelOf(readPrefs({}), 'cloze')).toBe('easy');
    expect(levelOf(readPrefs({}), 'progressive')).toBe('normal');
    const storage = memoryStorage({ 'dovira.practice.v1': '{"sound":false,"other":1}' });
    const prefs = createPracticePrefs(storage);
    prefs.set('level', 'easy');
    expect(JSON.parse(storage.map.get('dovira.practice.v1')!)).toEqual({ sound: false, other: 1, level: 'easy' });
    expect(prefs.store.get()).toMatchObject({ level: 'easy', sound: false });
    expect(createPracticePrefs(memoryStorage({ 'dovira.practice.v1': '{broken' })).store.get().sound).toBe(true);
  });
});
