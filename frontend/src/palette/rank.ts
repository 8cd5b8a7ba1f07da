// Fuzzy ranking of the command palette: the word's characters in order inside the text, word
// starts and runs rewarded, gaps and late starts charged.

const alnum = /[\p{L}\p{N}]/u;

function isAlnum(ch: string | undefined): boolean {
  if (ch === undefined) return false;
  const c = ch.charCodeAt(0);
  // ASCII answers without the Unicode tables; the palette's texts are mostly ASCII.
  if (c < 128) return (c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122);
  return alnum.test(ch);
}

// Whether the word's characters occur in order at all: most items fail here, before the table.
function inOrder(w: string[], s: string[]): boolean {
  let j = 0;
  for (let i = 0; i < s.length && j < w.length; i++) if (s[i] === w[j]) j++;
  return j === w.length;
}

export function fuzzyScore(word: string, text: string): number | undefined {
  if (word.length === 0) return 0;
  const w = [...word];
  const s = [...text];
  if (w.length > s.length || !inOrder(w, s)) return undefined;
  const worth = s.map((_, i) => (i === 0 || !isAlnum(s[i - 1]) ? 4 : 1));
  let prev: number[] = s.map((ch, i) => (ch === w[0] ? worth[i] - 0.02 * i : -Infinity));
  for (let j = 1; j < w.length; j++) {
    const cur = new Array<number>(s.length).fill(-Infinity);
    // Best of prev[k] + 0.1 k over k <= i - 2, carried along; the gap charge is 0.1 (i - k - 1).
    let bestGap = -Infinity;
    for (let i = 0; i < s.length; i++) {
      if (i >= 2 && prev[i - 2] > -Infinity) bestGap = Math.max(bestGap, prev[i - 2] + 0.1 * (i - 2));
      if (s[i] !== w[j]) continue;
      const adjacent = i >= 1 ? prev[i - 1] + 2 : -Infinity;
      const gapped = bestGap - 0.1 * (i - 1);
      const best = Math.max(adjacent, gapped);
      if (best > -Infinity) cur[i] = best + worth[i];
    }
    prev = cur;
  }
  let score = -Infinity;
  for (const v of prev) if (v > score) score = v;
  if (score === -Infinity) return undefined;
  const at = text.indexOf(word);
  if (at >= 0) {
    score += at > 0 && isAlnum(text[at - 1]) ? 2 : 5;
    if (at === 0) score += 2;
  }
  return score;
}

export function matchScore(query: string, label: string, keywords: readonly string[] = []): number | undefined {
  const words = query.toLowerCase().split(/\s+/).filter((x) => x !== '');
  if (words.length === 0) return 0;
  const l = label.toLowerCase();
  const ks = keywords.map((k) => k.toLowerCase());
  let total = 0;
  for (const word of words) {
    let best: number | undefined;
    const consider = (v: number | undefined) => {
      if (v !== undefined && (best === undefined || v > best)) best = v;
    };
    consider(fuzzyScore(word, l));
    for (const k of ks) {
      const v = fuzzyScore(word, k);
      consider(v === undefined ? undefined : v * 0.8);
    }
    if (best === undefined) return undefined;
    total += best;
  }
  return total;
}

export function rankItems<T>(query: string, items: readonly T[], label: (item: T) => string, keywords: (item: T) => readonly string[] = () => []): T[] {
  const scored: { item: T; score: number; index: number }[] = [];
  items.forEach((item, index) => {
    const score = matchScore(query, label(item), keywords(item));
    if (score !== undefined) scored.push({ item, score, index });
  });
  scored.sort((a, b) => b.score - a.score || a.index - b.index);
  return scored.map((x) => x.item);
}
