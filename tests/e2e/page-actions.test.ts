// Actions on the real program whose outcome the user must be told truly, whose input must not be
// lost or doubled, and after which the keyboard focus must stay where the user was: the focus
// lands on the control that now stands where the pressed one was, never on the page's body
// (from where the next Tab would start again at the skip link).
import { afterAll, beforeAll, beforeEach, describe, expect, test } from 'vitest';
import type { BrowserContext, Locator, Page } from 'playwright-core';
import { existsSync, linkSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, dismissToasts, doviraBin, goTo, holdCalls, launchDovira, openBrowser, watchCalls, type Launched } from './launcher';
import { importAndAnswer, makeMedia, type Media } from './seed';

const shots = join(buildDir, 'screenshots', 'page-actions');
let dovira: Launched;
let profile: string;
let files: string;
let browser: BrowserContext;
let page: Page;
let media: Media;
let sourceId = '';
let segments: { id: string; text: string }[] = [];

const lines = ['We sat by the sea.', 'I want to go home now.', 'The ship left port early.', 'See you again soon.'];

const call = <T = unknown>(name: string, ...args: unknown[]): Promise<T> =>
  page.evaluate(async ({ name, args }) => {
    const r = await fetch('/bridge/call', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name, args }) });
    const out = (await r.json()) as { result?: unknown; error?: string };
    if (out.error) throw new Error(`${name}: ${out.error}`);
    return out.result;
  }, { name, args }) as Promise<T>;

// The focused element, told by what a user would see of it.
const focused = () =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return 'body';
    const name = el.getAttribute('aria-label') || (el as HTMLInputElement).labels?.[0]?.textContent?.trim() || el.textContent?.trim() || '';
    return `${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''} ${name}`;
  });
const isFocused = (target: Locator) => target.evaluate((el) => el === document.activeElement);

async function shot(name: string) {
  await page.screenshot({ path: join(shots, `${name}-1280x800.png`) });
  await page.setViewportSize({ width: 480, height: 360 });
  await page.evaluate(() => (document.activeElement as HTMLElement | null)?.scrollIntoView({ block: 'center' }));
  await page.screenshot({ path: join(shots, `${name}-480x360.png`) });
  await page.setViewportSize({ width: 1280, height: 800 });
}

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  files = mkdtempSync(join(tmpdir(), 'dovira-page-actions-'));
  dovira = await launchDovira();
  ({ browser, profile } = await openBrowser());
  page = await browser.newPage();
  page.setDefaultTimeout(120_000);
  await page.goto(dovira.url.href);
  await page.locator('.rail').waitFor();
  // The first sentence right, the second missed (practised, with mistakes); the last two untouched.
  media = makeMedia(files, lines);
  const seeded = await importAndAnswer(page, media, [lines[0], 'I want to go to the hole now', null, null]);
  sourceId = seeded.sourceId;
  segments = seeded.segments;
});

// What an earlier test left said stays until closed; each test starts with none over the page.
beforeEach(async () => {
  await dismissToasts(page);
});

afterAll(async () => {
  await browser?.close();
  if (dovira) await dovira.stop();
  for (const dir of [profile, files]) if (dir) rmSync(dir, { recursive: true, force: true });
});

