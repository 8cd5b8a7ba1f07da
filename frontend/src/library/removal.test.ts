import { describe, expect, test } from 'vitest';
import { createReporting, createToasts } from '../stores/errors';
import { settleDeletion } from './removal';

describe('a deletion answered', () => {
  const cases: { name: string; failure?: string; outcome: string | undefined; toast?: { kind: string; text: string } }[] = [
    { name: 'done', outcome: 'done' },
    {
      name: 'cut short once its folders began to go: deleted, and said so',
      failure: 'library.delete_unfinished: Source deleted. Some of its files are on a drive that is not answering.',
      outcome: 'later',
      toast: { kind: 'info', text: 'Source deleted. Some of its files are on a drive that is not answering.' },
    },
    {
      name: 'refused by a drive that does not answer: the file is named',
      failure: 'store.io: The drive holding /media/u/ingest/J/audio.ogg is not answering.',
      outcome: undefined,
      toast: { kind: 'error', text: 'The drive holding /media/u/ingest/J/audio.ogg is not answering.' },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const timers: (() => void)[] = [];
      const toasts = createToasts({ setTimeout: (fn) => timers.push(fn) });
      const { attempt } = createReporting(toasts);
      const outcome = await settleDeletion(() => (c.failure ? Promise.reject(new Error(c.failure)) : Promise.resolve(null)), toasts, attempt);
      expect(outcome).toBe(c.outcome);
      const shown = toasts.get().map((x) => ({ kind: x.kind, text: x.text }));
      expect(shown).toEqual(c.toast ? [c.toast] : []);
      // However long the user takes to look, what the answer said is still there.
      for (const fire of timers) fire();
      expect(toasts.get().map((x) => ({ kind: x.kind, text: x.text }))).toEqual(shown);
    });
  }
});
