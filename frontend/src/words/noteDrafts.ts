// A word's note as typed, kept in the page's storage until the program has it: a reload, a
// closed tab or a quit finds it there, and a note too long to save waits there until it is
// shortened. Each is kept with the saved note it was typed over; once that note has changed
// (saved from another tab, or this one's save reached the program after all), the typed text
// is older than what is stored and is dropped.
import { isRecord, readJSON, type KeyValue } from '../stores/store';

const prefix = 'dovira.words.note.';
export const noteDraftKey = (id: string) => prefix + id;

export function noteDrafts(storage: KeyValue) {
  const key = noteDraftKey;
  return {
    // The text typed over `stored`, or null when there is none that still applies.
    read(id: string, stored: string): string | null {
      const kept = readJSON(storage, key(id));
      if (isRecord(kept) && typeof kept.text === 'string' && kept.base === stored && kept.text !== stored) return kept.text;
      if (kept !== undefined) storage.removeItem(key(id));
      return null;
    },
    // Keeps `text` unless it is what is saved already.
    write(id: string, text: string, stored: string) {
      if (text === stored) storage.removeItem(key(id));
      else storage.setItem(key(id), JSON.stringify({ text, base: stored }));
    },
    drop(id: string) {
      storage.removeItem(key(id));
    },
  };
}
