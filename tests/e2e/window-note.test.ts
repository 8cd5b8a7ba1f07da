// A note typed in the window and Ctrl+Q pressed at once, as fast as the display hands the keys
// over: the note is stored whole. The keys go through the X server (XTest) into the real
// program's window on a display of its own; the next start, in page mode, reads the note back.
// The quit runs with the product's own bounds, as on a user's machine. The note's own save after
// a pause is held, so that only the save the quit asks for can have kept it.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { typeThenQuit, virtualDisplay } from './display';
import { doviraBin, launchDovira, openBrowser, type Launched } from './launcher';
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

// A program that still waited when its quit deadline passed says so. The page's save gets a
// share of the deadline, so that the quit still closes the data in time: it never should.
const deadlinePassed = /did not finish within ([0-9.]+) s/;

// A script for the window's page: `report(path, text)` writes a text for the test to read (through
// "TestReads.Report"); the page's bridge hands replies it did not ask for to nobody, so the
// script takes its own. `body` runs after it, in an async function.
function windowScript(body: string): string {
  return `(async () => {
  const handler = window.webkit.messageHandlers.dovira;
  const receive = window.__doviraReceive;
  const waiting = new Map();
  let next = 1e9;
  window.__doviraReceive = (batch) => {
    const rest = [];
    for (const m of batch) {
      if (m.kind === 'reply' && waiting.has(m.id)) { waiting.get(m.id)(m); waiting.delete(m.id); } else rest.push(m);
    }
    if (rest.length && receive) receive(rest);
  };
  const report = (path, text) => new Promise((ok) => { const id = ++next; waiting.set(id, ok); handler.postMessage(JSON.stringify({ id, name: 'TestReads.Report', args: [path, text] })); });
  const until = async (find) => { let found = null; while (!(found = find())) await new Promise((ok) => setTimeout(ok, 20)); return found; };
  // Once the page has drawn what it shows: a user types into a page already on screen.
  const drawn = () => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(ok))));
  ${body}
})();
`;
}

// Waits for the window's script to report to `file`, and answers what it said.
async function reported(file: string, shown: Launched): Promise<string> {
  await expect.poll(() => existsSync(file)).toBe(true).catch((e: unknown) => {
    throw new Error(`the window's script never reported; the program printed:\n${shown.output()}`, { cause: e });
  });
  return readFileSync(file, 'utf8');
}

// Ctrl+Q on the display, and the program ends by itself: within the bound the quit has, its data
// closed before its deadline.
async function quitByKeys(display: string, shown: Launched, typed = '') {
  const typing = typeThenQuit(display, typed);
  expect(typing.status, typing.stderr).toBe(0);
  await expect.poll(() => existsSync(`/proc/${shown.pid}`)).toBe(false).catch((e: unknown) => {
    throw new Error(`Ctrl+Q did not end the program; it printed:\n${shown.output()}`, { cause: e });
  });
  expect(shown.output()).not.toMatch(deadlinePassed);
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
    // is all the script does, the keys come from the display. The note's save after a pause is
    // held: without the quit's save, nothing keeps what is typed.
    const focused = join(work, 'focused');
    const script = join(work, 'window-script.js');
    writeFileSync(script, windowScript(`
  window.TEST_holdNoteAutosave = true;
  location.hash = '/words/' + encodeURIComponent(${JSON.stringify(wordId)});
  const note = await until(() => document.querySelector('.words-note textarea'));
  note.focus();
  await drawn();
  await report(${JSON.stringify(focused)}, document.activeElement === note ? 'focused' : 'failed: the note did not take the focus');
`));
    const typed = 'real nq21 212102';
    const x = await virtualDisplay();
    try {
      const shown = await launchDovira({ dataDir, window: { display: x.display, script } });
      try {
        expect(await reported(focused, shown)).toBe('focused');
        await quitByKeys(x.display, shown, typed);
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
  // The quit's deadline counts from the key, and the page's save gets its share of it, no more: a
  // page whose save never ends does not keep the program from ending by itself, its data closed.
  test('a page whose save never ends: Ctrl+Q still ends the program within its deadline', async () => {
    const ready = join(work, 'hung-ready');
    const script = join(work, 'hung-script.js');
    writeFileSync(script, windowScript(`
  await until(() => window.__doviraSaveTyped && document.querySelector('.rail'));
  // Held by the page, with its way to settle: a save nothing refers to is collected, and with it
  // the quit's wait for it.
  let settle;
  window.__hungSave = { promise: new Promise((ok) => { settle = ok; }), settle };
  window.__doviraSaveTyped = () => window.__hungSave.promise;
  await report(${JSON.stringify(ready)}, 'hung');
`));
    const x = await virtualDisplay();
    try {
      const shown = await launchDovira({ window: { display: x.display, script } });
      try {
        expect(await reported(ready, shown)).toBe('hung');
        await quitByKeys(x.display, shown);
      } finally {
        expect(await shown.stop()).toBe(0);
      }
    } finally {
      x.end();
    }
  });

  // Settings listening for a new shortcut takes every key the user presses, but the quit's mark
  // sent behind the keys must come back from the page, or the page is never asked to save.
  test('Ctrl+Q while Settings listens for a shortcut still asks the page to save what is typed', async () => {
    const listening = join(work, 'settings-listening');
    const asked = join(work, 'settings-asked');
    const script = join(work, 'settings-script.js');
    writeFileSync(script, windowScript(`
  await until(() => window.__doviraSaveTyped && document.querySelector('.rail'));
  const save = window.__doviraSaveTyped;
  window.__doviraSaveTyped = async () => { await report(${JSON.stringify(asked)}, 'asked'); return save(); };
  location.hash = '/settings?section=keyboard';
  const change = await until(() => document.querySelector('button[aria-label="Change: Go to Library"]'));
  change.focus();
  change.click();
  await until(() => change.getAttribute('aria-pressed') === 'true');
  await drawn();
  await report(${JSON.stringify(listening)}, document.activeElement === change ? 'listening' : 'failed: the button did not take the focus');
`));
    const x = await virtualDisplay();
    try {
      const shown = await launchDovira({ window: { display: x.display, script } });
      try {
        expect(await reported(listening, shown)).toBe('listening');
        await quitByKeys(x.display, shown);
        expect(existsSync(asked) ? readFileSync(asked, 'utf8') : 'never asked').toBe('asked');
      } finally {
        expect(await shown.stop()).toBe(0);
      }
    } finally {
      x.end();
    }
  });
});
