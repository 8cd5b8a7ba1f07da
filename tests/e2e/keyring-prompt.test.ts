// A desktop whose keyring has no default keyring yet: saving a key has the desktop ask the user to
// create one. While it asks, the key's Save control waits and says so; a prompt the user closes
// is their choice, and the page says only that the key was not saved because of it, keeping the
// typed key for another try. The stand-in prompter answers nothing and leaves when the test says,
// which the keyring reports as dismissed.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, goTo, launchDovira, openBrowser, type Launched } from './launcher';

const shots = join(buildDir, 'screenshots', 'keyring-prompt');
const dismissedText = 'The key was not saved because the keyring prompt was cancelled.';
let dovira: Launched;
let work: string;
let profile: string;
let browser: BrowserContext;
let page: Page;

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  work = mkdtempSync(join(tmpdir(), 'dovira-keyring-prompt-'));
  const prompter = join(work, 'prompter');
  writeFileSync(prompter, `#!/bin/sh\nwhile [ ! -e '${join(work, 'closed')}' ]; do sleep 0.1; done\nexit 1\n`);
  chmodSync(prompter, 0o755);
  dovira = await launchDovira({ keyringPrompter: prompter });
  ({ browser, profile } = await openBrowser());
  page = await browser.newPage();
  page.setDefaultTimeout(120_000);
  await page.goto(dovira.url.href);
  await page.locator('.rail').waitFor();
});

afterAll(async () => {
  await browser?.close();
  if (dovira) await dovira.stop();
  for (const dir of [profile, work]) if (dir) rmSync(dir, { recursive: true, force: true });
});

async function shotsOf(name: string, target: ReturnType<Page['locator']>) {
  for (const scheme of ['light', 'dark'] as const) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const [w, h] of [[1280, 800], [480, 360]]) {
      await page.setViewportSize({ width: w, height: h });
      await target.scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(shots, `${name}-${scheme}-${w}x${h}.png`) });
    }
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.setViewportSize({ width: 1280, height: 800 });
}

describe('a keyring without a default keyring', () => {
  test('AI settings: Save key waits while the desktop asks; the closed prompt is said as such, with no error', async () => {
    await goTo(page, '/settings?section=ai');
    await page.getByRole('radio', { name: 'Anthropic API' }).check();
    await page.getByLabel('API key').fill('sk-ant-test');
    // By keyboard: Tab from the key to its Save button, then Enter.
    const save = page.getByRole('button', { name: 'Save key' });
    for (let i = 0; i < 10 && !(await save.evaluate((b) => b === document.activeElement)); i++) await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');

    const waiting = page.getByRole('button', { name: 'Waiting for the keyring…' });
    await waiting.waitFor();
    expect(await waiting.isDisabled()).toBe(true);
    const note = page.getByText(/^Your desktop may be asking about its keyring/);
    await note.waitFor();
    await shotsOf('ai-waiting', note);

    writeFileSync(join(work, 'closed'), '');
    await page.getByText(dismissedText).waitFor();
    expect(await page.getByText('Local data could not be read or saved.').count()).toBe(0);
    expect(await page.locator('.toast-error').count()).toBe(0);
    expect(await note.count()).toBe(0);
    // The typed key is still there for another try.
    expect(await page.getByLabel('API key').inputValue()).toBe('sk-ant-test');
    await page.getByText(/^No key · /).waitFor();
    await shotsOf('ai-dismissed', page.getByText(dismissedText));
    expect(await save.isEnabled()).toBe(true);
  });

  test('translation settings: a DeepL key whose keyring prompt is closed is said so in its row', async () => {
    await goTo(page, '/settings?section=translation');
    await page.getByRole('radio', { name: 'DeepL' }).check();
    await page.getByRole('textbox', { name: 'Name' }).fill('Work');
    await page.getByRole('button', { name: 'Add profile' }).click();
    const row = page.locator('.profile-row').filter({ hasText: 'Work' });
    await row.waitFor();
    await row.getByLabel('DeepL key').fill('0123456789abcdef0123456789abcdef0123:fx');
    await row.getByRole('button', { name: 'Save key' }).click();
    await row.getByText(dismissedText).waitFor();
    expect(await row.getByRole('alert').count()).toBe(0);
    expect(await page.locator('.toast-error').count()).toBe(0);
    await shotsOf('translation-dismissed', row.getByText(dismissedText));
  });
});
