// Palette ranking per keystroke over the built-in commands and 300 sources, against fuzzysort
// on the same list. Run: cd frontend && npx vitest bench --run --config vitest.bench.config.ts
import { bench, describe } from 'vitest';
import fuzzysort from 'fuzzysort';
import { rankItems } from '../../frontend/src/palette/rank';

const words = ['news', 'evening', 'science', 'daily', 'podcast', 'history', 'talk', 'english', 'world', 'report', 'sport', 'market'];
const channels = ['BBC', 'NPR', 'CNN', 'TED', 'VOA', ''];
let seed = 7;
const rnd = (n: number) => {
  seed = (seed * 1103515245 + 12345) >>> 0;
  return seed % n;
};
const items: { label: string; keywords: string[] }[] = [];
for (const l of ['Open Today', 'Open Library', 'Open Mistakes', 'Open Words', 'Open Statistics', 'Open Tasks', 'Open Settings',
  'Settings: AI', 'Settings: Translation', 'Theme: Forest', 'Theme: Klein', 'Show keyboard shortcuts']) items.push({ label: l, keywords: [] });
for (let i = 0; i < 300; i++) {
  const title = `${words[rnd(words.length)]} ${words[rnd(words.length)]} ${words[rnd(words.length)]} episode ${i}`;
  const ch = channels[rnd(channels.length)];
  items.push({ label: 'Open: ' + title, keywords: ch ? [ch] : [] });
}
const typed = 'evening news';
const keystrokes = [...typed].map((_, i) => typed.slice(0, i + 1));
const prepared = items.map((x) => ({ ...x, p: fuzzysort.prepare(x.label), k: x.keywords.map((k) => fuzzysort.prepare(k)) }));

describe('palette ranking, one pass over the keystrokes of "evening news"', () => {
  bench('rankItems', () => {
    for (const q of keystrokes) rankItems(q, items, (x) => x.label, (x) => x.keywords);
  });
  bench('fuzzysort.go', () => {
    for (const q of keystrokes) fuzzysort.go(q, prepared, { keys: ['label'], all: true });
  });
});
