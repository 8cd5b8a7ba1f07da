// Dictionaries through the real program in test mode: the page's bridge chooses files in the
// scripted dialog, imports a StarDict dictionary and an ECDICT-style CSV, enables both and looks
// a word up; then one dictionary's installed file is removed and only its group fails.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { doviraBin, launchDovira, type Launched } from './launcher';

let dovira: Launched;
let profile: string;
let files: string;
let browser: BrowserContext;
let page: Page;

// A StarDict set with one plain-text field per entry ("sametypesequence=m").
function writeStarDict(dir: string, entries: [string, string][]) {
  const idx: Buffer[] = [];
  const dict: Buffer[] = [];
  let offset = 0;
  for (const [word, text] of entries) {
    const data = Buffer.from(text, 'utf8');
    const head = Buffer.alloc(8);
    head.writeUInt32BE(offset, 0);
    head.writeUInt32BE(data.length, 4);
    idx.push(Buffer.concat([Buffer.from(word, 'utf8'), Buffer.from([0]), head]));
    dict.push(data);
    offset += data.length;
  }
  const idxBytes = Buffer.concat(idx);
  writeFileSync(join(dir, 'sample.ifo'), "StarDict's dict ifo file\nversion=3.0.0\nbookname=Sample\n" +
    `wordcount=${entries.length}\nidxfilesize=${idxBytes.length}\nsametypesequence=m\n`);
  writeFileSync(join(dir, 'sample.idx'), idxBytes);
  writeFileSync(join(dir, 'sample.dict'), Buffer.concat(dict));
}

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  files = mkdtempSync(join(tmpdir(), 'dovira-dict-'));
  writeStarDict(files, [['apple', 'A round fruit of a tree.'], ['pear', 'A sweet fruit.']]);
  writeFileSync(join(files, 'words.csv'),
    'word,phonetic,definition,translation,exchange\napple,/ap/,n. a fruit,Apfel,s:apples\n');
  dovira = await launchDovira();
  profile = mkdtempSync(join(tmpdir(), 'dovira-profile-'));
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  page = await browser.newPage();
  page.setDefaultTimeout(120_000);
  await page.goto(dovira.url.href);
});

afterAll(async () => {
  await browser?.close();
  if (dovira) await dovira.stop();
  for (const dir of [profile, files]) if (dir) rmSync(dir, { recursive: true, force: true });
});

type Group = { dictionaryId: string; installId: string; error: { code: string } | null;
  entries: { entryId: string; headword: string; html: unknown; document: { documentType: string; content: string } }[] };

async function lookup(word: string) {
  return page.evaluate(async (query) => {
    const r = await fetch('/bridge/call', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: 'Dictionary.Lookup', args: [{ query, sourceLang: 'en' }] }),
    });
    return (await r.json()) as { result?: { groups: Group[]; truncated: boolean }; error?: string };
  }, word);
}

describe('dictionaries through the bridge', () => {
  test('import, enable and look up; a broken dictionary fails alone', async () => {
    const imported = await page.evaluate(async (sets) => {
      const call = async (name: string, ...args: unknown[]) => {
        const r = await fetch('/bridge/call', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ name, args }),
        });
        const body = (await r.json()) as { result?: unknown; error?: string };
        if (body.error) throw new Error(`${name}: ${body.error}`);
        return body.result;
      };
      const ids: string[] = [];
      for (const paths of sets) {
        await call('TestDialogs.QueueOpen', paths);
        const sel = (await call('Dictionary.SelectFiles')) as { token: string; files: { name: string }[] };
        const job = (await call('Dictionary.BeginImport', { selectionToken: sel.token })) as string;
        for (;;) {
          const st = (await call('Dictionary.ImportStatus', job)) as { state: string; dictionaryId: string; error: unknown };
          if (st.state === 'completed') { ids.push(st.dictionaryId); break; }
          if (st.state === 'failed' || st.state === 'cancelled') throw new Error(JSON.stringify(st));
          await new Promise((ok) => setTimeout(ok, 100));
        }
      }
      for (const id of ids) await call('Dictionary.Enable', id, true);
      return ids;
    }, [[join(files, 'sample.ifo'), join(files, 'sample.idx'), join(files, 'sample.dict')], [join(files, 'words.csv')]]);
    expect(imported).toHaveLength(2);

    const first = await lookup('apple');
    expect(first.error).toBeUndefined();
    const groups = first.result!.groups;
    expect(groups.map((g) => g.dictionaryId).sort()).toEqual([...imported].sort());
    for (const g of groups) {
      expect(g.error).toBeNull();
      expect(g.entries).toHaveLength(1);
      expect(g.entries[0].html).toBeNull();
      expect(g.entries[0].document.documentType).toBe('plain-text');
    }
    const texts = groups.map((g) => g.entries[0].document.content).sort();
    expect(texts).toEqual(['/ap/\nn. a fruit\nApfel\n\nplural: apples', 'A round fruit of a tree.']);

    const second = await lookup('apple');
    expect(second.result!.groups.map((g) => g.entries[0].entryId)).toEqual(groups.map((g) => g.entries[0].entryId));

    // The CSV dictionary's installed index removed: its group reports the failure, the other answers.
    const csv = groups.find((g) => g.dictionaryId === imported[1])!;
    const installed = join(dovira.dataDir, 'data-packages', 'installed', csv.installId);
    expect(readdirSync(installed)).toContain('index');
    rmSync(join(installed, 'index', '1', 'entries.idx'));
    const broken = await lookup('apple');
    expect(broken.error).toBeUndefined();
    for (const g of broken.result!.groups) {
      if (g.dictionaryId === csv.dictionaryId) {
        expect(g.error).toMatchObject({ code: 'dict.io' });
        expect(g.entries).toEqual([]);
      } else {
        expect(g.error).toBeNull();
        expect(g.entries).toHaveLength(1);
      }
    }
  });
});
