// A new user's first dictionary on the real program: a kept word has no meanings yet; a StarDict
// dictionary chosen in Settings by its .ifo file alone (scripted dialog) and imported is in use at
// once, under the book name of its description, and the Words screen shows its entry without
// another step. An import left running for another screen ends in use too, and its ECDICT entry
// reads with its line breaks and word forms; a chosen file that cannot be installed, or that moved
// before Import, says why, and that error goes once a dictionary installs; a StarDict file beside
// a chosen .ifo that is missing or a link is named.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { existsSync, linkSync, mkdirSync, mkdtempSync, renameSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, goTo, launchDovira, openBrowser, type Launched } from './launcher';
import { importAndAnswer, makeMedia } from './seed';

const shots = join(buildDir, 'screenshots', 'dictionary-install');
let dovira: Launched;
let profile: string;
let files: string;
let browser: BrowserContext;
let page: Page;

// A StarDict set with one plain-text field per entry ("sametypesequence=m").
function writeStarDict(dir: string, bookname: string, entries: [string, string][]): string[] {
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
  const paths = ['sea.ifo', 'sea.idx', 'sea.dict'].map((name) => join(dir, name));
  writeFileSync(paths[0], `StarDict's dict ifo file\nversion=3.0.0\nbookname=${bookname}\n` +
    `wordcount=${entries.length}\nidxfilesize=${idxBytes.length}\nsametypesequence=m\n`);
  writeFileSync(paths[1], idxBytes);
  writeFileSync(paths[2], Buffer.concat(dict));
  return paths;
}

// The screen as it stands, at desktop size and at 480x360, then in a dark theme; `show` brings
// it back after the reload that changes the theme.
async function shotsOf(name: string, show: () => Promise<void>, focus?: string) {
  // Toasts and panels rise into place; the picture waits for them to stand still, with the part
  // it is about in view.
  const still = async () => {
    if (focus) await page.locator(focus).first().scrollIntoViewIfNeeded();
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().iterations === Infinity));
  };
  await still();
  await page.screenshot({ path: join(shots, `${name}-1280x800.png`) });
  await page.setViewportSize({ width: 480, height: 360 });
  await still();
  await page.screenshot({ path: join(shots, `${name}-480x360.png`) });
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.evaluate(() => localStorage.setItem('dovira.theme.v2', JSON.stringify({ palette: 'klein', mode: 'dark' })));
  await page.reload();
  await page.locator('.rail').waitFor();
  await show();
  await still();
  await page.screenshot({ path: join(shots, `${name}-dark-1280x800.png`) });
  await page.evaluate(() => localStorage.removeItem('dovira.theme.v2'));
  await page.reload();
  await page.locator('.rail').waitFor();
}

async function call(name: string, ...args: unknown[]): Promise<unknown> {
  return page.evaluate(async ({ name, args }) => {
    const r = await fetch('/bridge/call', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name, args }) });
    const out = (await r.json()) as { result?: unknown; error?: string };
    if (out.error) throw new Error(`${name}: ${out.error}`);
    return out.result;
  }, { name, args });
}

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  files = mkdtempSync(join(tmpdir(), 'dovira-dict-install-'));
  dovira = await launchDovira();
  ({ browser, profile } = await openBrowser());
  page = await browser.newPage();
  page.setDefaultTimeout(120_000);
  await page.goto(dovira.url.href);
  await page.locator('.rail').waitFor();

  // One checked sentence with "harbour" kept from it.
  const { segments } = await importAndAnswer(page, makeMedia(files, ['The ships left the harbour.']), ['The ships left the harbour.']);
  const ctx = (await call('Vocabulary.Context', segments[0].id, { tokenStart: 0, tokenLimit: 200 })) as {
    segmentTextHash: string; segmentTextHashVersion: number; tokenizationVersion: number; lookupNormalizationVersion: number;
    tokens: { text: string; groupStart: number; groupEnd: number }[];
  };
  const word = ctx.tokens.find((t) => t.text.toLowerCase() === 'harbour')!;
  await call('Vocabulary.Add', {
    segmentId: segments[0].id, segmentTextHash: ctx.segmentTextHash, segmentTextHashVersion: ctx.segmentTextHashVersion,
    tokenizationVersion: ctx.tokenizationVersion, lookupNormalizationVersion: ctx.lookupNormalizationVersion,
    tokenStart: word.groupStart, tokenEnd: word.groupEnd,
  });
});

