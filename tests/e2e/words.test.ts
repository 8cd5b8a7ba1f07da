// Kept words on the real program: sentences imported and checked through the real practice road,
// an ECDICT-style CSV dictionary installed through the dictionary service, AI answers from a
// loopback fake of an OpenAI-compatible server whose key sits in the test keyring, and
// translations from a loopback fake of a local model server. The Words screen first, then the
// cards of a practised sentence's result.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, goTo, launchDovira, openBrowser, type Launched } from './launcher';
import { importAndAnswer, makeMedia } from './seed';

const shots = join(buildDir, 'screenshots', 'words');
let dovira: Launched;
let profile: string;
let files: string;
let browser: BrowserContext;
let page: Page;
let fake: Server;
let models: Server;
const asked: string[] = [];
let chats = 0;

const lines = [
  'We sat by the harbour at dawn.',
  'The ships left the harbour quietly.',
  'She put it off until later.',
  'The tide came in over the rocks.',
];

// Answers chat completions as an OpenAI-compatible server does: a word meaning when the prompt
// asks for one, else an explanation of the attempt.
function fakeAI(): Server {
  return createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      asked.push(`${req.method} ${req.url}`);
      if (req.method !== 'POST' || !req.url?.endsWith('/chat/completions')) {
        res.writeHead(404);
        res.end();
        return;
      }
      const content = body.includes('WORD_MEANING')
        ? JSON.stringify({ meaning: 'a sheltered place where ships stay', usage: 'the place the ships left' })
        : JSON.stringify({ summary: 'Well heard.', mistakes: [], vocabulary: [], grammar: [] });
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ message: { content }, finish_reason: 'stop' }] }));
    });
  });
}

// Answers as a local model server does, for one installed model "llama3"; every chat is counted.
function fakeModels(): Server {
  return createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const send = (v: unknown) => {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(v));
      };
      switch (req.url) {
        case '/api/version':
          return send({ version: '0.5.7' });
        case '/api/tags':
          return send({ models: [{ name: 'llama3:latest', model: 'llama3:latest', digest: 'a'.repeat(64), size: 4661224676, details: { format: 'gguf' } }] });
        case '/api/show':
          return send({ details: { format: 'gguf' }, model_info: { 'general.architecture': 'llama' }, capabilities: ['completion'] });
        case '/api/chat': {
          chats++;
          const langs = /"sourceLang"\s*:\s*"([^"]+)"/.exec(body);
          return send({
            model: 'llama3', done: true, done_reason: 'stop',
            message: { role: 'assistant', content: JSON.stringify({ text: 'Die Flut kam über die Felsen.', sourceLang: langs ? langs[1] : 'en', targetLang: 'de' }) },
          });
        }
        default:
          res.writeHead(404);
          res.end();
      }
    });
  });
}

// An ECDICT-layout CSV of 20 entries; one definition holds markup that must stay text.
function writeDictionary(dir: string): string {
  const rows = ['word,phonetic,definition,translation,exchange', 'harbour,/ˈhɑːbə/,"n. <b>port</b> & <i>haven</i>",港口,s:harbours'];
  const more = ['anchor', 'bay', 'coast', 'dawn', 'dock', 'ferry', 'hull', 'island', 'jetty', 'keel', 'mast', 'pier', 'quay', 'reef', 'sail', 'ship', 'tide', 'wave', 'yacht'];
  for (const w of more) rows.push(`${w},/${w}/,n. a ${w},${w},`);
  const path = join(dir, 'sea.csv');
  writeFileSync(path, rows.join('\n') + '\n');
  return path;
}

