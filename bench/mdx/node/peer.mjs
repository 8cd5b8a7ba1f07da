// js-mdict as the peer MDX reader of tools/mdx_crosscheck.py and bench/mdx's lookup benchmark
// (run by hand, never in CI). Install once with `npm ci` in this folder.
//
//   node peer.mjs dump FILE            -> JSON: the keyword list in file order, each with its
//                                         record as stored (links not followed)
//   node peer.mjs lookup FILE < WORDS  -> per word (a JSON array on stdin) one JSON line
//                                         {"word", "records": [text...]} from lookupAll
//   node peer.mjs bench FILE WORDS ROUNDS -> JSON {"openMs", "lookups", "nsPerLookup"}: ROUNDS
//                                         passes of lookup() over the words (a JSON array file),
//                                         timed inside this one process (start-up excluded)
import { MDX } from 'js-mdict';
import { readFileSync } from 'node:fs';

// js-mdict hands back a record up to the next record's start, so the zero unit is still there.
const stripZero = (t) => (t !== null && t.endsWith('\0') ? t.slice(0, -1) : t);

const [mode, file, ...rest] = process.argv.slice(2);
if (mode === 'dump') {
  const mdx = new MDX(file, { resort: false });
  const out = mdx.keywordList.map((item) => ({
    key: item.keyText,
    offset: item.recordStartOffset,
    record: stripZero(mdx.fetch(item).definition),
  }));
  process.stdout.write(JSON.stringify(out) + '\n');
} else if (mode === 'lookup') {
  const mdx = new MDX(file);
  const words = JSON.parse(readFileSync(0, 'utf8'));
  const lines = words.map((word) =>
    JSON.stringify({ word, records: mdx.lookupAll(word).map((r) => stripZero(r.definition)) }));
  process.stdout.write(lines.join('\n') + '\n');
} else if (mode === 'bench') {
  const words = JSON.parse(readFileSync(rest[0], 'utf8'));
  const rounds = Number(rest[1] ?? 5);
  const t0 = process.hrtime.bigint();
  const mdx = new MDX(file);
  const openNs = process.hrtime.bigint() - t0;
  let found = 0;
  for (const w of words) if (mdx.lookup(w).definition !== null) found++;  // warm-up
  const t1 = process.hrtime.bigint();
  for (let r = 0; r < rounds; r++) {
    for (const w of words) if (mdx.lookup(w).definition === null) found--;
  }
  const ns = Number(process.hrtime.bigint() - t1);
  process.stdout.write(JSON.stringify({
    openMs: Number(openNs) / 1e6, lookups: words.length * rounds, found, nsPerLookup: ns / (words.length * rounds),
  }) + '\n');
} else {
  process.stderr.write('usage: node peer.mjs dump|lookup|bench FILE ...\n');
  process.exit(2);
}