describe('the sentence editor', () => {
  test('merge on a practised sentence says why; after merge, split, Cancel split and Escape the focus is on the row', async () => {
    await goTo(page, `/library/${sourceId}?panel=sentences`);
    const rows = page.locator('.segment-row');
    await expect.poll(() => rows.count()).toBe(4);
    const button = (row: number, name: string) => rows.nth(row).getByRole('button', { name, exact: true });

    await button(0, 'Merge with next').click();
    await page.locator('.toast', { hasText: 'A sentence you have practised keeps its cut' }).waitFor();
    expect(await page.locator('.toast').allTextContents()).not.toContainEqual(expect.stringContaining('Local data could not be read or saved'));
    expect(await rows.count()).toBe(4);
    await expect.poll(() => isFocused(button(0, 'Merge with next'))).toBe(true);
    await shot('merge-practised');

    // Rows 3 and 4 were never practised: merged, the row has no next one, so its Split holds the focus.
    await button(2, 'Merge with next').click();
    await page.getByText('Segments merged.').waitFor();
    await expect.poll(() => rows.count()).toBe(3);
    await expect.poll(() => isFocused(button(2, 'Split'))).toBe(true);

    await button(2, 'Split').click();
    await page.getByRole('button', { name: 'Cancel split' }).click();
    await expect.poll(() => page.locator('.split-picker').count()).toBe(0);
    await expect.poll(() => isFocused(button(2, 'Split'))).toBe(true);

    await button(2, 'Split').press('Enter');
    await page.getByRole('button', { name: 'Split before “See”' }).focus();
    await page.keyboard.press('Escape');
    await expect.poll(() => page.locator('.split-picker').count()).toBe(0);
    await expect.poll(() => isFocused(button(2, 'Split'))).toBe(true);

    await button(2, 'Split').press('Enter');
    await page.getByRole('button', { name: 'Split before “See”' }).press('Enter');
    await page.getByText('Segment split.').waitFor();
    await expect.poll(() => rows.count()).toBe(4);
    await expect.poll(() => isFocused(button(2, 'Split'))).toBe(true);
    segments = await call<{ id: string; text: string }[]>('Library.Segments', sourceId);
  });
});