let segments: { id: string; text: string }[] = [];
let sourceId = '';

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  files = mkdtempSync(join(tmpdir(), 'dovira-words-'));
  fake = fakeAI();
  await new Promise<void>((ok) => fake.listen(0, '127.0.0.1', ok));
  const port = (fake.address() as AddressInfo).port;
  models = fakeModels();
  await new Promise<void>((ok) => models.listen(0, '127.0.0.1', ok));
  const modelsPort = (models.address() as AddressInfo).port;
  dovira = await launchDovira();
  ({ browser, profile } = await openBrowser());
  await browser.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: dovira.url.origin });
  page = await browser.newPage();
  page.setDefaultTimeout(120_000);
  await page.goto(dovira.url.href);
  await page.locator('.rail').waitFor();

  const seeded = await importAndAnswer(page, makeMedia(files, lines), lines);
  segments = seeded.segments;
  sourceId = seeded.sourceId;

  const csv = writeDictionary(files);
  await page.evaluate(async ({ csv, port, modelsPort }) => {
    const call = async (name: string, ...args: unknown[]) => {
      const r = await fetch('/bridge/call', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name, args }) });
      const out = (await r.json()) as { result?: unknown; error?: string };
      if (out.error) throw new Error(`${name}: ${out.error}`);
      return out.result;
    };
    await call('TestDialogs.QueueOpen', [csv]);
    const sel = (await call('Dictionary.SelectFiles')) as { token: string };
    const job = (await call('Dictionary.BeginImport', { selectionToken: sel.token })) as string;
    for (;;) {
      const st = (await call('Dictionary.ImportStatus', job)) as { state: string; dictionaryId: string };
      if (st.state === 'completed') {
        await call('Dictionary.Enable', st.dictionaryId, true);
        break;
      }
      if (st.state === 'failed' || st.state === 'cancelled') throw new Error(JSON.stringify(st));
      await new Promise((ok) => setTimeout(ok, 100));
    }
    await call('Settings.SetSecret', 'ai.openai-compatible', 'sk-test-words');
    const config = (await call('Settings.Get')) as Record<string, unknown>;
    const translation = { ...(config.translation as object), targetLang: 'de', autoAfterCheck: false };
    await call('Settings.Update', { ...config, translation, aiProvider: 'openai-compatible', aiBaseURL: `http://127.0.0.1:${port}`, aiModel: 'test-model' });
    const added = (await call('Translation.AddProfile', { name: 'Local', kind: 'ollama', endpoint: `http://127.0.0.1:${modelsPort}`, model: 'llama3' })) as { id: string };
    await call('Translation.SelectProfile', added.id);
  }, { csv, port, modelsPort });

  // Kept as the result card keeps them: the sentence's tokens, then the range.
  await page.evaluate(async ({ picks }) => {
    const call = async (name: string, ...args: unknown[]) => {
      const r = await fetch('/bridge/call', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name, args }) });
      const out = (await r.json()) as { result?: unknown; error?: string };
      if (out.error) throw new Error(`${name}: ${out.error}`);
      return out.result;
    };
    for (const [segmentId, words] of picks as [string, string[]][]) {
      const ctx = (await call('Vocabulary.Context', segmentId, { tokenStart: 0, tokenLimit: 200 })) as {
        segmentTextHash: string; segmentTextHashVersion: number; tokenizationVersion: number; lookupNormalizationVersion: number;
        tokens: { index: number; text: string; groupStart: number; groupEnd: number }[];
      };
      const first = ctx.tokens.find((t) => t.text.toLowerCase() === words[0])!;
      const last = ctx.tokens.find((t) => t.index >= first.index && t.text.toLowerCase() === words[words.length - 1])!;
      await call('Vocabulary.Add', {
        segmentId, segmentTextHash: ctx.segmentTextHash, segmentTextHashVersion: ctx.segmentTextHashVersion,
        tokenizationVersion: ctx.tokenizationVersion, lookupNormalizationVersion: ctx.lookupNormalizationVersion,
        tokenStart: first.groupStart, tokenEnd: last.groupEnd,
      });
    }
  }, { picks: [[segments[0].id, ['harbour']], [segments[1].id, ['harbour']], [segments[2].id, ['put', 'off']]] });
});

afterAll(async () => {
  await browser?.close();
  if (dovira) await dovira.stop();
  for (const server of [fake, models]) await new Promise((ok) => (server ? server.close(ok) : ok(undefined)));
  for (const dir of [profile, files]) if (dir) rmSync(dir, { recursive: true, force: true });
});

