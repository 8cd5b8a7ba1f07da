// The Today screen on the real program: the first-run lede, then a real plan over an imported
// source with its headline, budget, tape and history, and Space starting the day's session; the
// plan answered through the real services gives "Carry on", then the receipt, printed once; a
// short budget cuts the plan and "Bring back" restores it. A first start plans an empty day; the
// source imported afterwards is offered on Today and starts the day.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, clickPressedUntilLetGo, doviraBin, goTo, launchDovira, openBrowser, type Launched, pageCall } from './launcher';
import { importAndAnswer, makeMedia } from './seed';

const shots = join(buildDir, 'screenshots', 'today');
let dovira: Launched;
let profile: string;
let media: string;
let browser: BrowserContext;
let page: Page;

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  media = mkdtempSync(join(tmpdir(), 'dovira-today-'));
  dovira = await launchDovira();
  ({ browser, profile } = await openBrowser());
  page = await browser.newPage();
  page.setDefaultTimeout(120_000);
  // The first visit of Today makes the day's plan; the library is filled before that.
  const start = new URL(dovira.url.href);
  start.hash = '/library';
  await page.goto(start.href);
  await page.locator('.rail').waitFor();
});

afterAll(async () => {
  await browser?.close();
  if (dovira) await dovira.stop();
  for (const dir of [profile, media]) if (dir) rmSync(dir, { recursive: true, force: true });
});

const go = (hash: string) => goTo(page, hash);

// The receipt prints in steps and its side fades in after: screenshots wait for the end.
const animationsDone = (on: Page) =>
  on.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().iterations === Infinity));

const call = pageCall;

interface Item { segmentId: string; state: string; done: boolean }

// "Start today's session" chosen in the command palette.
async function paletteStart(on: Page) {
  await on.keyboard.press('Control+K');
  await on.locator('.palette-input').waitFor();
  await on.keyboard.type('Start today');
  await expect.poll(() => on.locator('.palette-option[aria-selected="true"]').textContent()).toContain("Start today's session");
  await on.keyboard.press('Enter');
}

// The info toast that says `text`, closed by its own button as a user closes it: the same text
// said again afterwards shows anew instead of counting up in it.
async function closeToast(on: Page, text: string) {
  const toast = on.locator('.toast', { hasText: text });
  await toast.getByRole('button', { name: 'Dismiss' }).click();
  await expect.poll(() => toast.count()).toBe(0);
}

// Answers the plan's items that are kept today (not cut), in order; `typed` picks the answer.
async function answerPlan(on: Page, typed: (text: string, i: number) => string, count = Infinity) {
  const plan = (await call(on, 'Today.Plan')) as { id: string };
  const items = ((await call(on, 'Today.Items', plan.id)) as Item[]).filter((i) => i.state !== 'cut' && !i.done);
  const texts = new Map<string, string>();
  for (const source of (await call(on, 'Library.List')) as { id: string }[]) {
    for (const seg of (await call(on, 'Library.Segments', source.id)) as { id: string; text: string }[]) texts.set(seg.id, seg.text);
  }
  for (const [i, item] of items.slice(0, count).entries()) {
    await call(on, 'Practice.Submit', item.segmentId,
      { mode: 'full', input: typed(texts.get(item.segmentId)!, i), replays: 1, hintsUsed: 0, rate: 1, durationMs: 20_000 });
  }
  return items.length;
}

// The text of the sentence the day's session asks for next.
async function nextText(on: Page): Promise<string> {
  const plan = (await call(on, 'Today.Plan')) as { id: string };
  const next = (await call(on, 'Today.Next', plan.id)) as { segmentId: string };
  for (const source of (await call(on, 'Library.List')) as { id: string }[]) {
    for (const seg of (await call(on, 'Library.Segments', source.id)) as { id: string; text: string }[]) {
      if (seg.id === next.segmentId) return seg.text;
    }
  }
  throw new Error('no sentence ' + next.segmentId);
}

