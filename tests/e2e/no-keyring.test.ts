// A machine without a reachable Secret Service (page mode on a server, a minimal desktop): AI was
// never set up, so a checked sentence shows the ordinary "set up AI" state and no alert that a
// retry cannot mend; the AI settings say why no key can be kept there.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, goTo, launchDovira, openBrowser, type Launched } from './launcher';
import { importAndAnswer, makeMedia } from './seed';

const shots = join(buildDir, 'screenshots', 'no-keyring');
const line = 'The ships left the harbour.';
let dovira: Launched;
let profile: string;
let files: string;
let browser: BrowserContext;
let page: Page;
let segment = '';

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  files = mkdtempSync(join(tmpdir(), 'dovira-no-keyring-'));
  // The real keyring client, pointed at a session bus that is not there.
  dovira = await launchDovira({ env: { DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(files, 'no-bus')}`, DOVIRA_TEST_KEYRING: '1' } });
  ({ browser, profile } = await openBrowser());
  page = await browser.newPage();
  page.setDefaultTimeout(120_000);
  await page.goto(dovira.url.href);
  await page.locator('.rail').waitFor();
  const { segments } = await importAndAnswer(page, makeMedia(files, [line]), [null]);
  segment = segments[0].id;
});

afterAll(async () => {
  await browser?.close();
  if (dovira) await dovira.stop();
  for (const dir of [profile, files]) if (dir) rmSync(dir, { recursive: true, force: true });
});

describe('without a keyring', () => {
  test('a checked sentence offers to set AI up, with no alert', async () => {
    await goTo(page, '/practice/' + encodeURIComponent(segment));
    const answer = page.getByRole('textbox', { name: 'What did you hear?' });
    await answer.fill(line);
    await answer.press('Enter');
    const ai = page.locator('.ask-ai');
    await ai.getByRole('link', { name: 'Set up AI in Settings' }).waitFor();
    // A word's meaning in the sentence asks the same set-up.
    await page.locator('.practice-done .keep-words .keep-chip').nth(1).click();
    await page.locator('.keep-words').getByText('Selected: ships').waitFor();
    await page.locator('.keep-words .word-meaning').waitFor();
    expect(await page.getByText("Couldn't check the AI setup.").count()).toBe(0);
    expect(await page.locator('.toast').count()).toBe(0);
    await ai.scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(shots, 'result-1280.png') });
  });

  test('the AI settings say why no key is kept', async () => {
    await goTo(page, '/settings?section=ai');
    await page.getByRole('radio', { name: 'Anthropic API' }).check();
    const note = page.getByText(/^The system keyring is not available, so the key could not be read or saved\./);
    await note.waitFor();
    await note.scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(shots, 'ai-settings-1280.png') });
    await page.setViewportSize({ width: 480, height: 360 });
    await note.scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(shots, 'ai-settings-480.png') });
    await page.setViewportSize({ width: 1280, height: 800 });
    expect(await page.locator('.toast').count()).toBe(0);
  });
});