const rows = () => page.locator('.words-row .words-surface').allTextContents();

describe('words screen', () => {
  test('lists the kept word and phrase; the detail shows the dictionary entry as text and both sentences', async () => {
    await goTo(page, '/words');
    await expect.poll(rows).toEqual(['put it off', 'harbour']);
    await page.screenshot({ path: join(shots, 'list-1280.png') });

    await page.locator('.words-row', { hasText: 'harbour' }).click();
    const detail = page.getByRole('article', { name: 'harbour' });
    await detail.waitFor();
    const entry = detail.locator('.dict-text');
    await expect.poll(() => entry.textContent()).toContain('n. <b>port</b> & <i>haven</i>');
    expect(await detail.locator('.dict-entry b').count()).toBe(0);
    const sentences = detail.locator('.words-occurrence');
    await expect.poll(() => sentences.count()).toBe(2);
    expect(await detail.locator('.words-occurrence mark').allTextContents()).toEqual(['harbour', 'harbour']);
    await page.screenshot({ path: join(shots, 'detail-1280.png'), fullPage: true });
  });

  test('a note saves; archiving and restoring move the row while the detail stays', async () => {
    const detail = page.getByRole('article', { name: 'harbour' });
    const note = detail.getByRole('textbox', { name: 'Note' });
    await note.fill('Seen twice at the docks.');
    await note.press('Control+Enter');
    await detail.getByText('Note saved.').waitFor();
    await expect.poll(() => page.locator('.words-row-note').allTextContents()).toEqual(['Seen twice at the docks.']);

    await detail.getByRole('button', { name: 'Archive' }).click();
    await expect.poll(rows).toEqual(['put it off']);
    expect(await detail.locator('p', { hasText: 'Kept' }).first().textContent()).toContain('· Archived');
    await page.getByRole('radio', { name: 'Archived' }).check();
    await expect.poll(rows).toEqual(['harbour']);
    await detail.getByRole('button', { name: 'Restore' }).click();
    await expect.poll(rows).toEqual([]);
    await detail.getByRole('button', { name: 'Archive' }).waitFor();
    await page.getByRole('radio', { name: 'Active' }).check();
    await expect.poll(rows).toEqual(['put it off', 'harbour']);

    // The stored note came back from the service after the reload of the list.
    await page.reload();
    await page.locator('.rail').waitFor();
    await expect.poll(() => page.getByRole('textbox', { name: 'Note' }).inputValue()).toBe('Seen twice at the docks.');
  });

  test('"Explain in this sentence" shows the provider\'s answer; "Practise" opens that sentence', async () => {
    const detail = page.getByRole('article', { name: 'harbour' });
    const second = detail.locator('.words-occurrence', { hasText: 'ships' });
    await second.getByRole('button', { name: 'Explain in this sentence' }).click();
    const block = second.locator('.wm-block');
    await expect.poll(() => block.textContent(), { timeout: 120_000 }).toContain('a sheltered place where ships stay');
    expect(await block.textContent()).toContain('AI-generated · may be wrong · OpenAI-compatible');
    expect(asked).toContain('POST /chat/completions');
    await block.scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(shots, 'explained-1280.png') });
    await page.setViewportSize({ width: 480, height: 360 });
    await page.screenshot({ path: join(shots, 'detail-480.png') });
    await goTo(page, '/words');
    await expect.poll(rows).toEqual(['put it off', 'harbour']);
    await page.screenshot({ path: join(shots, 'list-480.png') });
    await page.setViewportSize({ width: 1280, height: 800 });

    await page.locator('.words-row', { hasText: 'harbour' }).click();
    await page.getByRole('article', { name: 'harbour' }).locator('.words-occurrence', { hasText: 'ships' }).getByRole('button', { name: 'Practise' }).click();
    await expect.poll(() => page.evaluate(() => location.hash)).toContain(`seg=${encodeURIComponent(segments[1].id)}`);
    expect(await page.evaluate(() => location.hash)).toContain(encodeURIComponent(sourceId));
  });

  test('with every word archived the list says so and shows them on request, not "No words yet"', async () => {
    const setArchived = async (surface: string, to: 'Archive' | 'Restore') => {
      await page.locator('.words-row', { hasText: surface }).click();
      await page.getByRole('article', { name: surface }).getByRole('button', { name: to }).click();
      await page.getByRole('article', { name: surface }).getByRole('button', { name: to === 'Archive' ? 'Restore' : 'Archive' }).waitFor();
    };
    await goTo(page, '/words');
    await expect.poll(rows).toEqual(['put it off', 'harbour']);
    await setArchived('harbour', 'Archive');
    await setArchived('put it off', 'Archive');
    await expect.poll(rows).toEqual([]);
    const notice = page.getByRole('heading', { name: 'All your words are archived' });
    await notice.waitFor();
    expect(await page.getByText('No words yet').count()).toBe(0);

    // Straight to the list, the way a user comes back to it, in both sizes and a dark theme.
    const still = () => page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().iterations === Infinity));
    for (const dark of [false, true]) {
      if (dark) await page.evaluate(() => localStorage.setItem('dovira.theme.v2', JSON.stringify({ palette: 'klein', mode: 'dark' })));
      await page.reload();
      await goTo(page, '/words');
      await notice.waitFor();
      for (const [w, h] of [[1280, 800], [480, 360]]) {
        await page.setViewportSize({ width: w, height: h });
        await page.getByRole('button', { name: 'Show archived words' }).scrollIntoViewIfNeeded();
        await still();
        await page.screenshot({ path: join(shots, `all-archived${dark ? '-dark' : ''}-${w}x${h}.png`) });
      }
      await page.setViewportSize({ width: 1280, height: 800 });
    }
    await page.evaluate(() => localStorage.removeItem('dovira.theme.v2'));
    await page.reload();
    await goTo(page, '/words');

    // By keyboard: the button shows the archived words.
    const show = page.getByRole('button', { name: 'Show archived words' });
    await show.focus();
    await page.keyboard.press('Enter');
    await expect.poll(rows).toEqual(['put it off', 'harbour']);
    expect(await page.getByRole('radio', { name: 'Archived' }).isChecked()).toBe(true);
    await setArchived('harbour', 'Restore');
    await setArchived('put it off', 'Restore');
    await page.getByRole('radio', { name: 'Active' }).check();
    await expect.poll(rows).toEqual(['put it off', 'harbour']);
  });
});

