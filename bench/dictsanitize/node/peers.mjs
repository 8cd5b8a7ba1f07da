// Times the npm peers on the benchmark corpus, the same files the C++ benchmark reads:
// `sanitize-html` with the sanitiser's 32 kept tags, no attributes and the same 16 dropped
// elements removed with their content, and `parse5-sax-parser` as a tokenizer alone.
//
//   node peers.mjs MIN_SECONDS FILE...
//
// Prints one JSON object: {"sanitize": {...}, "tokenize": {...}} with bytes, passes and the
// mean seconds per pass over all files (files are read into memory first).
import { readFileSync } from 'node:fs';
import sanitizeHtml from 'sanitize-html';
import { SAXParser } from 'parse5-sax-parser';

const kept = ['p', 'div', 'span', 'b', 'strong', 'i', 'em', 'u', 's', 'sub', 'sup', 'br', 'hr', 'ul', 'ol', 'li',
  'dl', 'dt', 'dd', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'blockquote', 'pre', 'code', 'h1', 'h2', 'h3', 'h4'];
const dropped = ['script', 'style', 'iframe', 'object', 'embed', 'form', 'svg', 'math', 'template', 'noscript',
  'audio', 'video', 'textarea', 'title', 'xmp', 'plaintext'];
const options = { allowedTags: kept, allowedAttributes: {}, nonTextTags: dropped, disallowedTagsMode: 'discard' };

function tokenize(text) {
  return new Promise((resolve) => {
    let n = 0;
    const p = new SAXParser();
    for (const ev of ['text', 'startTag', 'endTag', 'comment', 'doctype']) p.on(ev, () => { n++; });
    p.on('finish', () => resolve(n));
    p.end(text);
  });
}

async function time(texts, bytes, one, minSeconds) {
  for (const t of texts) await one(t);  // warm-up pass
  let passes = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (passes < 3 || elapsed < minSeconds) {
    for (const t of texts) await one(t);
    passes++;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  }
  return { bytes, passes, secondsPerPass: elapsed / passes };
}

const [minSeconds, ...files] = process.argv.slice(2);
const texts = files.map((f) => readFileSync(f, 'utf8'));
const bytes = files.reduce((n, f) => n + readFileSync(f).length, 0);
const out = {
  sanitize: await time(texts, bytes, (t) => sanitizeHtml(t, options), Number(minSeconds)),
  tokenize: await time(texts, bytes, tokenize, Number(minSeconds)),
};
process.stdout.write(JSON.stringify(out) + '\n');
