import { expect, test } from 'vitest';
import { IntlMessageFormat } from 'intl-messageformat';
import catalog from '../../../src/locales/en.json';
import { t } from './i18n';

test('every message of the shared catalog compiles for the page', () => {
  for (const [key, value] of Object.entries(catalog)) {
    if (key.startsWith('@')) continue;
    expect(() => new IntlMessageFormat(value as string, 'en'), key).not.toThrow();
  }
});

test('plural and nested arguments, and a lone apostrophe, read as written', () => {
  expect(t('railTasks', { running: 2, failed: 0 })).toBe('Tasks, 2 running');
  expect(t('railTasks', { running: 0, failed: 1 })).toBe('Tasks, nothing running, 1 failed');
  expect(t('libTotalHours', { hours: 1.3, text: '1.3' })).toBe('1.3 hours');
  expect(t('actionTodayStart')).toBe("Start today's session");
});

// Texts about a number of things read right for one of them too.
test.each([
  ['wallPractiseThese', 1, 'Practise this sentence →'],
  ['wallPractiseThese', 2, 'Practise these 2 sentences →'],
  ['wallPractiseAll', 1, 'Practise this sentence →'],
  ['wallPractiseAll', 5, 'Practise all 5 sentences →'],
  ['donePractiseMore', 1, 'Practise it now'],
  ['donePractiseMore', 3, 'Practise them now'],
  ['drillDone', 0, 'Drill finished: no answer was checked, so nothing was practised'],
  ['drillDone', 1, 'Practised 1 sentence'],
] as const)('%s with %d reads %j', (key, count, text) => {
  expect(t(key, { count })).toBe(text);
});