describe('cards of a practised sentence', () => {
  const practise = async () => {
    const answer = page.getByRole('textbox', { name: 'What did you hear?' });
    await answer.waitFor({ timeout: 120_000 });
    await answer.fill(lines[3]);
    await answer.press('Enter');
    await page.locator('.practice-done .keep-words .keep-chip').first().waitFor({ timeout: 120_000 });
  };

  test('keep a word and a phrase by keyboard, with the dictionary and AI meanings of the selection', async () => {
    await goTo(page, '/practice/' + encodeURIComponent(segments[3].id));
    await practise();
    const card = page.locator('.keep-words');
    const chips = card.locator('.keep-chip');
    expect(await chips.allTextContents()).toEqual(['The', 'tide', 'came', 'in', 'over', 'the', 'rocks']);
    await chips.first().focus();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Enter');
    await expect.poll(() => page.locator('.toast').allTextContents()).toContainEqual(expect.stringContaining('Kept “tide”.'));
    expect(await chips.nth(1).getAttribute('class')).toContain('is-kept');
    // Kept, the focus is on Continue, where Enter goes on; "Keep a word…" leads back to the word.
    const focusedClass = () => page.evaluate(() => document.activeElement?.className ?? '');
    await expect.poll(focusedClass).toContain('result-continue');
    await page.keyboard.press('Control+K');
    const palette = page.locator('.palette-input');
    await palette.fill('Keep a word');
    await page.waitForFunction(() => document.querySelector('.palette-option[aria-selected="true"]')?.textContent?.includes('Keep a word') === true);
    await page.keyboard.press('Enter');
    await palette.waitFor({ state: 'detached' });
    await expect.poll(() => page.evaluate(() => document.activeElement?.textContent)).toBe('tide');

    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Shift+ArrowRight');
    await page.keyboard.press('Shift+ArrowRight');
    await card.getByText('Selected: came in over').waitFor();
    // The selection's meanings: no entry for the phrase; then the word's dictionary entry.
    await card.getByText('No entry in your dictionaries').waitFor();
    await page.keyboard.press('Enter');
    await expect.poll(() => page.locator('.toast').allTextContents()).toContainEqual(expect.stringContaining('Kept “came in over”.'));

    await chips.nth(1).click();
    await expect.poll(() => card.locator('.word-meaning .dict-text').textContent()).toContain('n. a tide');
    await card.getByRole('button', { name: 'Explain in this sentence' }).click();
    await expect.poll(() => card.locator('.wm-block').textContent(), { timeout: 120_000 }).toContain('AI-generated · may be wrong');
    expect(await card.locator('.wm-block').textContent()).toContain('a sheltered place where ships stay');
  });

  test('Ask AI explains, "Copy prompt" fills the clipboard, and the translation shows', async () => {
    const ai = page.locator('.ask-ai');
    await ai.getByRole('button', { name: 'Explain', exact: true }).click();
    await expect.poll(() => ai.textContent(), { timeout: 120_000 }).toContain('Well heard.');
    expect(await ai.textContent()).toContain('AI-generated · may be wrong');
    expect(await ai.locator('.ask-ai-sends').textContent()).toMatch(/^Sends .* to OpenAI-compatible API · 127\.0\.0\.1:\d+$/);

    await page.evaluate(() => navigator.clipboard.writeText(''));
    await ai.getByRole('button', { name: 'Copy prompt' }).click();
    await expect.poll(() => page.locator('.toast').allTextContents()).toContainEqual(expect.stringContaining('Prompt copied.'));
    expect(await page.evaluate(() => navigator.clipboard.readText())).toContain(lines[3]);

    const translation = page.getByRole('region', { name: 'Translation of this sentence' });
    await translation.getByRole('button', { name: 'Translate' }).click();
    await expect.poll(() => translation.locator('.translation-text').textContent(), { timeout: 120_000 }).toBe('Die Flut kam über die Felsen.');
    expect(await translation.textContent()).toContain('de · Ollama · llama3');
    expect(chats).toBe(1);
    const dismiss = page.locator('.toasts').getByRole('button', { name: 'Dismiss' });
    while (await dismiss.count()) await dismiss.first().click();
    await page.locator('.practice-done .keep-words').scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(shots, 'result-1280.png') });
    await page.setViewportSize({ width: 480, height: 360 });
    await translation.scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(shots, 'result-480.png') });
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  test('a new attempt takes the translation from the cache; the kept items are on the Words screen', async () => {
    await page.getByRole('button', { name: 'Try this sentence again' }).click();
    await practise();
    const translation = page.getByRole('region', { name: 'Translation of this sentence' });
    await expect.poll(() => translation.locator('.translation-text').textContent(), { timeout: 120_000 }).toBe('Die Flut kam über die Felsen.');
    expect(chats).toBe(1);

    await goTo(page, '/words');
    await expect.poll(rows).toEqual(['came in over', 'tide', 'put it off', 'harbour']);
  });
});


