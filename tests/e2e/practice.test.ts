// Practising against the real program with the keyboard alone: every check is graded, stored and
// scheduled by the real services, and the real player (SDL's dummy driver) pushes positions.
// Bridge calls are observed by wrapping the page's fetch; sound cues through the page's debug
// record instead of listening.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, goTo, launchDovira, openBrowser, type Launched } from './launcher';
import { importAndAnswer, makeMedia } from './seed';

const shots = join(buildDir, 'screenshots', 'practice');
let dovira: Launched;
let profile: string;
let media: string[] = [];
let browser: BrowserContext;
let page: Page;

const linesA = ['We sat by the sea.', 'I want to go home.', 'The ship left port.', 'See you soon.'];
const linesB = ['Birds fly south.', 'Rain fell all night.', 'Open the door.'];
let sourceA = '';
let sourceB = '';

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  dovira = await launchDovira();
  ({ browser, profile } = await openBrowser());
  await browser.addInitScript(() => {
    localStorage.setItem('dovira.debug.sound', '1');
    const w = window as unknown as { __calls: { name: string; args: unknown[] }[] };
    w.__calls = [];
    const real = window.fetch.bind(window);
    window.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
      if (String(input).endsWith('/bridge/call') && typeof init?.body === 'string') w.__calls.push(JSON.parse(init.body));
      return real(input, init);
    };
  });
  page = await browser.newPage();
  page.setDefaultTimeout(120_000);
  const start = new URL(dovira.url.href);
  start.hash = '/library';
  await page.goto(start.href);
  await page.locator('.rail').waitFor();
  media = [mkdtempSync(join(tmpdir(), 'dovira-practice-a-')), mkdtempSync(join(tmpdir(), 'dovira-practice-b-'))];
  sourceA = (await importAndAnswer(page, makeMedia(media[0], linesA), [])).sourceId;
  sourceB = (await importAndAnswer(page, makeMedia(media[1], linesB), [])).sourceId;
});

afterAll(async () => {
  await browser?.close();
  if (dovira) await dovira.stop();
  for (const dir of [profile, ...media]) if (dir) rmSync(dir, { recursive: true, force: true });
});

const call = (name: string, ...args: unknown[]) =>
  page.evaluate(async ({ name, args }) => {
    const r = await fetch('/bridge/call', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name, args }) });
    const body = (await r.json()) as { result?: unknown; error?: string };
    if (body.error) throw new Error(body.error);
    return body.result as never;
  }, { name, args });
const calls = (name: string) =>
  page.evaluate((n) => (window as unknown as { __calls: { name: string; args: unknown[] }[] }).__calls.filter((c) => c.name === n).map((c) => c.args), name);
const cues = () => page.evaluate(() => (window as unknown as { __doviraSounds?: { log: { cue: string }[] } }).__doviraSounds?.log.map((l) => l.cue) ?? []);
const answerField = () => page.getByRole('textbox', { name: 'What did you hear?' });
const position = () => page.locator('.practice-position').textContent();
const resultShown = () => page.locator('.practice-done').waitFor();
const shoot = async (name: string) => {
  await page.screenshot({ path: join(shots, `${name}-1280.png`) });
  await page.setViewportSize({ width: 480, height: 360 });
  // On a small window the pane sits below the picture: show where the focus is.
  await page.evaluate(() => document.activeElement?.scrollIntoView({ block: 'center' }));
  await page.screenshot({ path: join(shots, `${name}-480.png`) });
  await page.setViewportSize({ width: 1280, height: 800 });
};
const answer = async (text: string) => {
  await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('What did you hear?');
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
};

