// A missing or failing sound device against the real program: SDL's disk driver stands in for
// the sound device. Its file lies in a folder the test makes and unmakes, so one run goes from
// no device at all (the folder is missing: nothing opens), through a device that stops as soon
// as it plays (the file is /dev/full: the first write fails), to a working one (/dev/null).
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Locator, Page } from 'playwright-core';
import { existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, goTo, launchDovira, openBrowser, switchTheme, type Launched } from './launcher';
import { importAndAnswer, makeMedia } from './seed';

const shots = join(buildDir, 'screenshots', 'sound-device');
const noOutput = 'No sound output could be opened. Connect a sound device or start the sound server (PipeWire or PulseAudio), then play again.';
let dovira: Launched;
let work: string;
let profile: string;
let browser: BrowserContext;
let page: Page;
let sourceId = '';

const device = () => join(work, 'sound', 'out.raw');
function plugIn(target: string) {
  rmSync(join(work, 'sound'), { recursive: true, force: true });
  mkdirSync(join(work, 'sound'));
  symlinkSync(target, device());
}

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  work = mkdtempSync(join(tmpdir(), 'dovira-sound-'));
  dovira = await launchDovira({ env: { DOVIRA_TEST_AUDIO_DRIVER: 'disk', SDL_DISKAUDIOFILE: device() } });
  ({ browser, profile } = await openBrowser());
  page = await browser.newPage();
  page.setDefaultTimeout(120_000);
  await page.goto(dovira.url.href);
  await page.locator('.rail').waitFor();
  // One answer with a mistake, for a card of the Mistakes screen to play.
  ({ sourceId } = await importAndAnswer(page, makeMedia(work, ['The kettle is on.', 'Bring two cups.', 'Sit by the window.']),
    [null, 'Bring to cups.']));
});

afterAll(async () => {
  await browser?.close();
  if (dovira) await dovira.stop();
  for (const dir of [profile, work]) if (dir) rmSync(dir, { recursive: true, force: true });
});

interface State { playing: boolean; positionMs: number }
async function state(): Promise<State> {
  return page.evaluate(async () => {
    const r = await fetch('/bridge/call', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: 'Player.State', args: [] }) });
    return ((await r.json()) as { result: State }).result;
  });
}

// Presses `button` and waits for the back end's answer to the play it sends; gives the answer's
// error, if any.
async function press(button: Locator, command: string): Promise<string | undefined> {
  const answered = page.waitForResponse((r) => r.url().includes('/bridge/call') && (r.request().postData() ?? '').includes(command));
  await button.click();
  return ((await (await answered).json()) as { error?: string }).error;
}
const play = () => press(page.locator('.ws-play'), 'Player.PlaySource');

const errorToasts = () => page.locator('.toast-error .toast-text').allTextContents();
// Closes the error toast by its own button, so that a toast seen afterwards was raised anew.
async function closeToast() {
  await page.locator('.toast-error').getByRole('button', { name: 'Dismiss' }).click();
  expect(await errorToasts()).toEqual([]);
}

async function shoot(name: string) {
  for (const mode of ['light', 'dark'] as const) {
    await switchTheme(page, { mode });
    for (const [w, h] of [[1280, 800], [480, 360]]) {
      await page.setViewportSize({ width: w, height: h });
      await page.screenshot({ path: join(shots, `${name}-${mode}-${w}.png`) });
    }
  }
  await switchTheme(page, { mode: 'light' });
  await page.setViewportSize({ width: 1280, height: 800 });
}