// What is typed in a word's note outlives the tab: a short note reaches the program as the tab
// closes (or after a pause), and one too long to save waits in the page's storage through a
// reload, where the toast says it waits.
describe('typed notes', () => {
  const stored = async (surface: string) => {
    const items = (await page.evaluate(async () => {
      const r = await fetch('/bridge/call', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: 'Vocabulary.List', args: [{ query: '', archived: 'all', limit: 50 }] }) });
      return ((await r.json()) as { result: { items: { surface: string; note: string }[] } }).result.items;
    }));
    return items.find((i) => i.surface === surface)?.note;
  };

  test('a note typed just before the tab closes is saved', async () => {
    const tab = await browser.newPage();
    tab.setDefaultTimeout(120_000);
    const start = new URL(dovira.url.href);
    start.hash = '/words';
    await tab.goto(start.href);
    await tab.locator('.words-row', { hasText: 'put it off' }).click();
    const note = tab.getByRole('article', { name: 'put it off' }).getByRole('textbox', { name: 'Note' });
    await note.click();
    await tab.keyboard.type('Said of a meeting moved to later.');
    await tab.close();
    await expect.poll(() => stored('put it off')).toBe('Said of a meeting moved to later.');
  });

  test('a note too long to save waits on the word\'s page through a reload, and goes with the word', async () => {
    await goTo(page, '/words');
    await page.locator('.words-row', { hasText: 'tide' }).click();
    const detail = page.getByRole('article', { name: 'tide' });
    const long = 'The sea rises and falls twice a day. '.repeat(240);
    await detail.getByRole('textbox', { name: 'Note' }).fill(long);
    await page.reload();
    await page.locator('.rail').waitFor();
    const note = page.getByRole('article', { name: 'tide' }).getByRole('textbox', { name: 'Note' });
    await expect.poll(() => note.inputValue()).toBe(long);
    expect(await note.getAttribute('aria-invalid')).toBe('true');
    expect(await stored('tide')).toBe('');
    await page.screenshot({ path: join(shots, 'long-note-after-reload-1280.png') });

    // Left: the toast says where it waits, and its button opens it there.
    await goTo(page, '/words');
    const toast = page.locator('.toast', { hasText: 'The note on “tide” was not saved' });
    await toast.waitFor();
    await page.screenshot({ path: join(shots, 'long-note-left-1280.png') });
    await toast.getByRole('button', { name: 'Open the note' }).click();
    await expect.poll(() => note.inputValue()).toBe(long);

    // Left again and the word then deleted: neither the toast nor the note is left behind.
    await goTo(page, '/words');
    await toast.waitFor();
    await page.locator('.words-row', { hasText: 'tide' }).click();
    const tideId = decodeURIComponent((await page.evaluate(() => location.hash)).split('/words/')[1] ?? '');
    expect(await page.evaluate(() => Object.keys(localStorage))).toContain('dovira.words.note.' + tideId);
    await page.getByRole('article', { name: 'tide' }).getByRole('button', { name: 'Delete' }).click();
    await page.locator('dialog button.btn-danger').click();
    await expect.poll(rows).not.toContain('tide');
    await expect.poll(() => toast.count()).toBe(0);
    expect(await page.evaluate(() => Object.keys(localStorage))).not.toContain('dovira.words.note.' + tideId);
  });
});