describe('practice', () => {
  test('a source sentence by sentence with the keyboard alone, back to watching after the last', async () => {
    await goTo(page, `/library/${sourceA}?panel=practice`);
    await page.locator('.practice-pane').waitFor();
    expect(await position()).toBe('Sentence 1 of 4');
    // The sentence plays on its own, to its end. (Whether a busy page draws the play head between
    // a short sentence's first and last position depends on the machine; the pane's unit tests
    // place it.)
    await expect.poll(() => page.locator('.ws-stage > p[role="status"]').textContent()).toBe('Finished playing');
    await shoot('answer-normal');

    // Right at the first check: graded, saved with the suggested grade, shown.
    await answer('We sat by the sea');
    await resultShown();
    expect(await page.locator('.practice-done').textContent()).toContain('First try: 100%');
    await page.locator('.stamp-clean').waitFor();
    await page.locator('.comes-back').waitFor();
    expect(await page.locator('.slips').count()).toBe(0);
    const [submitted] = await calls('Practice.Submit');
    expect(submitted[1]).toMatchObject({ mode: 'full', input: 'We sat by the sea', replays: 0, hintsUsed: 0 });
    expect((await calls('Practice.SetGrade')).length).toBe(1);
    expect(await page.locator('.combo-x').textContent()).toBe('×1');
    await expect.poll(cues).toContain('stamp');
    await shoot('result-clean');

    // Two more clean answers of the same sentence enter the zone.
    for (let i = 0; i < 2; i++) {
      await page.getByRole('button', { name: 'Try this sentence again' }).click();
      await answer('We sat by the sea');
      await resultShown();
    }
    await page.getByText('IN THE ZONE').waitFor();
    expect(await page.locator('.ws-stage').getAttribute('class')).toContain('is-zone');
    await expect.poll(cues).toContain('fanfare');
    await shoot('zone');

    // Enter moves on; a wrong word plays the wrong cue; fixing it finishes without a new check.
    await page.keyboard.press('Enter');
    await expect.poll(position).toBe('Sentence 2 of 4');
    await answer('I want to go hone');
    await expect.poll(cues).toContain('wrong');
    await page.locator('.slot-wrong').first().waitFor();
    await shoot('checked-wrong');
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Backspace');
    await page.keyboard.type('me');
    await resultShown();
    await page.locator('.stamp-fixed').waitFor();
    expect(await page.locator('.slips').textContent()).toContain('you typed “hone”');
    expect((await calls('Practice.Submit')).length).toBe(4);
    // The wrong check ended the run; fixing it keeps the count where it is.
    expect(await page.locator('.combo-x').textContent()).toBe('×0');
    expect(await page.locator('.combo-best').textContent()).toBe('best today ×3');
    // The Enter pressed out of habit after the fix only brings the user to Continue: the result
    // stays on screen until the next one.
    await page.keyboard.press('Enter');
    await expect.poll(() => page.evaluate(() => document.activeElement?.classList.contains('result-continue'))).toBe(true);
    expect(await position()).toBe('Sentence 2 of 4');
    expect(await page.locator('.practice-done').count()).toBe(1);
    await shoot('result-fixed');
    await page.keyboard.press('Enter');

    // Keys of the answer: reveal, replay, last words, leave the field.
    await expect.poll(position).toBe('Sentence 3 of 4');
    await answerField().waitFor();
    await expect.poll(() => page.evaluate(() => document.activeElement?.className)).toBe('answer');
    await page.keyboard.press('Control+h');
    await expect.poll(() => page.locator('.slot-revealed').count()).toBe(1);
    expect(await cues()).toContain('hint');
    const plays = (await calls('Player.PlaySegment')).length;
    await page.keyboard.press('Tab');
    await expect.poll(async () => (await calls('Player.PlaySegment')).length).toBe(plays + 1);
    await page.keyboard.press('Shift+Tab');
    await expect.poll(async () => (await calls('Player.SeekTo')).length).toBeGreaterThan(0);
    await page.keyboard.press('Escape');
    expect(await page.evaluate(() => document.activeElement?.className)).toBe('practice-pane');
    await page.keyboard.press('Control+Shift+h');
    await resultShown();
    expect(await page.locator('.practice-done').textContent()).toContain('Answer shown.');
    expect(await page.locator('.stamp').count()).toBe(0);
    expect(await page.locator('.keep-words').count()).toBe(0);
    await page.keyboard.press('Enter');

    // Easy and hard, then the last sentence returns to the transcript.
    await expect.poll(position).toBe('Sentence 4 of 4');
    await page.getByRole('button', { name: 'Easy', exact: true }).click();
    await page.locator('input.slot-blank').first().waitFor();
    await shoot('answer-easy');
    await page.getByRole('button', { name: 'Hard', exact: true }).click();
    await answerField().waitFor();
    expect(await page.locator('.word-slots').count()).toBe(0);
    await shoot('answer-hard');
    await page.getByRole('button', { name: 'Normal', exact: true }).click();
    await answer('See you soon');
    await resultShown();
    await page.keyboard.press('Enter');
    await page.getByText('That was the last sentence of this source.').waitFor();
    await expect.poll(() => page.getByRole('tab', { name: 'Transcript' }).getAttribute('aria-selected')).toBe('true');

    // Graded, stored and scheduled by the real services.
    // (The shown answer of sentence 3 had nothing typed, so it recorded nothing.)
    const overview = await call('Stats.Overview', 7) as { totals: { attempts: number }; forecast: { due: number }[] };
    expect(overview.totals.attempts).toBe(5);
    // The graded sentences are scheduled: at least the one checked wrong comes back within the week.
    expect(overview.forecast.reduce((sum, d) => sum + d.due, 0)).toBeGreaterThan(0);
    expect((await calls('Practice.SetGrade')).length).toBe(5);
  });

  test('a Today session moves across sources and keeps its draft over a reload', async () => {
    const plan = await call('Today.Plan') as { id: string };
    const item = await call('Today.Next', plan.id) as { segmentId: string };
    const inA = (await call('Library.Segments', sourceA) as { id: string }[]).some((s) => s.id === item.segmentId);
    const session = encodeURIComponent(plan.id);
    await goTo(page, `/library/${inA ? sourceA : sourceB}?panel=practice&seg=${item.segmentId}&session=${session}`);
    await page.locator('.practice-pane').waitFor();
    await expect.poll(position).toMatch(/^Today · \d+ of \d+/);
    const sourceOf = () => page.evaluate(() => /^#\/library\/([^?]+)/.exec(location.hash)?.[1] ?? '');
    const first = await sourceOf();
    // Showing the answer and moving on until the session crosses into the other source.
    let crossed = false;
    await page.screenshot({ path: join(shots, 'session-start-1280.png') });
    for (let i = 0; i < 12 && !crossed; i++) {
      await answerField().waitFor();
      // The check records the attempt that completes the item; then the answer is shown.
      await answer('x');
      await page.locator('.practice-fix').waitFor();
      await page.keyboard.press('Control+Shift+h');
      await resultShown();
      await page.keyboard.press('Enter');
      await expect.poll(async () => (await page.locator('.practice-done').count()) === 0 || (await sourceOf()) !== first
        || (await page.evaluate(() => location.hash)) === '#/today').toBe(true);
      crossed = (await sourceOf()) !== first && (await sourceOf()) !== '';
    }
    expect(crossed).toBe(true);
    expect([sourceA, sourceB]).toContain(await sourceOf());
    expect(await page.evaluate(() => location.hash)).toContain(`session=${session}`);

    await answerField().waitFor();
    await page.keyboard.type('a draft here');
    // The whole answer saved, not a draft of an earlier sentence or of half the typing.
    await expect.poll(async () => (await calls('Today.SaveDraft')).some((a) => (a[1] as { input?: string })?.input === 'a draft here')).toBe(true);
    await page.reload();
    await expect.poll(() => answerField().inputValue()).toBe('a draft here');
  });

  test('every blank revealed at Easy is checked as hinted; keys and focus follow the user through the result', async () => {
    // Easy with manual grading, set before the page reads its preferences.
    await page.evaluate(() => localStorage.setItem('dovira.practice.v1', JSON.stringify({ level: 'easy', manualGrade: true })));
    await page.reload();
    await page.locator('.rail').waitFor();
    await goTo(page, `/library/${sourceB}?panel=practice`);
    await page.locator('input.slot-blank').first().waitFor();
    const focused = () => page.evaluate(() => {
      const el = document.activeElement;
      return el?.classList.contains('slot-blank') ? 'blank' : el?.closest('.practice-done') ? 'result' : el?.className ?? '';
    });
    const blanks = () => page.locator('input.slot-blank').count();
    await expect.poll(focused).toBe('blank');
    // Each reveal leaves the typing in the next open blank, the pane once none is left.
    while ((await blanks()) > 0) {
      const before = await blanks();
      await page.keyboard.press('Control+h');
      await expect.poll(blanks).toBe(before - 1);
      await expect.poll(focused).toBe(before > 1 ? 'blank' : 'practice-pane');
    }
    await shoot('easy-all-revealed');
    const submits = (await calls('Practice.Submit')).length;
    await page.keyboard.press('Enter');
    await resultShown();
    expect(await page.getByText('Type your answer first.').count()).toBe(0);
    await page.locator('.stamp-hints').waitFor();
    const sent = (await calls('Practice.Submit')).slice(submits);
    expect(sent).toHaveLength(1);
    expect(sent[0][1]).toMatchObject({ mode: 'cloze' });
    expect(JSON.parse((sent[0][1] as { input: string }).input).every((a: string) => a === '')).toBe(true);
    // On the result view the stage shows only the key that acts there.
    expect(await page.locator('.practice-controls .key-hint').allTextContents()).toEqual(['R']);
    await shoot('result-all-revealed');

    // A grade key, then Keep: the focus stays in the view through each save.
    await expect.poll(focused).toBe('result');
    const grades = (await calls('Practice.SetGrade')).length;
    await page.keyboard.press('2');
    await expect.poll(async () => (await calls('Practice.SetGrade')).length).toBe(grades + 1);
    await expect.poll(() => page.locator('.result-continue').isDisabled()).toBe(false);
    await expect.poll(focused).toBe('result');
    expect(await page.evaluate(() => document.activeElement?.classList.contains('result-continue'))).toBe(true);
    await page.locator('.keep-chip').first().click();
    await page.getByRole('button', { name: 'Keep', exact: true }).click();
    await page.getByText(/^Kept “/).waitFor();
    // Kept, the word is done with: the focus is on Continue, where Enter goes on, not on the word,
    // where Enter would keep it again.
    await expect.poll(focused).toBe('result');
    expect(await page.evaluate(() => document.activeElement?.classList.contains('result-continue'))).toBe(true);

    // At Hard before the first check the greyed reveal says why, and so does its key.
    await page.getByRole('button', { name: 'Hard', exact: true }).click();
    await answerField().waitFor();
    const revealButton = page.getByRole('button', { name: /^Reveal a word/ });
    expect(await revealButton.isDisabled()).toBe(true);
    expect(await revealButton.getAttribute('title')).toBe('At Hard, words can be revealed after the first check.');
    await page.keyboard.press('Control+h');
    await page.locator('.practice-note').getByText('At Hard, words can be revealed after the first check.').waitFor();
    await shoot('hard-reveal-later');
    await page.evaluate(() => localStorage.setItem('dovira.theme.v2', JSON.stringify({ palette: 'klein', mode: 'dark' })));
    await page.reload();
    await answerField().waitFor();
    await page.keyboard.press('Control+h');
    await page.locator('.practice-note').waitFor();
    await page.screenshot({ path: join(shots, 'hard-reveal-later-dark-1280.png') });
    await page.evaluate(() => localStorage.removeItem('dovira.theme.v2'));
  });
});

describe('a result and a source that change under the page', () => {
  // The check folds case and spelling and drops punctuation; what the page shows of the sentence
  // is the sentence's own, its end mark too.
  test('"Where it slipped" writes the sentence line in the sentence\u2019s spelling, seen and read aloud', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'dovira-practice-spelling-'));
    media.push(dir);
    const { sourceId } = await importAndAnswer(page, makeMedia(dir, ['My neighbour has a red car.', 'See you soon.']), []);
    await goTo(page, `/library/${sourceId}?panel=practice`);
    await page.locator('.practice-pane').waitFor();
    await answer('my neighbour has a red bar');
    await page.locator('.slot-wrong').first().waitFor();
    for (let i = 0; i < 3; i++) await page.keyboard.press('Backspace');
    await page.keyboard.type('car');
    await resultShown();
    const line = page.locator('.slips .diff');
    const seen = await line.locator('.diff-token > [aria-hidden]').allTextContents();
    expect(seen.slice(0, 5)).toEqual(['My', 'neighbour', 'has', 'a', 'red']);
    expect(seen[5]).toMatch(/^barcar\./);
    const read = await line.locator('.visually-hidden').allTextContents();
    expect(read.slice(0, 2)).toEqual(['Correct: My', 'Correct: neighbour']);
    expect(read[5]).toMatch(/^Wrong: you wrote bar, expected car\./);
    expect(await page.locator('.slips .slip-word').allTextContents()).toEqual(['car.']);
    await line.scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(shots, 'slips-sentence-spelling-1280.png') });
  });

  // Deleted in another window while its sentence editor is open: Merge and Split say once that
  // the source is not in the library, with no word about wrong values.
  test.each(['Merge with next', 'Split'])('a source deleted elsewhere answers %s with "not in the library"', async (action) => {
    const dir = mkdtempSync(join(tmpdir(), 'dovira-practice-edit-deleted-'));
    media.push(dir);
    const { sourceId } = await importAndAnswer(page, makeMedia(dir, ['The bus is late today.', 'See you soon.']), []);
    await goTo(page, `/library/${sourceId}?panel=sentences`);
    const rows = page.locator('.segment-row');
    await expect.poll(() => rows.count()).toBe(2);
    await call('Library.Delete', sourceId);
    await rows.nth(0).getByRole('button', { name: action }).press('Enter');
    if (action === 'Split') await page.getByRole('button', { name: 'Split before “late”' }).press('Enter');
    await page.getByText('This source is not in the library. It may have been deleted.').waitFor();
    expect(await page.locator('.toast').allTextContents()).toEqual([]);
    await page.screenshot({ path: join(shots, `edit-deleted-elsewhere-${action === 'Split' ? 'split' : 'merge'}-1280.png`) });
  });

  // Deleted in another window while a result is shown: keeping a word turns the page to "not in
  // the library" instead of saying the sentence changed.
  test('a source deleted elsewhere answers Keep on a shown result with "not in the library"', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'dovira-practice-keep-deleted-'));
    media.push(dir);
    const { sourceId } = await importAndAnswer(page, makeMedia(dir, ['The tide came in.', 'See you soon.']), []);
    await goTo(page, `/library/${sourceId}?panel=practice`);
    await page.locator('.practice-pane').waitFor();
    await answer('The tide came in.');
    await resultShown();
    const chips = page.locator('.practice-done .keep-words .keep-chip');
    await chips.first().waitFor();
    await call('Library.Delete', sourceId);
    await chips.nth(1).click();
    await page.locator('.keep-words').getByRole('button', { name: 'Keep' }).click();
    await page.getByText('This source is not in the library. It may have been deleted.').waitFor();
    expect(await page.getByText('This sentence changed. Reopen it to keep words.').count()).toBe(0);
    await page.screenshot({ path: join(shots, 'keep-deleted-elsewhere-1280.png') });
  });

  // Deleted in another window while its practice page is open: the next check says the source is
  // gone, as a reload would, not that some values were wrong.
  test('a source deleted elsewhere answers Enter with "not in the library"', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'dovira-practice-deleted-'));
    media.push(dir);
    const { sourceId } = await importAndAnswer(page, makeMedia(dir, ['The bus is late.', 'See you soon.']), []);
    await goTo(page, `/library/${sourceId}?panel=practice`);
    await page.locator('.practice-pane').waitFor();
    await expect.poll(() => page.locator('.ws-stage > p[role="status"]').textContent()).toBe('Finished playing');
    await call('Library.Delete', sourceId);
    await answer('The bus is late');
    await page.getByText('This source is not in the library. It may have been deleted.').waitFor();
    expect(await page.locator('.toast', { hasText: 'Check the supplied values' }).count()).toBe(0);
    await page.screenshot({ path: join(shots, 'deleted-elsewhere-1280.png') });
  });
});
