// A note typed in the window and Ctrl+Q pressed at once, as fast as the display hands the keys
// over: the note is stored whole. The keys go through the X server (XTest) into the real
// program's window on a display of its own; the next start, in page mode, reads the note back.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { typeThenQuit, virtualDisplay } from './display';
import { doviraBin, launchDovira, openBrowser } from './launcher';
import { importAndAnswer, makeMedia } from './seed';

let browser: BrowserContext;
let profile: string;
let work: string;

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  work = mkdtempSync(join(tmpdir(), 'dovira-window-note-'));
  ({ browser, profile } = await openBrowser());
});

afterAll(async () => {
  await browser?.close();
  for (const dir of [profile, work]) if (dir) rmSync(dir, { recursive: true, force: true });
});

// The page's own transport, for calls made inside the page.
async function call(page: Page, name: string, ...args: unknown[]): Promise<unknown> {
  const body = await page.evaluate(async ({ name, args }) => {
    const r = await fetch('/bridge/call', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name, args }) });
    return (await r.json()) as { result?: unknown; error?: string };
  }, { name, args });
  if (body.error) throw new Error(`${name}: ${body.error}`);
  return body.result;
}

describe('the window', () => {
  test('a note typed just before Ctrl+Q is saved whole', async () => {
    const dataDir = join(work, 'data');
    mkdirSync(dataDir, { mode: 0o700 });
    const media = join(work, 'media');
    mkdirSync(media);

    // A kept word to write the note on.
    let wordId = '';
    const first = await launchDovira({ dataDir });
    let page = await browser.newPage();
    page.setDefaultTimeout(120_000);
    try {
      await page.goto(first.url.href);
      await page.locator('.rail').waitFor();
      const { segments } = await importAndAnswer(page, makeMedia(media, ['The ships left the harbour quietly.']), [null]);
      const ctx = (await call(page, 'Vocabulary.Context', segments[0].id, { tokenStart: 0, tokenLimit: 200 })) as {
        segmentTextHash: string; segmentTextHashVersion: number; tokenizationVersion: number; lookupNormalizationVersion: number;
        tokens: { text: string; groupStart: number; groupEnd: number }[];
      };
      const word = ctx.tokens.find((t) => t.text.toLowerCase() === 'harbour')!;
      await call(page, 'Vocabulary.Add', {
        segmentId: segments[0].id, segmentTextHash: ctx.segmentTextHash, segmentTextHashVersion: ctx.segmentTextHashVersion,
        tokenizationVersion: ctx.tokenizationVersion, lookupNormalizationVersion: ctx.lookupNormalizationVersion,
        tokenStart: word.groupStart, tokenEnd: word.groupEnd,
      });
      const list = (await call(page, 'Vocabulary.List', { query: '', archived: 'all', limit: 50 })) as { items: { id: string; surface: string }[] };
      wordId = list.items.find((i) => i.surface === 'harbour')!.id;
    } finally {
      await page.close();
      expect(await first.stop()).toBe(0);
    }

    // The window opens the word and puts the caret in its note, then says so; reading the page
    // is all the script does, the keys come from the display.
    const focused = join(work, 'focused');
    const script = join(work, 'window-script.js');
    writeFileSync(script, `(async () => {
  const handler = window.webkit.messageHandlers.dovira;
  const receive = window.__doviraReceive;
  // The page's bridge hands replies it did not ask for to nobody: the script takes its own.
  let answered = () => {};
  window.__doviraReceive = (batch) => {
    const rest = [];
    for (const m of batch) {
      if (m.kind === 'reply' && m.id === 1e9) answered(m); else rest.push(m);
    }
    if (rest.length && receive) receive(rest);
  };
  const report = (text) => new Promise((ok) => { answered = ok; handler.postMessage(JSON.stringify({ id: 1e9, name: 'TestReads.Report', args: [${JSON.stringify(focused)}, text] })); });
  location.hash = '/words/' + encodeURIComponent(${JSON.stringify(wordId)});
  let note = null;
  while (!(note = document.querySelector('.words-note textarea'))) await new Promise((ok) => setTimeout(ok, 20));
  note.focus();
  await report(document.activeElement === note ? 'focused' : 'failed: the note did not take the focus');
})();
`);
    const typed = 'real nq21 212102';
    const x = await virtualDisplay();
    try {
      // The quit's deadline is not what this test is about: a loaded machine may take longer than
      // its 10 s to hand the page the keys and save the note.
      const shown = await launchDovira({ dataDir, window: { display: x.display, script }, env: { DOVIRA_TEST_QUIT_DEADLINE_MS: '600000' } });
      try {
        await expect.poll(() => existsSync(focused)).toBe(true).catch((e: unknown) => {
          throw new Error(`the window's script never said where the focus was; the program printed:\n${shown.output()}`, { cause: e });
        });
        expect(readFileSync(focused, 'utf8')).toBe('focused');
        const typing = typeThenQuit(x.display, typed);
        expect(typing.status, typing.stderr).toBe(0);
        // Ctrl+Q ends the program by itself.
        await expect.poll(() => existsSync(`/proc/${shown.pid}`)).toBe(false);
      } finally {
        expect(await shown.stop()).toBe(0);
      }
    } finally {
      x.end();
    }

    const next = await launchDovira({ dataDir });
    page = await browser.newPage();
    page.setDefaultTimeout(120_000);
    try {
      await page.goto(next.url.href);
      await page.locator('.rail').waitFor();
      const list = (await call(page, 'Vocabulary.List', { query: '', archived: 'all', limit: 50 })) as { items: { id: string; note: string }[] };
      expect(list.items.find((i) => i.id === wordId)?.note).toBe(typed);
    } finally {
      await page.close();
      expect(await next.stop()).toBe(0);
    }
  });
});