describe('a word kept by keyboard', () => {
  // Left on the word, Enter, the key Continue shows, would keep it again; it goes on instead.
  test('the focus goes to Continue, and Enter goes on to the next sentence', async () => {
    await goTo(page, '/practice/' + encodeURIComponent(segments[1].id));
    const answer = page.getByRole('textbox', { name: 'What did you hear?' });
    await answer.waitFor({ timeout: 120_000 });
    await answer.fill(lines[1]);
    await answer.press('Enter');
    const chips = page.locator('.practice-done .keep-words .keep-chip');
    await chips.first().waitFor({ timeout: 120_000 });
    await chips.first().focus();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Enter');
    await expect.poll(() => page.locator('.toast').allTextContents()).toContainEqual(expect.stringContaining('Kept “ships”.'));
    const continueButton = page.locator('.result-continue');
    await expect.poll(() => continueButton.evaluate((el) => el === document.activeElement)).toBe(true);
    for (const [w, h] of [[1280, 800], [480, 360]]) {
      await page.setViewportSize({ width: w, height: h });
      // The focus was moved at the larger size: at the smaller one Continue is scrolled to again.
      await continueButton.scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(shots, `kept-focus-on-continue-${w}x${h}.png`) });
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.keyboard.press('Enter');
    await page.locator('.practice-done').waitFor({ state: 'detached' });
    await answer.waitFor();
    expect(await answer.inputValue()).toBe('');
    expect(await page.locator('.toast').allTextContents()).not.toContainEqual(expect.stringContaining('Already in your words'));
  });
});
