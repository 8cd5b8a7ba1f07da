// The learning-data export through the page host's bridge on the real program: a source imported
// and answered through the real services, the save dialog answered by the test mode, and the file
// it writes read back; a cancelled dialog writes nothing. Also the page's icon, which page mode
// shows in the browser's tab.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, launchDovira, openBrowser, type Launched } from './launcher';
import { importAndAnswer, makeMedia } from './seed';

const shots = join(buildDir, 'screenshots', 'export');
let dovira: Launched;
let profile: string;
let work: string;
let browser: BrowserContext;
let page: Page;

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  // Not "dovira-export-*": the program clears leftover export folders of that name at start.
  work = mkdtempSync(join(tmpdir(), 'dovira-json-out-'));
  dovira = await launchDovira();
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

const call = (name: string, ...args: unknown[]) =>
  page.evaluate(async ({ name, args }) => {
    const r = await fetch('/bridge/call', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name, args }) });
    return (await r.json()) as { result?: unknown; error?: string };
  }, { name, args });

const sections = ['Sources', 'Segments', 'Attempts', 'Mistakes', 'Reviews', 'Words', 'Sessions', 'Vocabulary', 'Occurrences'];

describe('Data.ExportJSON', () => {
  test('writes the chosen file with every section and the answers given', async () => {
    const lines = ['We sat by the sea.', 'I want to go home.'];
    const { sourceId, segments } = await importAndAnswer(page, makeMedia(work, lines), ['We sat by the see', 'I want to go home']);
    const path = join(work, 'out', 'my export.json');
    mkdirSync(join(work, 'out'));
    expect((await call('TestDialogs.QueueSave', path)).error).toBeUndefined();
    const r = await call('Data.ExportJSON');
    expect(r).toEqual({ result: path });
    expect((await call('TestDialogs.Asked')).result).toContainEqual(expect.stringMatching(/save/i));

    const text = readFileSync(path, 'utf8');
    expect(text.endsWith('}\n')).toBe(true);
    const doc = JSON.parse(text) as Record<string, unknown>;
    expect(Object.keys(doc)).toEqual(['Version', ...sections]);
    expect(doc.Version).toBe(2);
    for (const s of sections) expect(Array.isArray(doc[s]), s).toBe(true);

    const sources = doc.Sources as Record<string, unknown>[];
    expect(sources).toEqual([expect.objectContaining({ id: sourceId, kind: 'local', title: 'talk.mp3', status: 'ready' })]);
    // Paths on this machine stay out of the file.
    expect(text).not.toContain(dovira.dataDir);
    const segs = doc.Segments as Record<string, unknown>[];
    // Records come in the order of their keys; a segment's id is not tied to its place in the source.
    const byId = (a: unknown[], b: unknown[]) => String(a[0]).localeCompare(String(b[0]));
    expect(segs.map((g) => String(g.id))).toEqual(segs.map((g) => String(g.id)).sort());
    expect(segs.map((g) => [g.id, g.sourceId, g.text, g.index]).sort(byId)).toEqual(
      segments.map((g, i) => [g.id, sourceId, g.text, i]).sort(byId),
    );
    const attempts = doc.Attempts as Record<string, unknown>[];
    expect(attempts.map((a) => [a.SegmentID, a.Mode, a.Input]).sort()).toEqual([
      [segments[0].id, 'full', 'We sat by the see'],
      [segments[1].id, 'full', 'I want to go home'],
    ].sort());
    // "see" for "sea": one mistake, tied to the first answer.
    const mistakes = doc.Mistakes as Record<string, unknown>[];
    const first = attempts.find((a) => a.SegmentID === segments[0].id)!;
    expect(mistakes.length).toBeGreaterThan(0);
    for (const m of mistakes) {
      expect(Object.keys(m)).toEqual(['ID', 'AttemptID', 'Type', 'Pos', 'Expected', 'Got']);
      expect(m.AttemptID).toBe(first.ID);
    }
    expect(mistakes.some((m) => m.Got === 'see')).toBe(true);
    expect((doc.Reviews as { SegmentID: string }[]).map((v) => v.SegmentID).sort()).toEqual(segments.map((g) => g.id).sort());
    // Nothing but the chosen file is left beside it.
    expect(readdirSync(join(work, 'out'))).toEqual(['my export.json']);
  });

  test('a cancelled dialog answers "" and writes nothing; a relative path is refused', async () => {
    const before = readdirSync(work).sort();
    await call('TestDialogs.QueueSave', null);
    expect(await call('Data.ExportJSON')).toEqual({ result: '' });
    await call('TestDialogs.QueueSave', 'relative/export.json');
    const refused = await call('Data.ExportJSON');
    expect(refused.error).toMatch(/^invalid\.argument/);
    expect(readdirSync(work).sort()).toEqual(before);
  });
});

describe('page mode', () => {
  test('the page names its icon, and the host serves it as an image', async () => {
    const icons = await page.locator('link[rel="icon"]').evaluateAll((links: HTMLLinkElement[]) => links.map((l) => l.href));
    expect(icons.length).toBeGreaterThan(0);
    for (const href of icons) {
      const got = await page.evaluate(async (u) => {
        const r = await fetch(u);
        const bytes = new Uint8Array(await r.arrayBuffer());
        return { status: r.status, type: r.headers.get('Content-Type'), png: bytes[1] === 0x50 && bytes[2] === 0x4e && bytes[3] === 0x47 };
      }, href);
      expect(got).toEqual({ status: 200, type: expect.stringMatching(/^image\/png/), png: true });
    }
  });
});