// The toast lies clear of every control of the screen that can be seen (what the page has
// scrolled out of its view lies under nothing).
async function overlapsControls(): Promise<string[]> {
  return page.evaluate(() => {
    const toasts = [...document.querySelectorAll('.toast')].map((t) => t.getBoundingClientRect());
    const view = document.querySelector('main')!.getBoundingClientRect();
    const hit: string[] = [];
    for (const c of document.querySelectorAll('main button, main a, main input, main [role="tab"], nav a, nav button')) {
      const b = c.getBoundingClientRect();
      const inMain = c.closest('main') !== null;
      const r = inMain
        ? { left: Math.max(b.left, view.left), right: Math.min(b.right, view.right), top: Math.max(b.top, view.top), bottom: Math.min(b.bottom, view.bottom) }
        : b;
      if (r.right <= r.left || r.bottom <= r.top) continue;
      if (toasts.some((t) => t.left < r.right && r.left < t.right && t.top < r.bottom && r.top < t.bottom)) {
        hit.push(c.getAttribute('aria-label') || c.textContent?.trim() || c.className);
      }
    }
    return hit;
  });
}

describe('a sound device that is missing or fails', () => {
  test('is reported as the sound output, once, until playback works or the user closes it', async () => {
    await goTo(page, `/library/${sourceId}`);
    await page.locator('.ws-controls').waitFor();

    // No device opens: every play fails at once, and the toast says so without counting up.
    for (let i = 0; i < 3; i++) await play();
    await expect.poll(errorToasts).toEqual([noOutput]);
    expect((await state()).playing).toBe(false);
    await shoot('no-device');
    for (const [w, h] of [[1280, 800], [480, 360]]) {
      await page.setViewportSize({ width: w, height: h });
      expect(await overlapsControls(), `${w}x${h}`).toEqual([]);
    }
    await page.setViewportSize({ width: 1280, height: 800 });

    // Closed by the user, it is gone, and comes back (once) with the next failed play.
    // By keyboard: from the play button the toast's close button is a few Tabs away.
    await page.locator('.ws-play').focus();
    const dismiss = page.locator('.toast-error').getByRole('button', { name: 'Dismiss' });
    for (let i = 0; i < 40 && !(await dismiss.evaluate((b) => b === document.activeElement)); i++) await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    expect(await errorToasts()).toEqual([]);
    await play();
    await expect.poll(errorToasts).toEqual([noOutput]);

    // A device that opens and then stops under the player: the play itself is answered, and the
    // player's own check finds the failure and raises the toast again.
    await closeToast();
    plugIn('/dev/full');
    expect(await play()).toBeUndefined();
    await expect.poll(errorToasts).toEqual([noOutput]);
    await expect.poll(async () => (await state()).playing).toBe(false);
    await shoot('device-stopped');

    // Sound again: the next play works and the toast goes by itself.
    plugIn('/dev/null');
    await play();
    await expect.poll(errorToasts).toEqual([]);
    await expect.poll(async () => (await state()).positionMs).toBeGreaterThan(0);
    await page.locator('.ws-play').click();
    await expect.poll(async () => (await state()).playing).toBe(false);
  });

  test('a play on the Mistakes screen reports it with the same toast', async () => {
    rmSync(join(work, 'sound'), { recursive: true, force: true });
    await goTo(page, '/mistakes');
    const button = page.locator('.wall-card').first().getByRole('button', { name: /^Play “.+” from the sentence$/ });
    await button.waitFor();

    // No device: the play is refused at once.
    expect(await press(button, 'Player.PlaySegment')).toMatch(/^audio\.output: /);
    await expect.poll(errorToasts).toEqual([noOutput]);
    await expect.poll(() => button.getAttribute('aria-pressed')).toBe('false');
    await shoot('mistakes-no-device');

    // A device that stops once it plays: the play is answered, the player's failure event says it.
    await closeToast();
    plugIn('/dev/full');
    expect(await press(button, 'Player.PlaySegment')).toBeUndefined();
    await expect.poll(errorToasts).toEqual([noOutput]);
    await expect.poll(() => button.getAttribute('aria-pressed')).toBe('false');

    // Sound again: the play works and the toast goes by itself.
    plugIn('/dev/null');
    expect(await press(button, 'Player.PlaySegment')).toBeUndefined();
    await expect.poll(errorToasts).toEqual([]);
  });
});
