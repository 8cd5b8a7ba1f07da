import { describe, expect, test } from 'vitest';
import { createCommands } from './commands';
import { fuzzyScore, matchScore, rankItems } from './rank';

const labels = [
  'Start today\'s session', 'Open Today', 'Open Library', 'Open Mistakes', 'Open Words', 'Open Statistics', 'Open Tasks',
  'Open Settings', 'Practise mistakes', 'Change theme', 'Switch to Dark', 'Match system appearance',
  'Theme: Klein', 'Theme: Forest', 'Theme: Riso', 'Theme: Phosphor', 'Theme: Aurora', 'Theme: Bauhaus',
  'Settings: Appearance', 'Settings: Practice', 'Settings: Keyboard', 'Settings: Download tools',
  'Settings: Speech recognition', 'Settings: AI', 'Settings: Translation', 'Settings: Dictionaries',
  'Show keyboard shortcuts', 'Switch between thumbnails and tapes',
];

describe('ranking', () => {
  test('sett ai puts Settings: AI first by a wide margin', () => {
    expect(matchScore('sett ai', 'Settings: AI')).toBeCloseTo(31.8, 6);
    const ranked = rankItems('sett ai', labels, (l) => l);
    expect(ranked[0]).toBe('Settings: AI');
    expect(matchScore('sett ai', 'Settings: Translation')).toBeLessThan(22);
  });

  test('op lib leaves only Open Library; ot ties Today and Tasks in registration order', () => {
    expect(rankItems('op lib', labels, (l) => l)).toEqual(['Open Library']);
    const ot = rankItems('ot', labels, (l) => l);
    expect(ot.slice(0, 2)).toEqual(['Open Today', 'Open Tasks']);
    expect(matchScore('ot', 'Open Today')).toBeCloseTo(7.6, 6);
    expect(matchScore('ot', 'Open Tasks')).toBeCloseTo(7.6, 6);
  });

  test('blanks keep every item in order; keywords count 0.8; a missing word drops the item', () => {
    expect(rankItems('   ', labels, (l) => l)).toEqual(labels);
    expect(rankItems('forest', labels, (l) => l)[0]).toBe('Theme: Forest');
    const byNote = matchScore('mono', 'Theme: Phosphor', ['Amber terminal, all mono']);
    expect(byNote).toBeCloseTo(0.8 * fuzzyScore('mono', 'amber terminal, all mono')!, 9);
    expect(matchScore('bbc', 'Open: Evening News', ['BBC'])).toBeGreaterThan(0);
    expect(matchScore('xyz', 'Open Today')).toBeUndefined();
    expect(fuzzyScore('toolong', 'short')).toBeUndefined();
    expect(fuzzyScore('', 'x')).toBe(0);
  });
});

describe('registry', () => {
  test('duplicates throw before anything is added; unregister leaves a replacement alone', () => {
    const c = createCommands();
    const a = { id: 'a', label: () => 'A', run: () => {} };
    const off = c.register([a]);
    expect(() => c.register([{ id: 'b', label: () => 'B', run: () => {} }, { ...a }])).toThrow('duplicate command a');
    expect(c.list().map((x) => x.id)).toEqual(['a']);
    off();
    const again = { ...a };
    c.register([again]);
    off();
    expect(c.list()).toEqual([again]);
    expect(c.run('zz')).toBe(false);
  });
});