describe('the focus after an action whose button goes', () => {
  // Each case: where to go and what to set up, the action, and the control that must hold the
  // focus afterwards.
  const cases: { name: string; run: () => Promise<void>; want: () => Locator }[] = [
    {
      name: 'Library: Clear search and filter',
      run: async () => {
        await goTo(page, '/library');
        await page.getByRole('searchbox', { name: 'Search the library' }).fill('no such title at all');
        await page.getByRole('button', { name: 'Clear search and filter' }).click();
      },
      want: () => page.locator('.source-card-link, .shelf-tape-link').first(),
    },
    {
      name: 'Library: Escape in a delete confirmation',
      run: async () => {
        await goTo(page, '/library');
        await page.getByRole('button', { name: 'Actions for talk.mp3' }).click();
        await page.getByRole('menuitem', { name: 'Delete' }).click();
        await page.getByRole('dialog').waitFor();
        await page.keyboard.press('Escape');
        await expect.poll(() => page.getByRole('dialog').count()).toBe(0);
      },
      want: () => page.getByRole('button', { name: 'Actions for talk.mp3' }),
    },
    {
      name: 'Library: Cancel in a delete confirmation',
      run: async () => {
        await goTo(page, '/library');
        await page.getByRole('button', { name: 'Actions for talk.mp3' }).press('Enter');
        await page.getByRole('menuitem', { name: 'Delete' }).press('Enter');
        await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
        await expect.poll(() => page.getByRole('dialog').count()).toBe(0);
      },
      want: () => page.getByRole('button', { name: 'Actions for talk.mp3' }),
    },
    {
      name: 'Library: Clear chosen files',
      run: async () => {
        await goTo(page, '/library');
        await call('TestDialogs.QueueOpen', [media.mp3, media.srt]);
        await page.getByRole('button', { name: 'Choose files…' }).click();
        await page.locator('.add-file-list').waitFor();
        await page.getByRole('button', { name: 'Clear', exact: true }).click();
        await expect.poll(() => page.locator('.add-file-list').count()).toBe(0);
      },
      want: () => page.getByRole('button', { name: 'Choose files…' }),
    },
    {
      name: 'Mistakes: Clear filters',
      run: async () => {
        await goTo(page, '/mistakes');
        await page.getByRole('searchbox', { name: 'Filter by whole word' }).fill('home');
        await page.getByRole('button', { name: 'Clear filters' }).first().click();
        await expect.poll(() => page.getByRole('button', { name: 'Clear filters' }).count()).toBe(0);
      },
      want: () => page.getByRole('searchbox', { name: 'Filter by whole word' }),
    },
    {
      name: 'Drill: Leave',
      run: async () => {
        await goTo(page, '/mistakes');
        // The sentence's layout answers only after Leave, as on a busy machine: its arrival must
        // not take back the focus that Leave put on the tab.
        const layout = await holdCalls(page, 'Practice.Cloze');
        try {
          // One sentence was missed: the button speaks of it alone.
          await page.getByRole('button', { name: 'Practise this sentence →' }).click();
          await page.locator('.drill-chip').waitFor();
          await layout.asked;
          await page.locator('.drill-chip').getByRole('button', { name: 'Leave' }).click();
          await expect.poll(() => page.locator('.drill-chip').count()).toBe(0);
        } finally {
          await layout.release();
        }
        await page.getByRole('textbox', { name: 'What did you hear?' }).waitFor();
      },
      want: () => page.locator('#ws-tab-practice'),
    },
    {
      name: 'Practice: Back to watching',
      run: async () => {
        const last = segments[segments.length - 1];
        await goTo(page, `/library/${sourceId}?panel=practice&seg=${last.id}`);
        const field = page.getByRole('textbox', { name: 'What did you hear?' });
        await field.waitFor();
        await field.fill(last.text.trim().replace(/\.$/, ''));
        await field.press('Enter');
        await page.getByRole('button', { name: /^Back to watching/ }).click();
        await expect.poll(() => page.locator('.practice-done').count()).toBe(0);
      },
      want: () => page.locator('#ws-tab-transcript'),
    },
    {
      name: 'Settings: Remove key (AI)',
      run: async () => {
        const config = await call<Record<string, unknown>>('Settings.Get');
        await call('Settings.Update', { ...config, aiProvider: 'anthropic', aiModel: 'claude-x' });
        await call('Settings.SetSecret', 'ai.anthropic', 'sk-focus-test');
        await goTo(page, '/settings?section=ai');
        const remove = page.getByRole('button', { name: 'Remove key' });
        await expect.poll(() => remove.isEnabled()).toBe(true);
        await remove.click();
        await expect.poll(() => remove.isDisabled()).toBe(true);
      },
      want: () => page.getByLabel('API key'),
    },
    {
      name: 'Settings: deleting a translation profile',
      run: async () => {
        await call('Translation.AddProfile', { name: 'First', kind: 'ollama', endpointPreset: '', endpoint: 'http://127.0.0.1:11434', model: 'one' });
        await call('Translation.AddProfile', { name: 'Second', kind: 'ollama', endpointPreset: '', endpoint: 'http://127.0.0.1:11435', model: 'two' });
        await goTo(page, '/settings?section=translation');
        const rows = page.locator('.profile-row');
        await expect.poll(() => rows.count()).toBe(2);
        await rows.nth(0).getByRole('button', { name: 'Delete' }).click();
        await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
        await expect.poll(() => rows.count()).toBe(1);
      },
      want: () => page.locator('.profile-row').nth(0).getByRole('button', { name: 'Delete' }),
    },
    {
      // The button is disabled while it adds and stays so over the emptied form.
      name: 'Settings: Add profile',
      run: async () => {
        await goTo(page, '/settings?section=translation');
        const form = page.locator('.translation-add');
        const count = await page.locator('.profile-row').count();
        await form.getByRole('textbox', { name: 'Name' }).fill('Focus');
        await form.getByRole('textbox', { name: 'Model' }).fill('qwen3');
        await form.getByRole('textbox', { name: 'Port' }).fill('11436');
        await form.getByRole('button', { name: 'Add profile' }).click();
        await expect.poll(() => page.locator('.profile-row').count()).toBe(count + 1);
      },
      want: () => page.locator('.translation-add').getByRole('textbox', { name: 'Name' }),
    },
    {
      name: 'Settings: Turn translation off',
      run: async () => {
        await goTo(page, '/settings?section=translation');
        const use = page.locator('.profile-row').nth(0).getByRole('radio');
        await use.click();
        const off = page.getByRole('button', { name: 'Turn translation off' });
        await expect.poll(() => off.isEnabled()).toBe(true);
        await off.click();
        await expect.poll(() => off.isDisabled()).toBe(true);
      },
      want: () => page.locator('.profile-row').nth(0).getByRole('radio'),
    },
    {
      // Disabled while the file is chosen and copied; here the file is refused.
      name: 'Settings: Import model file…',
      run: async () => {
        const notes = join(files, 'focus-notes.txt');
        writeFileSync(notes, 'just notes');
        await goTo(page, '/settings?section=speech');
        await call('TestDialogs.QueueOpen', [notes]);
        await page.getByRole('button', { name: 'Import model file…' }).click();
        const refused = page.locator('.toast', { hasText: '“focus-notes.txt” is not a speech model file.' });
        await refused.waitFor();
        await expect.poll(() => page.getByRole('button', { name: 'Import model file…' }).isEnabled()).toBe(true);
      },
      want: () => page.getByRole('button', { name: 'Import model file…' }),
    },
  ];

  test.each(cases.map((c) => [c.name, c] as const))('%s', async (_name, c) => {
    await c.run();
    await expect.poll(async () => ((await isFocused(c.want())) ? 'on target' : await focused())).toBe('on target');
  });

  test('Words: Back to words, and a note typed then left by Ctrl+1 is kept', async () => {
    const ctx = await call<{ segmentTextHash: string; segmentTextHashVersion: number; tokenizationVersion: number; lookupNormalizationVersion: number;
      tokens: { index: number; text: string; groupStart: number; groupEnd: number }[] }>('Vocabulary.Context', segments[0].id, { tokenStart: 0, tokenLimit: 200 });
    const sea = ctx.tokens.find((x) => x.text.toLowerCase() === 'sea')!;
    await call('Vocabulary.Add', {
      segmentId: segments[0].id, segmentTextHash: ctx.segmentTextHash, segmentTextHashVersion: ctx.segmentTextHashVersion,
      tokenizationVersion: ctx.tokenizationVersion, lookupNormalizationVersion: ctx.lookupNormalizationVersion,
      tokenStart: sea.groupStart, tokenEnd: sea.groupEnd,
    });
    await goTo(page, '/words');
    const row = page.locator('a.words-row', { hasText: 'sea' });
    await row.click();
    await page.getByRole('article', { name: 'sea' }).waitFor();
    await page.getByRole('link', { name: 'Back to words' }).click();
    await expect.poll(() => page.getByRole('article').count()).toBe(0);
    await expect.poll(async () => ((await isFocused(row)) ? 'on target' : await focused())).toBe('on target');

    await row.click();
    const note = page.getByRole('textbox', { name: 'Note' });
    await note.fill('the water by the land');
    await page.keyboard.press('Control+1');
    await expect.poll(() => page.evaluate(() => window.location.hash)).not.toContain('/words');
    await expect.poll(async () => ((await call<{ items: { note: string }[] }>('Vocabulary.List', { query: '', archived: 'all', limit: 10 })).items ?? []).map((w) => w.note))
      .toEqual(['the water by the land']);

    // A note too long to save, left the same way: not dropped without a word. The toast says so
    // and leads back to the note, which is still there to shorten.
    await goTo(page, '/words');
    await row.click();
    const long = 'salt '.repeat(1700);
    await note.fill(long);
    await page.getByText('This note is too long (8 KiB at most).').waitFor();
    await page.keyboard.press('Control+1');
    const kept = page.locator('.toast', { hasText: 'The note on “sea” was not saved: it is too long' });
    await kept.waitFor();
    await shot('word-note-too-long-left');
    await kept.getByRole('button', { name: 'Open the note' }).click();
    await expect.poll(() => note.inputValue()).toBe(long);
    await page.getByText('This note is too long (8 KiB at most).').waitFor();
    expect(((await call<{ items: { note: string }[] }>('Vocabulary.List', { query: '', archived: 'all', limit: 10 })).items ?? []).map((w) => w.note))
      .toEqual(['the water by the land']);
    await note.fill('the water by the land');

    // Archive is disabled while it works, then reads Restore: the focus stays on it.
    const archive = page.getByRole('article', { name: 'sea' }).getByRole('button', { name: 'Archive' });
    await archive.click();
    const restore = page.getByRole('article', { name: 'sea' }).getByRole('button', { name: 'Restore' });
    await restore.waitFor();
    await expect.poll(async () => ((await isFocused(restore)) ? 'on target' : await focused())).toBe('on target');
    await restore.press('Enter');
    await archive.waitFor();
    await expect.poll(async () => ((await isFocused(archive)) ? 'on target' : await focused())).toBe('on target');
  });
});