// A learner back after days away: every sentence of `lines` fell due hours ago, the review limit
// is 1 and the learning day starts half a day away, so that the one review the day holds, once
// missed, is due again within the day. `body` runs on the Done view that follows.
async function afterDaysAway(lines: string[], body: (other: Page) => Promise<void>) {
  const fresh = await launchDovira();
  const other = await browser.newPage();
  other.setDefaultTimeout(120_000);
  const dir = mkdtempSync(join(tmpdir(), 'dovira-today-away-'));
  try {
    const start = new URL(fresh.url.href);
    start.hash = '/library';
    await other.goto(start.href);
    await other.locator('.rail').waitFor();
    await call(other, 'Settings.Update', { dayStartHour: (new Date().getHours() + 12) % 24, reviewLimit: 1, newLimit: 0 });
    const { segments } = await importAndAnswer(other, makeMedia(dir, lines), []);
    const values = segments.map((g, i) => `('${g.id}',${Date.now() - (10 - i) * 3_600_000},3,5,2,0,'review',0)`).join(',');
    const put = spawnSync('sqlite3', ['-cmd', '.timeout 5000', join(fresh.dataDir, 'dovira.db'),
      `INSERT INTO review_state(segment_id,due_at,stability,difficulty,reps,lapses,state,last_review_at) VALUES ${values};`],
    { encoding: 'utf8' });
    expect(put.status, put.stderr).toBe(0);
    await goTo(other, '/today');
    await other.locator('.today-start').waitFor();
    expect(await other.locator('.today-lede').textContent()).toContain('1 sentence comes back for review');
    // Missed: it comes back within the day.
    expect(await answerPlan(other, () => 'nothing like it')).toBe(1);
    await goTo(other, '/library');
    await goTo(other, '/today');
    await other.getByRole('button', { name: /^Practise it now/ }).waitFor();
    expect(await other.locator('.done-more').textContent()).toContain('Still today: 1 sentence is due.');
    await body(other);
  } finally {
    await other.close();
    await fresh.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

describe('today', () => {
  test('the day\u2019s plan over an imported source, and Space starts the session', async () => {
    const lines = ['We sat by the sea.', 'I want to go home.', 'The ship left port.', 'See you soon.'];
    await importAndAnswer(page, makeMedia(media, lines), [null, null, null, null]);
    await go('/today');
    expect(await page.locator('.today-date').textContent()).toMatch(/^[A-Z]+DAY \d{1,2} [A-Z]+$/);
    const head = page.locator('h1.today-hl');
    await expect.poll(() => head.textContent()).toMatch(/minutes?of listening today\.$/);
    expect(await page.locator('.today-lede').textContent()).toMatch(/new/);
    expect(await page.getByRole('radiogroup', { name: 'Time today' }).locator('input:checked').count()).toBe(1);
    await page.locator('.tape-strip').waitFor();
    expect(await page.locator('.tape-strip .tick').count()).toBeGreaterThan(0);
    expect(await page.locator('svg.cassette').getAttribute('aria-label')).toBe("Today's tape, 0 of 4 sentences done");
    expect(await page.locator('.cassette .cs-sub').textContent()).toMatch(/^C-4 · \d+ MIN$/);
    expect(await page.locator('.today-sky canvas').count()).toBe(2);

    // The history map reads today when focused.
    await page.locator('.heat-map').focus();
    await expect.poll(() => page.locator('.heat-tip').textContent()).toBe('today · not yet');
    await page.screenshot({ path: join(shots, 'start-1280.png') });
    await page.setViewportSize({ width: 480, height: 360 });
    await page.screenshot({ path: join(shots, 'start-480.png') });
    await page.setViewportSize({ width: 1280, height: 800 });

    await head.focus();
    await page.keyboard.press('Space');
    await expect.poll(() => page.evaluate(() => location.hash)).toMatch(/^#\/library\/[^?]+\?panel=practice&seg=[^&]+&session=/);
  });

  test('one answer gives Carry on; the whole plan gives the receipt, printed once in the window\u2019s session', async () => {
    await answerPlan(page, (text) => text, 1);
    await go('/library');
    await go('/today');
    const startButton = page.locator('.today-start');
    await expect.poll(() => startButton.textContent()).toMatch(/^Carry on/);
    expect(await page.locator('.today-lede').textContent()).toMatch(/1 of 4 done\.$/);
    expect(await page.locator('svg.cassette').getAttribute('aria-label')).toBe("Today's tape, 1 of 4 sentences done");
    await page.screenshot({ path: join(shots, 'continue-1280.png') });
    await page.setViewportSize({ width: 480, height: 360 });
    await page.screenshot({ path: join(shots, 'continue-480.png') });
    await page.setViewportSize({ width: 1280, height: 800 });

    // The rest with "sea" heard as "see" twice: the hardest sentence and the trip-ups are real.
    await answerPlan(page, (text) => text.replace('sea', 'see').replace('ship', 'sheep'));
    await go('/library');
    await go('/today');
    const paper = page.locator('.paper');
    await paper.waitFor();
    expect(await paper.getAttribute('class')).toBe('paper is-printing');
    expect(await paper.locator('h2').textContent()).toBe("That's the day.");
    expect(await page.locator('.barcode .bar').count()).toBe(4);
    expect(await page.locator('.receipt-barcode .visually-hidden').textContent()).toMatch(/^\d of 4 sentences clean on the first try$/);
    const hardest = page.locator('.done-hardest');
    await hardest.waitFor();
    expect(await hardest.locator('.done-hardest-meta').textContent()).toMatch(/^\d+ tr(y|ies) · you (kept hearing|missed) “[a-z]+”/);
    // One week of practice is too little for a speed.
    await expect.poll(() => page.locator('.done-pace').textContent()).toContain('Practise a few more days to see your speed.');
    await animationsDone(page);
    await page.screenshot({ path: join(shots, 'done-1280.png'), fullPage: true });
    await page.setViewportSize({ width: 480, height: 360 });
    await page.screenshot({ path: join(shots, 'done-480.png') });
    await page.setViewportSize({ width: 1280, height: 800 });

    // The hardest sentence plays once on the real player and lets go of the button by itself.
    const hear = hardest.getByRole('button', { name: /Hear it once more/ });
    await clickPressedUntilLetGo(hear);

    // A reload in the same window session: the receipt is there, not printed again.
    await page.reload();
    await page.locator('.paper').waitFor();
    expect(await page.locator('.paper').getAttribute('class')).toBe('paper');
    // Space never opens a session from a finished day: it does nothing, or, with sentences still
    // due today, only takes them in (the test of a finished day's offer below).
    await page.locator('.paper h2').click();
    await page.keyboard.press('Space');
    await page.waitForTimeout(300);
    expect(await page.evaluate(() => location.hash)).toBe('#/today');
  });

  test('a short budget cuts a long day; Bring back in the done view restores the full plan', async () => {
    const long = await launchDovira();
    const other = await browser.newPage();
    other.setDefaultTimeout(120_000);
    const dir = mkdtempSync(join(tmpdir(), 'dovira-today-long-'));
    try {
      const start = new URL(long.url.href);
      start.hash = '/library';
      await other.goto(start.href);
      await other.locator('.rail').waitFor();
      // Thirty new sentences a day at 15 s each: a full plan well over six minutes.
      await call(other, 'Settings.Update', { newLimit: 30 });
      const lines = Array.from({ length: 30 }, (_, i) => `Line number ${i + 1} of a long day.`);
      await importAndAnswer(other, makeMedia(dir, lines), []);
      await goTo(other, '/today');
      const budget = other.getByRole('radiogroup', { name: 'Time today' });
      await budget.locator('input[value="short"]').waitFor();
      expect(await budget.locator('label').allTextContents()).toEqual(['5 min', expect.stringMatching(/^\d+ min$/), expect.stringMatching(/^\d+ min$/)]);
      await budget.locator('input[value="short"]').check();
      // Nothing is overdue on this day: the note says what the shorter time kept.
      await expect.poll(() => other.locator('.today-budget-note').textContent()).toBe('Only the first new sentences');
      expect(await other.locator('.today-lede').textContent()).toMatch(/^Just \d+ new sentences?\. The \d+ new sentences? moves? to tomorrow; nothing is lost\.$/);
      await expect.poll(() => other.locator('.tick.is-cut').count()).toBeGreaterThan(0);
      expect(await budget.locator('input:checked').getAttribute('value')).toBe('short');

      const kept = await answerPlan(other, (text) => text);
      await goTo(other, '/library');
      await goTo(other, '/today');
      const bring = other.getByRole('button', { name: /^Bring back \d+ sentences$/ });
      await bring.waitFor();
      const cut = Number(/\d+/.exec((await bring.textContent())!)![0]);
      expect(kept + cut).toBe(30);
      await bring.click();
      // The cut sentences are back in today's plan: the day panel shows again, and nothing is cut.
      await expect.poll(() => other.locator('.today-start').textContent()).toMatch(/^Carry on/);
      expect(await other.locator('.tick.is-cut').count()).toBe(0);
      expect(await other.locator('.today-lede').textContent()).toContain(`${kept} of 30 done.`);
    } finally {
      await other.close();
      await long.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });

  // The full time is the same choice whether the learner picked it or left the default checked.
  test.each([
    ['picked by the learner', true],
    ['left as the default', false],
  ])('a sentence missed in the day shows at once in the full time %s, the headline, the count and the tape', async (_name, pick) => {
    const run = await launchDovira();
    const other = await browser.newPage();
    other.setDefaultTimeout(120_000);
    const dir = mkdtempSync(join(tmpdir(), 'dovira-today-missed-'));
    try {
      const start = new URL(run.url.href);
      start.hash = '/library';
      await other.goto(start.href);
      await other.locator('.rail').waitFor();
      await call(other, 'Settings.Update', { newLimit: 6 });
      const lines = Array.from({ length: 6 }, (_, i) => `Sentence number ${i + 1} of the day.`);
      await importAndAnswer(other, makeMedia(dir, lines), []);
      await goTo(other, '/today');
      const budget = other.getByRole('radiogroup', { name: 'Time today' });
      if (pick) {
        // The full time chosen by the user (more time, then the full time again).
        await budget.locator('input[value="more"]').check();
        await expect.poll(() => budget.locator('input:checked').getAttribute('value')).toBe('more');
        await budget.locator('input[value="full"]').check();
        await expect.poll(async () => ((await call(other, 'Today.Plan')) as { budgetMs: number | null }).budgetMs).not.toBeNull();
      }
      await expect.poll(() => budget.locator('input:checked').getAttribute('value')).toBe('full');

      // The first sentence missed, the second right.
      await answerPlan(other, (text, i) => (i === 0 ? 'nothing like it at all' : text), 2);
      await goTo(other, '/library');
      await goTo(other, '/today');
      await expect.poll(() => other.locator('.today-lede').textContent()).toContain('1 of 6 done.');
      const plan = (await call(other, 'Today.Plan')) as { estimatedMs: number; fullEstimatedMs: number; budgetMs: number };
      expect(plan.estimatedMs).toBe(plan.fullEstimatedMs);
      expect(plan.budgetMs).toBe(plan.fullEstimatedMs);
      const minutes = Math.max(1, Math.round(plan.fullEstimatedMs / 60_000));
      const spelled = ['Zero', 'One', 'Two', 'Three', 'Four', 'Five', 'Six', 'Seven', 'Eight', 'Nine', 'Ten', 'Eleven', 'Twelve',
        'Thirteen', 'Fourteen', 'Fifteen', 'Sixteen', 'Seventeen', 'Eighteen', 'Nineteen', 'Twenty'];
      expect(await budget.locator('input:checked').getAttribute('value')).toBe('full');
      expect(await budget.locator('label').filter({ has: other.locator('input:checked') }).textContent()).toBe(`${minutes} min`);
      expect(await other.locator('.today-hl').textContent()).toContain(`${spelled[minutes] ?? minutes} minute`);
      // The tape and its head count the six sentences; the missed one is still to do.
      await expect.poll(() => other.getByRole('img', { name: /^Today's tape/ }).getAttribute('aria-label'))
        .toBe('Today\'s tape, 1 of 6 sentences done');
      await other.screenshot({ path: join(shots, `today-missed-shows-at-once-${pick ? 'picked' : 'default'}.png`) });
    } finally {
      await other.close();
      await run.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('a first start plans an empty day; a source imported then is the day\u2019s at once, and the day starts', async () => {
    const fresh = await launchDovira();
    const other = await browser.newPage();
    other.setDefaultTimeout(120_000);
    const dir = mkdtempSync(join(tmpdir(), 'dovira-today-first-'));
    try {
      // Today is the home screen: the first start makes the day's plan over an empty library.
      await other.goto(fresh.url.href);
      await expect.poll(() => other.locator('.today-lede').textContent()).toContain('Add your first source to start');
      const made = (await call(other, 'Today.Plan')) as { id: string; plannedNew: number; plannedReview: number };
      expect([made.plannedReview, made.plannedNew]).toEqual([0, 0]);

      // The import finishes while Today is open; the screen learns of it by itself. Nothing was
      // answered on the day made empty, so the sentences are its own at once: no offer to take
      // them in, no "Nothing due today".
      const lines = ['We sat by the sea.', 'I want to go home.', 'The ship left port.', 'See you soon.',
        'It was a long day.', 'Shut the door.', 'The rain has stopped.'];
      // The user reached the form's file button by keyboard (the import itself goes by call, as the
      // file dialog would hand it on).
      const choose = other.locator('.add-source button', { hasText: /^Choose files/ });
      await choose.focus();
      await importAndAnswer(other, makeMedia(dir, lines), []);
      const startButton = other.locator('.today-start');
      await expect.poll(() => startButton.textContent()).toMatch(/^Start the day/);
      // The day's start took the focus from the file button: the key it shows is the one under it.
      await expect.poll(() => other.evaluate(() => document.activeElement?.classList.contains('today-start'))).toBe(true);
      await other.screenshot({ path: join(shots, 'day-appears-takes-focus-1280.png') });
      await expect.poll(() => other.locator('.today-lede').textContent()).toMatch(/^7 new sentences to learn/);
      expect(await other.getByRole('button', { name: /^Add new sentences to today/ }).count()).toBe(0);
      // The sentences taken in are the day's own: its full time holds them, and every time offered
      // is one the label tells.
      const plan = (await call(other, 'Today.Plan')) as { id: string; plannedNew: number; extraNew: number; fullEstimatedMs: number };
      expect(plan).toMatchObject({ id: made.id, plannedNew: 7, extraNew: 0 });
      // Its list follows the day as it was reshaped, on the screen already open.
      await expect.poll(() => other.locator('.today-lede').textContent()).toBe('7 new sentences to learn, from 1 source.');
      const fullMinutes = Math.max(1, Math.round(plan.fullEstimatedMs / 60_000));
      const moreMinutes = Math.round((plan.fullEstimatedMs + 480_000) / 60_000);
      expect(await other.locator('.today-budget input:checked').evaluate((i) => i.closest('label')?.textContent)).toBe(`${fullMinutes} min`);
      const labels = await other.locator('.today-budget label').allTextContents();
      expect(labels).toEqual([`${fullMinutes} min`, `${moreMinutes} min`]);
      expect(await other.locator('h1.today-hl').textContent()).toMatch(/^(One|Two|Three) minutes?of listening today\.$/);
      expect(await other.locator('.today-budget-note').textContent()).toBe('The full plan');
      expect(await other.locator('svg.cassette').getAttribute('aria-label')).toBe("Today's tape, 0 of 7 sentences done");
      await other.screenshot({ path: join(shots, 'taken-in-1280.png') });
      await other.setViewportSize({ width: 480, height: 360 });
      await other.screenshot({ path: join(shots, 'taken-in-480.png') });
      await other.setViewportSize({ width: 1280, height: 800 });

      // More time on a first day: extra time draws only on sources begun, and none is yet; the
      // note says so rather than that the begun ones have nothing left.
      await other.locator('.today-budget label', { hasText: `${moreMinutes} min` }).click();
      await expect.poll(() => other.locator('.today-budget-note').textContent())
        .toBe('Extra time adds new sentences only from sources you have begun, and you have not begun one yet: answer a sentence of a source first.');
      await other.screenshot({ path: join(shots, 'more-on-a-first-day-1280.png') });

      await other.evaluate(() => localStorage.setItem('dovira.theme.v2', JSON.stringify({ palette: 'klein', mode: 'dark' })));
      await other.reload();
      await expect.poll(() => startButton.textContent()).toMatch(/^Start the day/);
      await other.screenshot({ path: join(shots, 'taken-in-dark-1280.png') });
      await other.setViewportSize({ width: 480, height: 360 });
      await other.screenshot({ path: join(shots, 'taken-in-dark-480.png') });
      await other.setViewportSize({ width: 1280, height: 800 });

      await startButton.focus();
      await other.keyboard.press('Enter');
      await expect.poll(() => other.evaluate(() => location.hash)).toMatch(/^#\/library\/[^?]+\?panel=practice&seg=[^&]+&session=/);
      expect(await other.evaluate(() => location.hash)).toContain(`session=${made.id}`);
    } finally {
      await other.close();
      await fresh.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('a finished day offers what falls due again today and what came in since, by keyboard too', async () => {
    const fresh = await launchDovira();
    const other = await browser.newPage();
    other.setDefaultTimeout(120_000);
    const dir = mkdtempSync(join(tmpdir(), 'dovira-today-again-'));
    const later = mkdtempSync(join(tmpdir(), 'dovira-today-later-'));
    try {
      const start = new URL(fresh.url.href);
      start.hash = '/library';
      await other.goto(start.href);
      await other.locator('.rail').waitFor();
      // The learning day starts half a day away, so that a miss due a minute later falls on the
      // same learning day whenever this runs.
      await call(other, 'Settings.Update', { dayStartHour: (new Date().getHours() + 12) % 24, newLimit: 10 });
      const lines = ['We sat by the sea.', 'I want to go home.', 'The ship left port.', 'See you soon.'];
      await importAndAnswer(other, makeMedia(dir, lines), []);
      await goTo(other, '/today');
      await other.locator('.today-start').waitFor();
      // Two missed outright (they come back within minutes), two right.
      await answerPlan(other, (text, i) => (i < 2 ? 'nothing like it' : text));
      // A source imported after the plan was finished.
      await importAndAnswer(other, makeMedia(later, ['The rain has stopped.']), []);
      await goTo(other, '/library');
      await goTo(other, '/today');

      const offer = other.getByRole('button', { name: /^Practise them now/ });
      await offer.waitFor();
      expect(await other.locator('.done-more').textContent()).toContain('Still today: 2 sentences are due.');
      expect(await other.locator('.done-more').textContent()).toContain('1 new sentence came in after today’s plan was made.');
      // An import that finishes while the finished day is on screen counts at once.
      await importAndAnswer(other, makeMedia(mkdtempSync(join(later, 'more-')), ['Shut the door.']), []);
      await expect.poll(() => other.locator('.done-more').textContent()).toContain('2 new sentences came in after today’s plan was made.');
      // Tomorrow counts only tomorrow; Statistics agrees on today's count.
      expect(await other.locator('.done-side').textContent()).toContain('Nothing is due tomorrow.');
      const overview = (await call(other, 'Stats.Overview', 7)) as { forecast: { due: number }[] };
      expect(overview.forecast[0].due).toBe(2);
      await animationsDone(other);
      await other.screenshot({ path: join(shots, 'done-again-1280.png'), fullPage: true });
      await other.setViewportSize({ width: 480, height: 360 });
      await offer.scrollIntoViewIfNeeded();
      await other.screenshot({ path: join(shots, 'done-again-480.png') });
      await other.setViewportSize({ width: 1280, height: 800 });
      await other.evaluate(() => localStorage.setItem('dovira.theme.v2', JSON.stringify({ palette: 'klein', mode: 'dark' })));
      await other.reload();
      await offer.waitFor();
      await offer.focus();
      await other.screenshot({ path: join(shots, 'done-again-dark-1280.png'), fullPage: true });
      await other.setViewportSize({ width: 480, height: 360 });
      await offer.scrollIntoViewIfNeeded();
      await other.screenshot({ path: join(shots, 'done-again-dark-480.png') });
      await other.setViewportSize({ width: 1280, height: 800 });

      // Space, the start key, takes them in; the day runs again and focus lands on its start.
      await other.locator('.paper h2').click();
      await other.keyboard.press('Space');
      const startButton = other.locator('.today-start');
      await expect.poll(() => startButton.evaluate((b) => b === document.activeElement)).toBe(true);
      expect(await startButton.textContent()).toMatch(/^Carry on/);
      // The lede and the tape count sentences, as the receipt does: the two taken in again are
      // done only once heard again.
      await expect.poll(() => other.locator('.today-lede').textContent()).toContain('2 of 6 done.');
      await expect.poll(() => other.locator('svg.cassette').getAttribute('aria-label')).toBe("Today's tape, 2 of 6 sentences done");
      expect(await other.locator('.today-budget-note').textContent()).toBe('The full plan');
      const plan = (await call(other, 'Today.Plan')) as { id: string; plannedNew: number; extraNew: number };
      expect(plan).toMatchObject({ plannedNew: 6, extraNew: 0 });
      const next = (await call(other, 'Today.Next', plan.id)) as { segmentId: string; done: boolean };
      const first = ((await call(other, 'Today.Items', plan.id)) as Item[])[0];
      expect(next).toMatchObject({ segmentId: first.segmentId, done: false });
      await other.screenshot({ path: join(shots, 'taken-again-dark-1280.png') });

      // In the session the sentence taken again reads as a review, at the day's true place.
      await startButton.press('Enter');
      // The line first reads the sentence's place in its source; the session's place follows once
      // the page has read the session.
      await expect.poll(() => other.locator('.practice-position').textContent()).toBe('Today · 3 of 6 · Review');
    } finally {
      await other.close();
      await fresh.stop();
      for (const d of [dir, later]) rmSync(d, { recursive: true, force: true });
    }
  });

  // "Show answer" before a check records nothing: the sentence stays to do, the session moves on,
  // and it comes back after the others; the place, the kind and the last button tell the truth.
  test('in a Today session a sentence whose answer was shown comes back after the others', async () => {
    const fresh = await launchDovira();
    const other = await browser.newPage();
    other.setDefaultTimeout(120_000);
    const dir = mkdtempSync(join(tmpdir(), 'dovira-today-shown-'));
    try {
      const start = new URL(fresh.url.href);
      start.hash = '/library';
      await other.goto(start.href);
      await other.locator('.rail').waitFor();
      const lines = ['We sat by the sea.', 'I want to go home.', 'See you soon.'];
      const { sourceId } = await importAndAnswer(other, makeMedia(dir, lines), []);
      const texts = new Map(((await call(other, 'Library.Segments', sourceId)) as { id: string; text: string }[]).map((x) => [x.id, x.text]));
      await goTo(other, '/today');
      await other.locator('.today-start').click();
      const seg = async () => new URLSearchParams((await other.evaluate(() => location.hash)).split('?')[1]).get('seg') ?? '';
      const position = () => other.locator('.practice-position').textContent();
      const done = other.locator('.practice-done');
      // The key acts once the sentence's layout has come, as its button does.
      const showAnswer = async () => {
        await expect.poll(() => other.getByRole('button', { name: /^Show answer/ }).isEnabled()).toBe(true);
        await other.keyboard.press('Control+Shift+h');
      };
      const answerText = async () => {
        const field = other.getByRole('textbox', { name: 'What did you hear?' });
        await expect.poll(() => field.evaluate((f) => f === document.activeElement)).toBe(true);
        await other.keyboard.type(texts.get(await seg())!);
        await other.keyboard.press('Enter');
        await done.waitFor();
      };
      await expect.poll(position).toBe('Today · 1 of 3 · New');
      const first = await seg();

      await showAnswer();
      await done.waitFor();
      expect(await done.textContent()).toContain('Answer shown.');
      expect(await other.locator('.result-continue').textContent()).toMatch(/^Next sentence/);
      await other.keyboard.press('Enter');
      await expect.poll(seg).not.toBe(first);
      expect(await position()).toBe('Today · 1 of 3 · New');

      await answerText();
      await other.keyboard.press('Enter');
      await expect.poll(position).toBe('Today · 2 of 3 · New');
      await answerText();
      expect(await other.locator('.result-continue').textContent()).toMatch(/^Next sentence/);
      await other.keyboard.press('Enter');
      // The shown sentence, last, is the day's last step.
      await expect.poll(seg).toBe(first);
      await expect.poll(position).toBe('Today · 3 of 3 · New');

      await showAnswer();
      await done.waitFor();
      // Continue does not finish the day: the sentence is still to do and comes back.
      expect(await other.locator('.result-continue').textContent()).toMatch(/^Start this sentence afresh/);
      await other.keyboard.press('Enter');
      // Nothing else is left: the same sentence afresh, and a word why.
      await other.locator('.toast', { hasText: 'This is the last sentence left today' }).waitFor();
      await expect.poll(() => done.count()).toBe(0);
      expect(await seg()).toBe(first);
      await other.screenshot({ path: join(shots, 'shown-last-1280.png') });
      await answerText();
      await other.keyboard.press('Enter');
      await expect.poll(() => other.evaluate(() => location.hash)).toBe('#/today');
      await other.locator('.paper').waitFor();
    } finally {
      await other.close();
      await fresh.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });

  // The learning day turns while the learner works, as the program sees it: the program runs in a
  // zone where it is about noon, with the day starting at 20:00 (so the session is yesterday's);
  // the start hour then moves to 04:00 and the session's day is made to have ended a minute
  // ago, as it would have with that hour. The page's own clock and zone have no say.
  async function acrossTheNight(lines: string[], body: (other: Page, turn: () => Promise<void>, sessionDay: string) => Promise<void>) {
    const utcHour = new Date().getUTCHours();
    const ahead = ((12 - utcHour + 36) % 24) - 12;  // hours east of UTC where it is about noon
    const fresh = await launchDovira({ env: { TZ: `Etc/GMT${ahead > 0 ? '-' : '+'}${Math.abs(ahead)}` } });
    const other = await browser.newPage();
    other.setDefaultTimeout(120_000);
    const dir = mkdtempSync(join(tmpdir(), 'dovira-today-night-'));
    try {
      const start = new URL(fresh.url.href);
      start.hash = '/library';
      await other.goto(start.href);
      await other.locator('.rail').waitFor();
      await call(other, 'Settings.Update', { dayStartHour: 20 });
      await importAndAnswer(other, makeMedia(dir, lines), []);
      const plan = (await call(other, 'Today.Plan')) as { id: string; day: string };
      const turn = async () => {
        await call(other, 'Settings.Update', { dayStartHour: 4 });
        const ended = spawnSync('sqlite3', ['-cmd', '.timeout 5000', join(fresh.dataDir, 'dovira.db'),
          `UPDATE daily_session SET draft = json_set(draft, '$.EndsAt', ${Date.now() - 60_000}) WHERE id = '${plan.id}';`],
        { encoding: 'utf8' });
        expect(ended.status, ended.stderr).toBe(0);
      };
      await body(other, turn, plan.day);
    } finally {
      await other.close();
      await fresh.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  }

  // What the program did decides: checked within the session's day it counts in the session,
  // whatever the page's clock says; checked after the day turned, it counts on the new day, and
  // the result says so with the program's dates and offers the new day.
  test('an answer checked after a new learning day began says so, and Continue offers the new day', async () => {
    await acrossTheNight(['We sat by the sea.', 'The ships left the harbour.'], async (other, turn, sessionDay) => {
      await goTo(other, '/today');
      await other.locator('.today-start').click();
      await expect.poll(() => other.locator('.practice-position').textContent()).toBe('Today · 1 of 2 · New');
      const field = other.getByRole('textbox', { name: 'What did you hear?' });
      await expect.poll(() => field.evaluate((f) => f === document.activeElement)).toBe(true);
      // The page's clock alone on the next day, past its start: the program still counts the
      // answer in the session.
      const [y, m, d] = sessionDay.split('-').map(Number);
      const firstText = await nextText(other);
      await other.clock.setFixedTime(new Date(y, m - 1, d + 2, 4, 3));
      await other.keyboard.type(firstText);
      await other.keyboard.press('Enter');
      const next = other.locator('.result-continue');
      await next.waitFor();
      // The result knows the day's start hour once it shows when the sentence comes back.
      await other.locator('.comes-back').waitFor();
      expect(await other.locator('.result-new-day').count()).toBe(0);
      expect(await next.textContent()).toMatch(/^Next sentence/);
      await other.screenshot({ path: join(shots, 'answer-in-the-session-page-clock-moved-1280.png') });
      await other.clock.setFixedTime(new Date());
      await next.click();
      await expect.poll(() => other.locator('.practice-position').textContent()).toBe('Today · 2 of 2 · New');
      await expect.poll(() => field.evaluate((f) => f === document.activeElement)).toBe(true);
      await other.keyboard.type(await nextText(other));

      await turn();
      await other.keyboard.press('Enter');
      const note = other.locator('.result-new-day');
      await note.waitFor();
      expect(await note.getAttribute('role')).toBe('status');
      const long = (label: string) => {
        const [yy, mm, dd] = label.split('-').map(Number);
        return new Date(yy, mm - 1, dd).toLocaleDateString('en-GB', { weekday: 'long', day: 'numeric', month: 'long' });
      };
      const today = (await call(other, 'Today.Plan')) as { day: string };
      expect(today.day).not.toBe(sessionDay);
      expect(await note.textContent()).toBe('A new learning day began at 04:00 while this answer was checked. It is not part of the session of '
        + `${long(sessionDay)}: it counts on ${long(today.day)} in Statistics.`);
      expect(await next.textContent()).toMatch(/^Go to the new day/);
      await expect.poll(() => next.evaluate((b) => b === document.activeElement)).toBe(true);
      await other.screenshot({ path: join(shots, 'answer-on-a-new-day-1280.png') });
    });
  });

  // A Today screen left open across the day's start: Carry on (Space) begins the new day, in a
  // session, instead of opening the ended day's next sentence outside any.
  test('a Today screen left open across the day start begins the new day when started', async () => {
    const lines = ['We sat by the sea.', 'The ships left the harbour.', 'The tide came in.'];
    await acrossTheNight(lines, async (other, turn, sessionDay) => {
      await answerPlan(other, (text) => text, 1);
      await goTo(other, '/today');
      const startButton = other.locator('.today-start');
      await expect.poll(() => startButton.textContent()).toContain('Carry on');
      await other.screenshot({ path: join(shots, 'left-open-before-the-day-start-1280.png') });
      await turn();
      await other.locator('body').press('Space');
      await expect.poll(() => other.locator('.practice-position').textContent()).toMatch(/^Today · 1 of \d+ · /);
      const query = (await other.evaluate(() => location.hash)).split('?')[1] ?? '';
      const today = (await call(other, 'Today.Plan')) as { id: string; day: string };
      expect(today.day).not.toBe(sessionDay);
      expect(new URLSearchParams(query).get('session')).toBe(today.id);
      await other.screenshot({ path: join(shots, 'left-open-started-on-the-new-day-1280.png') });
    });
  });

  test('Space on a day with nothing to start says why; a source imported then is the day\u2019s, and Space starts it', async () => {
    const fresh = await launchDovira();
    const other = await browser.newPage();
    other.setDefaultTimeout(120_000);
    const dir = mkdtempSync(join(tmpdir(), 'dovira-today-space-'));
    try {
      await other.goto(fresh.url.href);
      await expect.poll(() => other.locator('.today-lede').textContent()).toContain('Add your first source to start');
      await other.locator('h1').click();
      await other.keyboard.press('Space');
      await other.locator('.toast', { hasText: 'Add your first source with the form on this screen to start.' }).waitFor();
      expect(await other.evaluate(() => location.hash)).toMatch(/^(#\/today)?$/);
      // Closed, so that the palette's word below is its own.
      await closeToast(other, 'Add your first source with the form on this screen to start.');

      await importAndAnswer(other, makeMedia(dir, ['We sat by the sea.', 'See you soon.']), []);
      await expect.poll(() => other.locator('.today-start').textContent()).toMatch(/^Start the day/);
      await expect.poll(() => other.locator('.today-lede').textContent()).toMatch(/^2 new sentences to learn/);
      await other.locator('h1').click();
      await other.keyboard.press('Space');
      await expect.poll(() => other.evaluate(() => location.hash)).toMatch(/^#\/library\/[^?]+\?panel=practice&seg=[^&]+&session=/);
    } finally {
      await other.close();
      await fresh.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('after days away a missed sentence is still today\u2019s past a review limit of 1; what waits past it is tomorrow\u2019s', async () => {
    await afterDaysAway(['We sat by the sea.', 'I want to go home.', 'The ship left port.', 'See you soon.', 'It was a long day.',
      'Shut the door.'], async (other) => {
      const offer = other.getByRole('button', { name: /^Practise it now/ });
      expect(await other.locator('.done-side').textContent()).toContain('Tomorrow: 5 sentences come back.');
      const tomorrowRow = other.locator('.receipt-rows div', { hasText: 'Tomorrow' });
      expect(await tomorrowRow.locator('dd').textContent()).toBe('5 due');
      await animationsDone(other);
      await other.screenshot({ path: join(shots, 'away-done-1280.png'), fullPage: true });
      await other.setViewportSize({ width: 480, height: 360 });
      await offer.scrollIntoViewIfNeeded();
      await other.screenshot({ path: join(shots, 'away-done-480.png') });
      await other.setViewportSize({ width: 1280, height: 800 });

      await offer.click();
      const startButton = other.locator('.today-start');
      await expect.poll(() => startButton.evaluate((b) => b === document.activeElement)).toBe(true);
      const plan = (await call(other, 'Today.Plan')) as { id: string };
      const next = (await call(other, 'Today.Next', plan.id)) as { segmentId: string; kind: string; done: boolean };
      const missed = ((await call(other, 'Today.Items', plan.id)) as Item[])[0];
      expect(next).toMatchObject({ segmentId: missed.segmentId, kind: 'review', done: false });
      // Every time offered has the time its label says, above nothing.
      for (const label of await other.locator('.today-budget label').allTextContents()) expect(label).toMatch(/^[1-9]\d* min$/);
    });
  });

  test('the start key and the palette say why on a finished day with nothing left, and on an empty one', async () => {
    const fresh = await launchDovira();
    const other = await browser.newPage();
    other.setDefaultTimeout(120_000);
    const dir = mkdtempSync(join(tmpdir(), 'dovira-today-said-'));
    try {
      // The learning day starts half a day away, whenever this runs.
      const start = new URL(fresh.url.href);
      start.hash = '/library';
      await other.goto(start.href);
      await other.locator('.rail').waitFor();
      await call(other, 'Settings.Update', { dayStartHour: (new Date().getHours() + 12) % 24 });
      await goTo(other, '/today');
      await expect.poll(() => other.locator('.today-lede').textContent()).toContain('Add your first source to start');
      // No source at all: the palette asks for one, as Space does, and offers none to open.
      await paletteStart(other);
      await other.locator('.toast', { hasText: 'Add your first source with the form on this screen to start.' }).waitFor();
      expect(await other.locator('.toast', { hasText: 'open one' }).count()).toBe(0);

      // The plan was made empty; the source imported then is the day's at once, and answered whole.
      await importAndAnswer(other, makeMedia(dir, ['We sat by the sea.', 'See you soon.']), []);
      await expect.poll(() => other.locator('.today-start').textContent()).toMatch(/^Start the day/);
      expect(await answerPlan(other, (text) => text)).toBe(2);
      await goTo(other, '/library');
      await goTo(other, '/today');
      await other.locator('.paper').waitFor();
      await other.locator('.paper h2').click();
      await other.keyboard.press('Space');
      const said = 'Today’s practice is done: nothing more is due today.';
      await other.locator('.toast', { hasText: said }).waitFor();
      await closeToast(other, said);
      await paletteStart(other);
      await other.locator('.toast', { hasText: said }).waitFor();
      expect(await other.evaluate(() => location.hash)).toBe('#/today');
    } finally {
      await other.close();
      await fresh.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });

  // What fell due after the day was done is taken in by the start key and by the palette alike,
  // as the screen's own offer does.
  test.each(['Space', 'the palette'])('on a finished day with a sentence still due, %s takes it in', async (way) => {
    await afterDaysAway(['We sat by the sea.', 'See you soon.'], async (other) => {
      if (way === 'Space') {
        await other.locator('.paper h2').click();
        await other.keyboard.press('Space');
      } else {
        await paletteStart(other);
      }
      const startButton = other.locator('.today-start');
      await expect.poll(() => startButton.evaluate((b) => b === document.activeElement)).toBe(true);
      expect(await other.locator('.toast', { hasText: 'nothing more is due' }).count()).toBe(0);
      const plan = (await call(other, 'Today.Plan')) as { id: string };
      expect((await call(other, 'Today.Next', plan.id)) as { done: boolean }).toMatchObject({ done: false });
      await other.screenshot({ path: join(shots, `still-due-taken-in-${way === 'Space' ? 'space' : 'palette'}-1280.png`) });
    });
  });

  test('a first run without sources asks for one', async () => {
    const fresh = await launchDovira();
    const other = await browser.newPage();
    other.setDefaultTimeout(120_000);
    try {
      await other.goto(fresh.url.href);
      await expect.poll(() => other.locator('.today-lede').textContent()).toContain('Add your first source to start');
      expect(await other.locator('h1').textContent()).toBe('Today');
      await other.screenshot({ path: join(shots, 'first-run-1280.png') });
    } finally {
      await other.close();
      await fresh.stop();
    }
  });
});

describe('keep going', () => {
  test('an audio-only source shows its real wave; one whose import failed is not offered', async () => {
    const fresh = await launchDovira();
    const other = await browser.newPage();
    other.setDefaultTimeout(120_000);
    const dir = mkdtempSync(join(tmpdir(), 'dovira-today-keep-'));
    try {
      const start = new URL(fresh.url.href);
      start.hash = '/library';
      await other.goto(start.href);
      await other.locator('.rail').waitFor();
      // Loud for the first half, silent for the second: the real wave is tall on the left only,
      // where the seeded stand-in would be tall on both sides.
      const lines = ['One loud line here.', 'Two loud lines here.', 'Three loud lines here.', 'Four loud lines here.',
        'Five quiet lines here.', 'Six quiet lines here.', 'Seven quiet lines here.', 'Eight quiet lines here.'];
      const talk = makeMedia(dir, lines);
      const made = spawnSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
        `aevalsrc=if(lt(t\\,6.5)\\,0.9\\,0)*sin(2*PI*300*t):d=13:s=44100`, '-c:a', 'libmp3lame', talk.mp3]);
      expect(made.status, String(made.stderr)).toBe(0);
      const { sourceId } = await importAndAnswer(other, talk, []);
      // A second import that fails: a file that is not audio at all.
      const broken = join(dir, 'broken.mp3');
      writeFileSync(broken, 'not audio at all');
      await expect(importAndAnswer(other, { mp3: broken, srt: talk.srt }, [])).rejects.toThrow(/import failed/);
      const listed = (await call(other, 'Library.List')) as { id: string; title: string; status: string }[];
      expect(listed.find((s) => s.title === 'broken.mp3')?.status).toBe('failed');
      // The first minute's peaks are made after the import; the row asks once when drawn.
      await expect.poll(async () => ((await call(other, 'Media.Peaks', sourceId, 0, 13_000)) as { state: string }).state,
        { timeout: 120_000 }).toBe('available');

      await goTo(other, '/today');
      const rows = other.locator('.keep-row');
      await rows.first().waitFor();
      expect(await rows.locator('b').allTextContents()).toEqual(['talk.mp3']);
      const wave = rows.first().locator('canvas.keep-thumb');
      const inked = () => wave.evaluate((c: HTMLCanvasElement) => {
        const d = c.getContext('2d')!.getImageData(0, 0, c.width, c.height).data;
        const half = [0, 0];
        for (let i = 3; i < d.length; i += 4) if (d[i] > 0) half[((i - 3) / 4) % c.width < c.width / 2 ? 0 : 1]++;
        return half;
      });
      await expect.poll(async () => {
        const [left, right] = await inked();
        return left > 0 && left > 3 * right;
      }).toBe(true);
      await other.waitForTimeout(500);
      await other.screenshot({ path: join(shots, 'keep-going-1280.png') });
      await other.locator('.today-keep').screenshot({ path: join(shots, 'keep-going-panel.png') });
    } finally {
      await other.close();
      await fresh.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
