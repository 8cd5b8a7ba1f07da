// Differential check of the dictsanitize HTML tokenizer against parse5-sax-parser, run by hand
// (never in CI). Each input goes through both; the token streams are compared after the same
// normalisation (adjacent text merged, doctype quirks flag dropped, and the two things parse5's
// tree-builder stand-in does to the stream applied to ours: see asTreeBuilder).
//
//   npm ci                                   # once, in this folder
//   node differential.mjs HTMLTOKENS FILE...         # a corpus of real pages, e.g.
//     $(find /usr/share/doc -type f -name '*.htm*' ! -name '*.gz' | sort)
//   node differential.mjs HTMLTOKENS --random N      # N random inputs from tokenizer-heavy pieces
//
// HTMLTOKENS is the htmltokens tool of a build with the tests (build/src/dictsanitize/htmltokens).
// parse5-sax-parser stands in for a tree builder where ours does not; the differences that come
// from that alone are listed in the issue note, and `--random` avoids the elements behind them.
import { SAXParser } from 'parse5-sax-parser';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';

function peerTokens(html) {
  return new Promise((resolve, reject) => {
    const out = [];
    let text = null;
    const flush = () => {
      if (text !== null && text !== '') out.push(['text', text]);
      text = null;
    };
    const p = new SAXParser();
    p.on('text', (t) => { text = (text ?? '') + t.text; });
    p.on('startTag', (t) => {
      flush();
      out.push(['start', t.tagName, t.attrs.map((a) => [a.prefix ? `${a.prefix}:${a.name}` : a.name, a.value]), t.selfClosing]);
    });
    p.on('endTag', (t) => { flush(); out.push(['end', t.tagName]); });
    p.on('comment', (t) => { flush(); out.push(['comment', t.text]); });
    p.on('doctype', (t) => { flush(); out.push(['doctype', t.name ?? '', t.publicId ?? null, t.systemId ?? null]); });
    p.on('error', reject);
    p.on('finish', () => { flush(); resolve(out); });
    p.end(html);
  });
}

// What parse5's feedback simulator does as a tree builder would, and ours leaves to nobody: a
// line feed that begins the first text after <pre>, <listing> or <textarea> is dropped (parse5
// waits for that text across other tags), and <image> reads as <img>.
let skipNewLine = false;
function asTreeBuilder(t) {
  if (t[0] === 'start' && ['pre', 'listing', 'textarea'].includes(t[1])) {
    skipNewLine = true;
  } else if (t[0] === 'text' && skipNewLine) {
    skipNewLine = false;
    if (t[1].startsWith('\n')) t[1] = t[1].slice(1);
    return t[1] !== '';
  }
  if (t[0] === 'start' && t[1] === 'image') t[1] = 'img';
  return true;
}

function ourTokens(tool, bytes) {
  const lines = execFileSync(tool, [], { input: bytes, maxBuffer: 1 << 30 }).toString('utf8').split('\n');
  const out = [];
  skipNewLine = false;
  for (const line of lines) {
    if (!line) continue;
    const t = JSON.parse(line);
    if (t[0] === 'doctype') t.length = 4;
    if (!asTreeBuilder(t)) continue;
    if (t[0] === 'text' && out.length && out[out.length - 1][0] === 'text') {
      out[out.length - 1][1] += t[1];
    } else {
      out.push(t);
    }
  }
  return out;
}

function firstDifference(a, b) {
  const n = Math.max(a.length, b.length);
  for (let i = 0; i < n; i++) {
    if (JSON.stringify(a[i]) !== JSON.stringify(b[i])) return i;
  }
  return -1;
}

function show(t) {
  const s = JSON.stringify(t) ?? '(none)';
  return s.length > 160 ? s.slice(0, 160) + '…' : s;
}

async function compare(name, bytes, tool, report) {
  const ours = ourTokens(tool, bytes);
  const peer = await peerTokens(Buffer.from(bytes).toString('utf8'));
  const i = firstDifference(ours, peer);
  if (i < 0) return true;
  report.push(`${name}: token ${i} of ${ours.length}/${peer.length}\n  ours: ${show(ours[i])}\n  peer: ${show(peer[i])}`);
  return false;
}

// Pieces that exercise the tokenizer's states; elements whose handling needs a tree builder
// (pre, textarea, listing, svg, math, image) are left out.
const pieces = [
  '<', '>', '/', '!', '-', '--', '?', '=', '"', "'", '`', ' ', '\n', '\t', '\r', '\r\n', '\0', 'a', 'B', '1', ';',
  '&', '&amp', '&amp;', '&not', '&notin;', '&#', '&#x', '&#65', '&#x41;', '&#x80;', '&#0;', '&#xD800;', '&frac12',
  '<p', '<b>', '</b>', '<a href=', '<div class="x">', '</p>', '<br/>', '<!--', '-->', '--!>', '<!-', '<!DOCTYPE',
  ' html', ' PUBLIC', ' SYSTEM', '<![CDATA[', ']]>', '<?', '</', '<script>', '</script>', '<!--<script>',
  '<style>', '</style>', '<title>', '</title>', '<xmp>', '</xmp>', '<noscript>', '</noscript>', '<plaintext>',
  '<iframe>', '</iframe>', '<noembed>', '</noembed>', '<noframes>', '</noframes>', '</SCRIPT ', 'é', '\u00a0',
];

function randomInput(rand) {
  const n = 1 + Math.floor(rand() * 30);
  let s = '';
  for (let i = 0; i < n; i++) s += pieces[Math.floor(rand() * pieces.length)];
  return s;
}

function mulberry32(seed) {
  return () => {
    seed |= 0;
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

async function main() {
  const [tool, ...args] = process.argv.slice(2);
  if (!tool || args.length === 0) {
    console.error('usage: node differential.mjs HTMLTOKENS (FILE... | --random N)');
    process.exit(2);
  }
  const report = [];
  let same = 0, total = 0;
  if (args[0] === '--random') {
    const rand = mulberry32(20261214);
    const count = Number(args[1] ?? 1000);
    for (let k = 0; k < count; k++) {
      const input = randomInput(rand);
      total++;
      if (await compare(`random ${JSON.stringify(input)}`, Buffer.from(input, 'utf8'), tool, report)) same++;
    }
  } else {
    for (const file of args) {
      total++;
      if (await compare(file, readFileSync(file).subarray(0, 1048576), tool, report)) same++;
    }
  }
  for (const line of report) console.log(line);
  console.log(`${same} of ${total} inputs give the same tokens`);
}

main().catch((e) => { console.error(e); process.exit(1); });
