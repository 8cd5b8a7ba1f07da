// Page mode as a user meets it in a browser: the page keeps its address, and with it what the
// browser stored for the page, from one start of a data folder to the next (and the program says
// why when it cannot); a tab left open across a restart says what happened; and without a
// display the buttons that open files say why they cannot, instead of doing nothing.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, goTo, launchDovira, openBrowser, type Launched } from './launcher';

const shots = join(buildDir, 'screenshots', 'pagemode');
let browser: BrowserContext;
let profile: string;
let work: string;

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  work = mkdtempSync(join(tmpdir(), 'dovira-pagemode-'));
  ({ browser, profile } = await openBrowser());
});

afterAll(async () => {
  await browser?.close();
  for (const dir of [profile, work]) if (dir) rmSync(dir, { recursive: true, force: true });
});

describe('page mode', () => {
  test('a second start of the same data folder serves the same address, so practice choices survive', async () => {
    const dataDir = join(work, 'data');
    mkdirSync(dataDir, { mode: 0o700 });
    const first = await launchDovira({ dataDir });
    let page: Page = await browser.newPage();
    page.setDefaultTimeout(120_000);
    try {
      await page.goto(first.url.href);
      await page.locator('.rail').waitFor();
      await goTo(page, '/settings?section=practice');
      await page.getByRole('radio', { name: '2 times' }).check();
      expect(await page.evaluate(() => JSON.parse(localStorage.getItem('dovira.practice.v1') ?? '{}'))).toMatchObject({ autoReplay: 2 });
    } finally {
      await page.close();
      await first.stop();
    }
    expect(readFileSync(join(dataDir, 'page-port'), 'utf8')).toBe(`${first.url.port}\n`);

    const second = await launchDovira({ dataDir });
    page = await browser.newPage();
    page.setDefaultTimeout(120_000);
    try {
      expect(second.url.origin).toBe(first.url.origin);
      expect(second.url.searchParams.get('token')).not.toBe(first.url.searchParams.get('token'));
      await page.goto(second.url.href);
      await page.locator('.rail').waitFor();
      await goTo(page, '/settings?section=practice');
      await expect.poll(() => page.getByRole('radio', { name: '2 times' }).isChecked()).toBe(true);
      await page.screenshot({ path: join(shots, 'practice-after-restart-1280.png') });
    } finally {
      await page.close();
      await second.stop();
    }
  });

  test('a tab left open across a restart says Dovira was restarted, by itself and on a reload', async () => {
    const dataDir = join(work, 'restart');
    mkdirSync(dataDir, { mode: 0o700 });
    const first = await launchDovira({ dataDir });
    const page = await browser.newPage();
    page.setDefaultTimeout(120_000);
    let second: Launched | null = null;
    try {
      await page.goto(first.url.href);
      await page.locator('.rail').waitFor();
      await goTo(page, '/library');
      await page.locator('main h1').waitFor();
      await first.stop();
      second = await launchDovira({ dataDir });
      expect(second.url.origin).toBe(first.url.origin);

      // The browser reconnects the event stream to the new run, which refuses the old token.
      const heading = page.getByRole('heading', { name: 'Dovira was restarted' });
      await heading.waitFor();
      expect(await page.locator('.rail').count()).toBe(0);
      expect(await page.getByRole('alert').textContent()).toContain('Open the address Dovira printed when it started.');
      expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Dovira was restarted');
      await page.screenshot({ path: join(shots, 'restarted-in-page-1280.png') });

      const reloaded = await page.reload();
      expect(reloaded?.status()).toBe(403);
      await heading.waitFor();
      expect(await page.locator('p').textContent()).toBe(
        'This tab belongs to an earlier run of Dovira and can no longer reach it. Open the address Dovira printed when it started.');
      await page.screenshot({ path: join(shots, 'restarted-reload-1280.png') });

      // The address the new run printed opens the page again in the same tab.
      await page.goto(second.url.href);
      await page.locator('.rail').waitFor();
    } finally {
      await page.close();
      await second?.stop();
    }
  });

  test('while Dovira is stopped, an open tab\'s next action says that it is not running and how to start it', async () => {
    const dovira = await launchDovira();
    const page = await browser.newPage();
    page.setDefaultTimeout(120_000);
    const notRunning = 'Dovira is not running, so this tab cannot reach it. Start Dovira again: run dovira in a terminal if it is installed, or scripts/run.sh in its source checkout. Then open the address it prints.';
    try {
      await page.goto(dovira.url.href);
      await page.locator('.rail').waitFor();
      await goTo(page, '/library');
      await page.locator('main h1').waitFor();
      await dovira.stop();

      await page.locator('.rail').getByRole('link', { name: 'Statistics' }).click();
      await page.getByText(notRunning).first().waitFor();
      expect(await page.getByText('An unexpected error occurred. Please try again.').count()).toBe(0);
      // Nothing refused the tab: it is not a restart, and the page stays as it was.
      expect(await page.getByRole('heading', { name: 'Dovira was restarted' }).count()).toBe(0);
      for (const scheme of ['light', 'dark'] as const) {
        await page.emulateMedia({ colorScheme: scheme });
        for (const [w, h] of [[1280, 800], [480, 360]]) {
          await page.setViewportSize({ width: w, height: h });
          await page.mouse.move(w - 1, h - 1);
          // The error panel fades in; a picture taken halfway shows it paler than anyone sees it.
          await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().iterations === Infinity));
          await page.screenshot({ path: join(shots, `not-running-${scheme}-${w}.png`) });
        }
      }
    } finally {
      await page.close();
    }
  });

  test('when another program holds the usual port, the program says why the address changed', async () => {
    const dataDir = join(work, 'busy');
    mkdirSync(dataDir, { mode: 0o700 });
    const squatter = createServer();
    await new Promise<void>((ok) => squatter.listen(0, '127.0.0.1', ok));
    const busy = (squatter.address() as { port: number }).port;
    writeFileSync(join(dataDir, 'page-port'), `${busy}\n`);
    let dovira: Launched | null = null;
    try {
      dovira = await launchDovira({ dataDir });
      expect(dovira.url.port).not.toBe(String(busy));
      const said = dovira.output().split('\n');
      const open = said.findIndex((l) => l.startsWith('Open http'));
      expect(said[open - 1]).toBe(
        `Port ${busy}, where Dovira's page usually opens, is held by another program, so this run uses port ${dovira.url.port}. ` +
        `The page at this address starts from its default preferences; Dovira goes back to port ${busy} at a later start once it is free.`);
      expect(readFileSync(join(dataDir, 'page-port'), 'utf8')).toBe(`${busy}\n`);
    } finally {
      await dovira?.stop();
      await new Promise((ok) => squatter.close(ok));
    }
  });

  test('without a display the file buttons are disabled and say why, and a drag is answered', async () => {
    const dovira = await launchDovira({ env: { DOVIRA_TEST_NO_DIALOGS: '1' } });
    const page = await browser.newPage();
    page.setDefaultTimeout(120_000);
    try {
      await page.goto(dovira.url.href);
      await page.locator('.rail').waitFor();
      const why = /^Files on this computer cannot be opened from here: Dovira is running without a display/;
      const explained = async (name: string) => {
        const button = page.getByRole('button', { name });
        await button.waitFor();
        expect(await button.isDisabled()).toBe(true);
        const id = await button.getAttribute('aria-describedby');
        expect(id).toBeTruthy();
        expect(await page.locator(`#${id}`).textContent()).toMatch(why);
      };

      await goTo(page, '/library');
      await explained('Choose files…');
      expect(await page.locator('#import-url').getAttribute('placeholder')).toBe('Paste a YouTube link');
      expect(await page.locator('section.empty').textContent()).toContain('Paste a link above to add your first tape.');
      await page.evaluate(() => {
        const ev = new DragEvent('dragenter', { bubbles: true, dataTransfer: new DataTransfer() });
        Object.defineProperty(ev.dataTransfer, 'types', { value: ['Files'] });
        document.querySelector('.library')!.dispatchEvent(ev);
      });
      expect(await page.locator('.add-note[role="status"]').textContent()).toMatch(why);
      expect(await page.getByText('Release to add these files').count()).toBe(0);
      await page.screenshot({ path: join(shots, 'library-no-display-1280.png') });

      await goTo(page, '/settings?section=dictionaries');
      await explained('Add dictionary…');
      await page.screenshot({ path: join(shots, 'dictionaries-no-display-1280.png') });
      await goTo(page, '/settings?section=speech');
      await explained('Import model file…');
      await page.screenshot({ path: join(shots, 'speech-no-display-1280.png') });
    } finally {
      await page.close();
      await dovira.stop();
    }
  });
});