afterAll(async () => {
  await browser?.close();
  if (dovira) await dovira.stop();
  for (const dir of [profile, files]) if (dir) rmSync(dir, { recursive: true, force: true });
});

describe('the first dictionary', () => {
  test('installed from Settings, it is in use at once under its own name and Words shows the meaning', async () => {
    const detail = page.getByRole('article', { name: 'harbour' });
    await goTo(page, '/words');
    await page.locator('.words-row', { hasText: 'harbour' }).click();
    await detail.getByText('Add a dictionary in Settings to see meanings').waitFor();

    const set = writeStarDict(files, 'Sea Words', [['harbour', 'A sheltered place where ships stay.'], ['ship', 'A large boat.']]);
    await goTo(page, '/settings?section=dictionaries');
    await page.getByText('No dictionaries yet').waitFor();
    // The .ifo alone brings its .idx and .dict from its folder.
    await call('TestDialogs.QueueOpen', [set[0]]);
    await page.getByRole('button', { name: 'Add dictionary…' }).click();
    await page.getByText('Chosen files').waitFor();
    expect(await page.locator('.dict-selection li').allTextContents()).toEqual([
      expect.stringMatching(/^sea\.ifo · /), expect.stringMatching(/^sea\.idx · /), expect.stringMatching(/^sea\.dict · /),
    ]);
    await page.getByRole('button', { name: 'Import', exact: true }).click();
    const status = page.locator('.dict-job');
    await status.getByText('“Sea Words” is installed and in use: its meanings show now.').waitFor({ timeout: 120_000 });
    expect(await status.textContent()).not.toMatch(/Importing|cleaning|Done/);
    const use = page.getByRole('checkbox', { name: 'Use Sea Words' });
    await expect.poll(() => use.isChecked()).toBe(true);
    expect(await page.locator('.dict-row .dict-title').allTextContents()).toEqual(['Sea Words']);
    await page.screenshot({ path: join(shots, 'installed.png'), fullPage: true });

    // The same files again change nothing, and the section says so.
    await call('TestDialogs.QueueOpen', [set[0]]);
    await page.getByRole('button', { name: 'Add dictionary…' }).click();
    await page.getByRole('button', { name: 'Import', exact: true }).click();
    await status.getByText('“Sea Words” was already installed with the same content; nothing changed.').waitFor();
    expect(await page.locator('.dict-row .dict-title').allTextContents()).toEqual(['Sea Words']);

    await goTo(page, '/words');
    await page.locator('.words-row', { hasText: 'harbour' }).click();
    const group = detail.getByRole('region', { name: 'Sea Words' });
    await expect.poll(() => group.locator('.dict-text').textContent()).toBe('A sheltered place where ships stay.');
    expect(await detail.getByText('Add a dictionary in Settings to see meanings').count()).toBe(0);
    await page.screenshot({ path: join(shots, 'words.png'), fullPage: true });
  });

  test('an import left for Today ends in use, and Words shows its meaning', async () => {
    // Large enough that the import outlasts the walk to Today.
    // ECDICT writes line breaks inside a field as \n and word forms as "s:harbours/...".
    const rows = ['word,phonetic,definition,translation,exchange',
      'harbour,ha:b@,n. a port for ships\\nv. to give shelter,"n. 港口\\nvt. 庇护",s:harbours/p:harboured/i:harbouring'];
    for (let i = 0; i < 400_000; i++) rows.push(`filler${i},f,n. a filler word number ${i} for a long import,tianchong,`);
    const csv = join(files, 'Harbour Words.csv');
    writeFileSync(csv, rows.join('\n') + '\n');
    await goTo(page, '/settings?section=dictionaries');
    await call('TestDialogs.QueueOpen', [csv]);
    await page.getByRole('button', { name: 'Add dictionary…' }).click();
    await page.getByText('Chosen files').waitFor();
    await page.getByRole('button', { name: 'Import', exact: true }).click();
    await page.locator('.dict-job').getByText(/^Importing: /).waitFor();
    await goTo(page, '/today');
    await page.locator('.today').first().waitFor();
    // Back in Settings, the import is followed again: still running, with its Cancel and Add
    // waiting.
    await goTo(page, '/settings?section=dictionaries');
    const job = page.locator('.dict-job');
    await job.getByText(/^Importing: |is installed and in use/).waitFor();
    // An import that ended before the page came back leaves nothing to follow: that run proves
    // nothing, and the file has to be made larger.
    expect(await job.getByText(/^Importing: /).count(), 'the import ended before Settings was opened again').toBe(1);
    expect(await job.getByRole('button', { name: 'Cancel' }).count()).toBe(1);
    expect(await page.getByRole('button', { name: 'Add dictionary…' }).isDisabled()).toBe(true);
    await goTo(page, '/today');
    type Listed = { enabled: boolean; active?: { title: string } | null };
    const harbour = async () => ((await call('Dictionary.List')) as Listed[]).find((d) => d.active?.title === 'Harbour Words');
    await expect.poll(async () => (await harbour()) !== undefined, { timeout: 300_000 }).toBe(true);
    expect((await harbour())!.enabled).toBe(true);

    await goTo(page, '/words');
    await page.locator('.words-row', { hasText: 'harbour' }).click();
    const group = page.getByRole('article', { name: 'harbour' }).getByRole('region', { name: 'Harbour Words' });
    await expect.poll(() => group.locator('.dict-text').textContent()).toContain('n. a port for ships');
    expect(await group.locator('.dict-text').textContent()).toBe(
      'ha:b@\nn. a port for ships\nv. to give shelter\nn. 港口\nvt. 庇护\n\nplural: harbours; past tense: harboured; -ing form: harbouring');
    await shotsOf('ecdict-entry', async () => {
      await goTo(page, '/words');
      await page.locator('.words-row', { hasText: 'harbour' }).click();
      await group.locator('.dict-text').waitFor();
    }, '.dict-group[aria-label="Harbour Words"]');
  });

  test('a chosen file that cannot be installed says why; the error goes once a dictionary installs', async () => {
    await goTo(page, '/settings?section=dictionaries');
    const toasts = () => page.locator('.toast').allTextContents();
    await call('TestDialogs.QueueOpen', [join(files, 'gone.csv')]);
    await page.getByRole('button', { name: 'Add dictionary…' }).click();
    await expect.poll(toasts).toContainEqual(expect.stringContaining('The chosen file was not found. It may have been moved or deleted; choose it again.'));
    const linked = join(files, 'linked.csv');
    writeFileSync(linked, 'word,phonetic,definition,translation,exchange\nquay,ki:,n. a landing place,matou,\n');
    linkSync(linked, join(files, 'linked-too.csv'));
    await call('TestDialogs.QueueOpen', [linked]);
    await page.getByRole('button', { name: 'Add dictionary…' }).click();
    await expect.poll(toasts).toContainEqual(expect.stringContaining('The chosen file has more than one hard link'));
    await page.screenshot({ path: join(shots, 'refused.png'), fullPage: true });

    // A StarDict .ifo chosen without its .dict beside it names the missing file and the folder.
    const lone = join(files, 'lone');
    mkdirSync(lone);
    const [ifo] = writeStarDict(lone, 'Lone Words', [['quay', 'A landing place.']]);
    rmSync(join(lone, 'sea.dict'));
    await call('TestDialogs.QueueOpen', [ifo]);
    await page.getByRole('button', { name: 'Add dictionary…' }).click();
    await expect.poll(toasts).toContainEqual(expect.stringContaining(`“sea.dict” was not found in ${lone}.`));
    await shotsOf('missing-part', async () => {
      await goTo(page, '/settings?section=dictionaries');
      await call('TestDialogs.QueueOpen', [ifo]);
      await page.getByRole('button', { name: 'Add dictionary…' }).click();
      await page.locator('.toast', { hasText: 'sea.dict' }).waitFor();
    });

    // A chosen file moved away before Import: Import says it was not found, as choosing would.
    const moving = join(files, 'moving.csv');
    writeFileSync(moving, 'word,phonetic,definition,translation,exchange\npier,pi@,n. a landing stage,matou,\n');
    await call('TestDialogs.QueueOpen', [moving]);
    await page.getByRole('button', { name: 'Add dictionary…' }).click();
    await page.getByText('Chosen files').waitFor();
    renameSync(moving, join(files, 'moved.csv'));
    await page.getByRole('button', { name: 'Import', exact: true }).click();
    await page.getByRole('alert').getByText('The chosen file was not found. It may have been moved or deleted; choose it again.').waitFor();
    expect(await page.locator('.dict-job').count()).toBe(0);

    rmSync(join(files, 'linked-too.csv'));
    await call('TestDialogs.QueueOpen', [linked]);
    await page.getByRole('button', { name: 'Add dictionary…' }).click();
    await page.getByRole('button', { name: 'Import', exact: true }).click();
    await page.locator('.dict-job').getByText('“linked” is installed and in use: its meanings show now.').waitFor({ timeout: 120_000 });
    await expect.poll(toasts).toEqual([]);
  });

  test('a StarDict .ifo mistyped, beside a link, or left without its .dict before Import says which file and why', async () => {
    await goTo(page, '/settings?section=dictionaries');
    const toasts = () => page.locator('.toast').allTextContents();
    const book = join(files, 'book');
    mkdirSync(book);
    const [ifo] = writeStarDict(book, 'Book Words', [['pier', 'A landing stage.']]);

    // A mistyped name in the dialog is the chosen file not found, not a part missing beside it.
    await call('TestDialogs.QueueOpen', [join(book, 'sae.ifo')]);
    await page.getByRole('button', { name: 'Add dictionary…' }).click();
    await expect.poll(toasts).toContainEqual(expect.stringContaining('The chosen file was not found. It may have been moved or deleted; choose it again.'));
    expect((await toasts()).join('\n')).not.toMatch(/sae\.idx|was not found in/);

    // Even the optional .syn as a link refuses the choice, and the text names it.
    symlinkSync(join(book, 'sea.dict'), join(book, 'sea.syn'));
    await call('TestDialogs.QueueOpen', [ifo]);
    await page.getByRole('button', { name: 'Add dictionary…' }).click();
    const synLink = '“sea.syn”, beside the chosen .ifo file, is a link, a folder or a special file. Put the file itself there in its place, then choose the .ifo file again.';
    await expect.poll(toasts).toContainEqual(expect.stringContaining(synLink));
    await shotsOf('part-is-a-link', async () => {
      await goTo(page, '/settings?section=dictionaries');
      await call('TestDialogs.QueueOpen', [ifo]);
      await page.getByRole('button', { name: 'Add dictionary…' }).click();
      await page.locator('.toast', { hasText: 'sea.syn' }).waitFor();
    });
    rmSync(join(book, 'sea.syn'));

    // The .dict moved away between choosing and Import: Import names it and its folder.
    await call('TestDialogs.QueueOpen', [ifo]);
    await page.getByRole('button', { name: 'Add dictionary…' }).click();
    await page.getByText('Chosen files').waitFor();
    renameSync(join(book, 'sea.dict'), join(files, 'sea.dict'));
    await page.getByRole('button', { name: 'Import', exact: true }).click();
    await page.getByRole('alert').getByText(`“sea.dict” was not found in ${book}.`, { exact: false }).waitFor();
    expect(await page.locator('.dict-job').count()).toBe(0);
  });
});
