// Times the npm subtitle parsers on the benchmark corpus, the same files the C++ benchmark
// reads: `subtitle` (parseSync) for SubRip and `node-webvtt` (parse, meta on) for WebVTT.
//
//   node peers.js MIN_SECONDS srt FILE... -- vtt FILE...
//
// Prints one JSON object: {"srt": {...}, "vtt": {...}} with bytes, cues, passes and the mean
// seconds per pass over all files of that format (files are read into memory first).
'use strict';

const fs = require('fs');
const { parseSync } = require('subtitle');
const webvtt = require('node-webvtt');

function timeFormat(files, parseOne, minSeconds) {
  const texts = files.map((f) => fs.readFileSync(f, 'utf8'));
  const bytes = files.reduce((n, f) => n + fs.statSync(f).size, 0);
  let cues = 0;
  for (const t of texts) cues += parseOne(t); // warm-up pass, also counts the cues
  let passes = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (passes < 3 || elapsed < minSeconds) {
    for (const t of texts) parseOne(t);
    passes++;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  }
  return { bytes, cues, passes, secondsPerPass: elapsed / passes };
}

function main() {
  const args = process.argv.slice(2);
  const minSeconds = Number(args.shift());
  const groups = { srt: [], vtt: [] };
  let current = null;
  for (const a of args) {
    if (a === 'srt' || a === 'vtt') current = a;
    else if (a !== '--') groups[current].push(a);
  }
  const out = {};
  if (groups.srt.length) {
    out.srt = timeFormat(groups.srt, (t) => parseSync(t).filter((n) => n.type === 'cue').length, minSeconds);
  }
  if (groups.vtt.length) {
    out.vtt = timeFormat(groups.vtt, (t) => webvtt.parse(t, { meta: true, strict: true }).cues.length, minSeconds);
  }
  process.stdout.write(JSON.stringify(out) + '\n');
}

main();
