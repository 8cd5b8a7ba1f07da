// The peer of the word-meaning cache benchmark: lru-cache at the same byte budget, each entry
// sized as the engine sizes it (key + meaning + usage + 512), fed the same key sequence that
// wordmeaning_bench wrote. A request is a get, and on a miss a set of a value of the same sizes.
//
//   node peer.mjs KEYS_FILE [PASSES]   (one JSON line per pass, a fresh cache each time, then
//                                      one line for hits only: 1,024 cached keys round robin)
import { readFileSync } from 'node:fs';
import { LRUCache } from 'lru-cache';

const BUDGET = 52_428_800;
const OVERHEAD = 512;

const [file, passesArg] = process.argv.slice(2);
if (!file) {
  console.error('usage: node peer.mjs KEYS_FILE [PASSES]');
  process.exit(2);
}
const seq = readFileSync(file, 'utf8')
  .split('\n')
  .filter((l) => l.length > 0)
  .map((l) => {
    const [key, m, u] = l.split('\t');
    return { key, m: Number(m), u: Number(u) };
  });

const passes = Number(passesArg ?? 3);
for (let p = 0; p < passes; p++) {
  const cache = new LRUCache({
    maxSize: BUDGET,
    sizeCalculation: (v, k) => k.length + v.meaning.length + v.usage.length + OVERHEAD,
  });
  let hits = 0;
  let misses = 0;
  const t0 = process.hrtime.bigint();
  for (const { key, m, u } of seq) {
    const v = cache.get(key);
    if (v !== undefined) {
      hits++;
    } else {
      misses++;
      cache.set(key, { meaning: 'm'.repeat(m), usage: 'u'.repeat(u) });
    }
  }
  const ns = Number(process.hrtime.bigint() - t0);
  console.log(
    JSON.stringify({
      pass: p + 1,
      requests: seq.length,
      hits,
      misses,
      entries: cache.size,
      bytes: cache.calculatedSize,
      ms: ns / 1e6,
      ns_per_request: ns / seq.length,
    }),
  );
}

// Hits only, as wordmeaning_bench's BM_MeaningHit: 1,024 keys cached, then read round robin.
{
  const cache = new LRUCache({
    maxSize: BUDGET,
    sizeCalculation: (v, k) => k.length + v.meaning.length + v.usage.length + OVERHEAD,
  });
  const hot = [...new Set(seq.map((s) => s.key))].slice(0, 1024);
  for (const key of hot) cache.set(key, { meaning: 'm'.repeat(500), usage: 'u'.repeat(200) });
  const rounds = 2_000_000;
  let found = 0;
  for (let i = 0; i < rounds; i++) if (cache.get(hot[i % hot.length]) !== undefined) found++;
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < rounds; i++) if (cache.get(hot[i % hot.length]) !== undefined) found++;
  const ns = Number(process.hrtime.bigint() - t0);
  if (found !== 2 * rounds) throw new Error('a cached key went missing');
  console.log(JSON.stringify({ hits_only: rounds, ns_per_hit: ns / rounds }));
}
