// A deletion's answer in the user's words. The back end names the file whose drive did not answer
// when it refuses, and a deletion cut short once the import's folders began to go still deleted
// the source: that one says so instead of offering a deletion that already happened.
import { namedFileRefusal, parseError, type Toasts } from '../stores/errors';
import { createStore } from '../stores/store';

// Counts the deletions that changed the library. A list on screen reloads on each: the screen
// that asked may have been left, and another shown, before the answer came.
export const deletionsSettled = createStore(0);

export type Removal = 'done' | 'later' | undefined;

export async function settleDeletion(work: () => Promise<unknown>, toasts: Toasts, attempt: <T>(w: () => Promise<T>) => Promise<T | undefined>): Promise<Removal> {
  let later = false;
  const ok = await attempt(async () => {
    try {
      await work();
    } catch (err) {
      const { code, message } = parseError(err);
      if (code === 'library.delete_unfinished') {
        later = true;
        // Files left on a drive are the user's to bring back: the word stays until read.
        toasts.push('info', message, code, undefined, undefined, true);
        return true;
      }
      const named = namedFileRefusal(err);
      if (named === undefined) throw err;
      toasts.push('error', named, code);
      return undefined;
    }
    return true;
  });
  if (later || ok) deletionsSettled.set(deletionsSettled.get() + 1);
  if (later) return 'later';
  return ok ? 'done' : undefined;
}
