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