describe('settings that act once and say why', () => {
  test('a double click on Add profile adds one profile; a port that is not a number says so', async () => {
    await goTo(page, '/settings?section=translation');
    const before = (await call<unknown[]>('Translation.Profiles')).length;
    const form = page.locator('.translation-add');
    await form.getByRole('textbox', { name: 'Name' }).fill('Twice');
    await form.getByRole('textbox', { name: 'Model' }).fill('qwen3');
    const port = form.getByRole('textbox', { name: 'Port' });
    await port.fill('11a34');
    await page.getByText('The port is a number from 1 to 65535.').waitFor();
    await shot('translation-port');
    await port.fill('11434');
    const adds = watchCalls(page, 'Translation.AddProfile');
    await form.getByRole('button', { name: 'Add profile' }).dblclick();
    // A second click's call was sent before the first one's answer showed this.
    await page.getByText('Profile added. Select it to use it.').waitFor();
    expect(await adds.settled()).toBe(1);
    expect((await call<unknown[]>('Translation.Profiles')).length).toBe(before + 1);
    await expect.poll(() => page.locator('.profile-row', { hasText: 'Twice' }).count()).toBe(1);
  });

  test('a refused dictionary choice replaces the earlier one: no Import of the earlier files is left', async () => {
    const good = join(files, 'good.csv');
    writeFileSync(good, 'word,phonetic,definition,translation,exchange\nquay,ki:,n. a landing place,matou,\n');
    const linked = join(files, 'linked.csv');
    writeFileSync(linked, 'word,phonetic,definition,translation,exchange\npier,pi@,n. a landing stage,matou,\n');
    linkSync(linked, join(files, 'linked-too.csv'));
    await goTo(page, '/settings?section=dictionaries');
    await call('TestDialogs.QueueOpen', [good]);
    await page.getByRole('button', { name: 'Add dictionary…' }).click();
    await page.getByText(/^good\.csv · /).waitFor();
    await call('TestDialogs.QueueOpen', [linked]);
    await page.getByRole('button', { name: 'Add dictionary…' }).click();
    await page.locator('.toast', { hasText: 'The chosen file has more than one hard link' }).waitFor();
    expect(await page.getByText('Chosen files').count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Import', exact: true }).count()).toBe(0);
    await shot('dictionary-refused');
  });

  test('AI: an unsaved provider survives another section, and What is sent speaks of it', async () => {
    await goTo(page, '/settings?section=ai');
    await page.getByRole('radio', { name: 'Codex CLI' }).check();
    await page.getByText('Not saved yet: save to use these settings.').waitFor();
    await page.getByText(/^Codex CLI 0\.\d+\.\d+ is supported/).waitFor();
    await goTo(page, '/settings?section=appearance');
    await goTo(page, '/settings?section=ai');
    await expect.poll(() => page.getByRole('radio', { name: 'Codex CLI' }).isChecked()).toBe(true);
    await page.getByText('Not saved yet: save to use these settings.').waitFor();
    await shot('ai-unsaved');
  });
});
