// Quitting while a read hangs (a file on a stalled drive), in a call or in an import's copy:
// SIGTERM still ends the program, the page's call hears that Dovira is closing, and the next start
// of the data folder opens with every answer given before and the import ready to retry. The test
// mode's "TestReads.*" make one read hang for good; a drive that stops answering (stallfs.py, on
// FUSE) makes every read of its files hang, whichever code reads, in page mode and in the window.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { typeThenQuit, virtualDisplay } from './display';
import { buildDir, doviraBin, goTo, launchDovira, openBrowser, stopWithin, type Launched } from './launcher';
import { importAndAnswer, makeFakeYtDlp, makeMedia } from './seed';
import { fuse, stallingDrive, type StallDrive } from './stalldrive';

const shots = join(buildDir, 'screenshots', 'quit');

let browser: BrowserContext;
let profile: string;
let work: string;

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  work = mkdtempSync(join(tmpdir(), 'dovira-quit-'));
  ({ browser, profile } = await openBrowser());
});

afterAll(async () => {
  await browser?.close();
  for (const dir of [profile, work]) if (dir) rmSync(dir, { recursive: true, force: true });
});

// A program that still waited when its quit deadline passed says so; the limits above only turn
// a hang into a failure, and this is what holds the quit to the product's ten seconds. A window's
// quit moves its deadline only while its page still takes keys typed before it (a busy machine
// hands them over slowly), up to a minute from the key.
const deadline = /did not finish within ([0-9.]+) s/;
function endedInTime(output: string) {
  const m = deadline.exec(output);
  if (!m) return;
  expect(m[1]).toBe('10.0');
}

// The page's own transport, for calls made inside the page.
async function call(page: Page, name: string, ...args: unknown[]) {
  return page.evaluate(async ({ name, args }) => {
    const r = await fetch('/bridge/call', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name, args }),
    });
    return (await r.json()) as { result?: unknown; error?: string };
  }, { name, args });
}

describe('quitting page mode', () => {
  test('SIGTERM while a Player.Load hangs in a read ends the program, and the next start has every answer', async () => {
    const dataDir = join(work, 'data');
    const media = join(work, 'media');
    mkdirSync(dataDir, { mode: 0o700 });
    mkdirSync(media);
    const lines = ['The ships left the harbour.', 'We sat by the sea.', 'Birds fly south.'];

    const first = await launchDovira({ dataDir });
    let page = await browser.newPage();
    page.setDefaultTimeout(120_000);
    let sourceId = '';
    try {
      await page.goto(first.url.href);
      await page.locator('.rail').waitFor();
      ({ sourceId } = await importAndAnswer(page, makeMedia(media, lines), ['The ships left the harbor.', 'We sat by the sea.', 'Birds fly.']));
      expect(await call(page, 'TestReads.Stall', sourceId)).toEqual({ result: null });
      // The load is left waiting in the page; the program is stopped while it hangs.
      await page.evaluate((id) => {
        (window as unknown as { load: Promise<unknown> }).load = fetch('/bridge/call', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ name: 'Player.Load', args: [id] }),
        }).then((r) => r.json(), (e: unknown) => ({ unreachable: String(e) }));
      }, sourceId);
      expect(await call(page, 'TestReads.WaitStalled')).toEqual({ result: true });

      expect(await stopWithin(first, 180_000)).toBe(0);
      endedInTime(first.output());
      expect(await page.evaluate(() => (window as unknown as { load: Promise<unknown> }).load))
        .toEqual({ error: 'bridge.unreachable: Dovira is closing' });
    } finally {
      await page.close();
      await first.stop();
    }

    // The data folder is free again, and what was answered before the quit is all there.
    const second = await launchDovira({ dataDir });
    page = await browser.newPage();
    page.setDefaultTimeout(120_000);
    try {
      await page.goto(second.url.href);
      await page.locator('.rail').waitFor();
      const overview = await call(page, 'Stats.Overview', 7);
      expect((overview.result as { totals: { attempts: number } }).totals.attempts).toBe(3);
      expect((await call(page, 'Library.Get', sourceId)).error).toBeUndefined();
      // The player answers again: the source loads.
      expect((await call(page, 'Player.Load', sourceId)).error).toBeUndefined();
    } finally {
      await page.close();
      expect(await second.stop()).toBe(0);
    }
  });

  test('SIGTERM while an import copies a file whose read hangs ends the program; the next start offers to retry it', async () => {
    const dataDir = join(work, 'copy-data');
    const media = join(work, 'copy-media');
    mkdirSync(dataDir, { mode: 0o700 });
    mkdirSync(media);
    const { mp3, srt } = makeMedia(media, ['The ships left the harbour.']);

    const first = await launchDovira({ dataDir });
    let page = await browser.newPage();
    page.setDefaultTimeout(120_000);
    let jobId = '';
    try {
      await page.goto(first.url.href);
      await page.locator('.rail').waitFor();
      expect(await call(page, 'TestReads.StallCopy', mp3)).toEqual({ result: null });
      const started = await call(page, 'Import.FromFiles', mp3, srt, { downloadVideo: false, maxHeight: 0 });
      expect(started.error).toBeUndefined();
      jobId = started.result as string;
      expect(await call(page, 'TestReads.WaitStalled')).toEqual({ result: true });
      expect(await stopWithin(first, 180_000)).toBe(0);
      endedInTime(first.output());
    } finally {
      await page.close();
      await first.stop();
    }

    const second = await launchDovira({ dataDir });
    page = await browser.newPage();
    page.setDefaultTimeout(120_000);
    type Job = { id: string; state: string; retryable: boolean; error: string };
    const job = async () => ((await call(page, 'Import.Jobs')).result as Job[]).find((j) => j.id === jobId);
    try {
      await page.goto(second.url.href);
      await page.locator('.rail').waitFor();
      // The copy of a file whose read hangs ends by itself once the drive's bound passed, naming
      // the file; a quit before that cuts it short. Either way Retry goes on with it.
      const cut = await job();
      expect(cut).toMatchObject({ state: 'failed', retryable: true });
      expect([
        'fetch.failed: The import stopped because Dovira closed before it finished. Retry to go on from where it stopped.',
        `store.io: The drive holding ${mp3} is not answering. Check that the disk or network share is connected, then try again.`,
      ]).toContain(cut!.error);
      expect((await call(page, 'Import.Retry', jobId)).error).toBeUndefined();
      await expect.poll(async () => (await job())?.state).toBe('done');
    } finally {
      await page.close();
      expect(await second.stop()).toBe(0);
    }
  });
});

// What the stalled run does, in either mode, once `go` exists: import a file, answer the one
// sentence left, choose a dictionary file and import it, then open the source (the player loads
// it and the peaks are asked for) and show its thumbnail. The player, the peaks, the thumbnail and both
// imports then read from the stalled drive. What it started goes to `report` as it goes.
interface StalledRun {
  // Written once the steps run: in the window only once its page's bridge is up, so the drive
  // answers until then.
  ready: string;
  go: string;
  sourceId: string;
  segmentId: string;
  dictionary: string;
  media: { mp3: string; srt: string };
}

// The steps as the page's code, for the page and the window's script alike. `call` answers a
// call's result or throws its error; `fire` starts one and does not wait; `media` maps a
// "dovira://" address to where this host serves it.
const stalledSteps = `async (run, call, fire, media, report) => {
  try {
    // The picture's address is this run's: each start hands out its own.
    const thumbUrl = (await call('Library.Get', run.sourceId)).thumbUrl;
    if (!thumbUrl) throw new Error('no picture address');
    await call('TestReads.Report', run.ready, 'ready');
    if (!(await call('TestReads.WaitFile', run.go))) throw new Error('no word to go');
    const importJob = await call('Import.FromFiles', run.media.mp3, run.media.srt, { downloadVideo: false, maxHeight: 0 });
    await call('Practice.Submit', run.segmentId, { mode: 'full', input: 'And here the clip comes to an end.', replays: 1, hintsUsed: 0, rate: 1, durationMs: 30000 });
    await call('TestDialogs.QueueOpen', [run.dictionary]);
    const selection = await call('Dictionary.SelectFiles');
    const dictJob = await call('Dictionary.BeginImport', { selectionToken: selection.token });
    // Last, as each holds a connection of the browser's few to the page host for good; the
    // picture first, so that it never waits for one behind the page's own.
    fetch(media(thumbUrl), { cache: 'no-store', mode: 'no-cors' }).catch(() => {});
    fire('Player.Load', run.sourceId);
    fire('Media.Peaks', run.sourceId, 0, 12000);
    await report(JSON.stringify({ importJob, dictJob }));
  } catch (e) {
    await report('failed: ' + String(e));
  }
}`;

// The script's steps from a test, as the page's own code: what they report goes to `file`.
function stepsScript(run: StalledRun, file: string, call: string, fire: string, media: string) {
  return `(${stalledSteps})(${JSON.stringify(run)}, ${call}, ${fire}, ${media},
    (text) => (${call})('TestReads.Report', ${JSON.stringify(file)}, text))`;
}

// What the steps reported, once they have.
async function reported(file: string, hung: () => string[]): Promise<{ importJob: string; dictJob: string }> {
  try {
    await expect.poll(() => existsSync(file)).toBe(true);
  } catch {
    throw new Error(`the steps never reported; reads hanging: ${JSON.stringify(hung())}`);
  }
  const text = readFileSync(file, 'utf8');
  expect(text).not.toMatch(/^failed/);
  return JSON.parse(text) as { importJob: string; dictJob: string };
}

describe('quitting while a drive has stopped answering', () => {
  let drive: StallDrive;
  let tools = '';

  beforeAll(async () => {
    if (!fuse) return;
    drive = await stallingDrive(join(work, 'drive'));
    tools = makeFakeYtDlp(join(work));
  });
  afterAll(async () => {
    await drive?.end();
  });

  // A data folder whose media cache lives on the drive (media moved to another disk), with a
  // linked clip (audio, video, thumbnail) of three sentences, two of them answered; and, on the
  // drive, a dictionary file and media to import.
  async function seeded(name: string): Promise<{ dataDir: string; run: StalledRun }> {
    const dataDir = join(work, `${name}-data`);
    mkdirSync(dataDir, { mode: 0o700 });
    mkdirSync(join(drive.backing, name, 'ingest'), { recursive: true });
    symlinkSync(join(drive.mount, name, 'ingest'), join(dataDir, 'ingest'));
    const inbox = join(drive.backing, name, 'inbox');
    mkdirSync(inbox);
    makeMedia(inbox, ['The ships left the harbour.']);
    writeFileSync(join(inbox, 'Harbour Words.csv'), 'word,phonetic,definition,translation,exchange\nharbour,ha:b@,n. a port for ships,,\n');

    const dovira = await launchDovira({ dataDir, tools: [tools] });
    const page = await browser.newPage();
    page.setDefaultTimeout(120_000);
    try {
      await page.goto(dovira.url.href);
      await page.locator('.rail').waitFor();
      const jobId = (await call(page, 'Import.FromURL', 'https://video.example/watch/clip1', { downloadVideo: true, maxHeight: 0 })).result as string;
      type Job = { id: string; state: string; sourceId: string };
      const job = async () => ((await call(page, 'Import.Jobs')).result as Job[]).find((j) => j.id === jobId);
      await expect.poll(async () => (await job())?.state).toBe('done');
      const sourceId = (await job())!.sourceId;
      const segments = (await call(page, 'Library.Segments', sourceId)).result as { id: string; text: string }[];
      expect(segments).toHaveLength(3);
      for (const seg of segments.slice(0, 2)) {
        const r = await call(page, 'Practice.Submit', seg.id, { mode: 'full', input: seg.text, replays: 1, hintsUsed: 0, rate: 1, durationMs: 30_000 });
        expect(r.error).toBeUndefined();
      }
      const listed = ((await call(page, 'Library.List')).result as { id: string; thumbUrl?: string }[]).find((s) => s.id === sourceId);
      expect(listed?.thumbUrl).toBeTruthy();
      const at = join(drive.mount, name, 'inbox');
      return {
        dataDir,
        run: {
          ready: join(work, `${name}-ready`),
          go: join(work, `${name}-go`),
          sourceId,
          segmentId: segments[2].id,
          dictionary: join(at, 'Harbour Words.csv'),
          media: { mp3: join(at, 'talk.mp3'), srt: join(at, 'talk.srt') },
        },
      };
    } finally {
      await page.close();
      expect(await dovira.stop()).toBe(0);
    }
  }

  // Once the steps run, every read of the clip's files and of the inbox hangs from now on; the
  // program has read what it reads at start. Then the steps go on.
  async function stallDrive(name: string, run: StalledRun, file: string) {
    try {
      await expect.poll(() => existsSync(run.ready)).toBe(true);
    } catch {
      // A step that failed before the word to go says why in the steps' report.
      const said = existsSync(file) ? readFileSync(file, 'utf8') : 'nothing';
      throw new Error(`the steps never began; they reported: ${said}; reads hanging: ${JSON.stringify(drive.stalled())}`);
    }
    drive.stall([`${name}/ingest/*`, `!${name}/ingest/*.json`, `${name}/inbox/*`]);
    writeFileSync(run.go, '');
  }

  // Waits until the player or the peaks, the thumbnail and both imports hang in their reads.
  async function readsHang(name: string) {
    await expect.poll(() => {
      const hung = drive.stalled().filter((p) => p.startsWith(name + '/'));
      return {
        dictionary: hung.some((p) => p.endsWith('/Harbour Words.csv')),
        import: hung.some((p) => /\/inbox\/talk\.(mp3|srt)$/.test(p)),
        thumbnail: hung.some((p) => /\/ingest\/.*\.(jpg|jpeg|webp|png)$/.test(p)),
        media: hung.some((p) => /\/ingest\/.*\.(m4a|ogg|mp4|wav|mp3)$/.test(p)),
      };
    }).toEqual({ dictionary: true, import: true, thumbnail: true, media: true });
  }

  // The stalled run, once its steps are under way: the drive stalls, the steps go on until every
  // read hangs, and SIGTERM still ends the program. Answers the jobs the steps started.
  async function stallAndQuit(name: string, run: StalledRun, file: string, dovira: Launched, ctrlQOn?: string) {
    await stallDrive(name, run, file);
    const jobs = await reported(file, () => drive.stalled());
    await readsHang(name);
    if (ctrlQOn) {
      // The window's own way out: Ctrl+Q arms the deadline, and the program ends by itself.
      const keys = typeThenQuit(ctrlQOn, '');
      expect(keys.status, keys.stderr).toBe(0);
      await expect.poll(() => existsSync(`/proc/${dovira.pid}`), { timeout: 180_000 }).toBe(false);
    }
    expect(await stopWithin(dovira, 180_000)).toBe(0);
    // Nothing was typed before Ctrl+Q: its bound stays ten seconds from the key.
    endedInTime(dovira.output());
    return jobs;
  }

  // The next start, with the drive answering again: every answer is there, the import cut short
  // offers Retry and goes on, and the dictionary import is no longer running.
  async function nextStart(dataDir: string, run: StalledRun, jobs: { dictJob: string; importJob: string }) {
    drive.stall([]);
    const dovira = await launchDovira({ dataDir, tools: [tools] });
    const page = await browser.newPage();
    page.setDefaultTimeout(120_000);
    type Job = { id: string; state: string; retryable: boolean; error: string };
    const job = async () => ((await call(page, 'Import.Jobs')).result as Job[]).find((j) => j.id === jobs.importJob);
    try {
      await page.goto(dovira.url.href);
      await page.locator('.rail').waitFor();
      const overview = await call(page, 'Stats.Overview', 7);
      expect((overview.result as { totals: { attempts: number } }).totals.attempts).toBe(3);
      // The copy of a file whose read hangs ends by itself once the drive's bound passed, naming
      // the file; a quit before that cuts it short. Either way Retry goes on with it.
      const cut = await job();
      expect(cut).toMatchObject({ state: 'failed', retryable: true });
      expect([
        'fetch.failed: The import stopped because Dovira closed before it finished. Retry to go on from where it stopped.',
        `store.io: The drive holding ${run.media.mp3} is not answering. Check that the disk or network share is connected, then try again.`,
      ]).toContain(cut!.error);
      const dictionary = (await call(page, 'Dictionary.ImportStatus', jobs.dictJob)).result as { state: string };
      expect(dictionary.state).not.toBe('running');
      expect(dictionary.state).not.toBe('queued');
      expect((await call(page, 'Player.Load', run.sourceId)).error).toBeUndefined();
      expect((await call(page, 'Import.Retry', jobs.importJob)).error).toBeUndefined();
      await expect.poll(async () => (await job())?.state).toBe('done');
    } finally {
      await page.close();
      expect(await dovira.stop()).toBe(0);
    }
  }

  test.skipIf(!fuse)('page mode: SIGTERM ends the program though the player, the peaks, a thumbnail and two imports hang in reads', async () => {
    const { dataDir, run } = await seeded('page');
    const dovira = await launchDovira({ dataDir, tools: [tools] });
    const page = await browser.newPage();
    page.setDefaultTimeout(120_000);
    let jobs = { dictJob: '', importJob: '' };
    try {
      await page.goto(dovira.url.href);
      await page.locator('.rail').waitFor();
      const file = join(work, 'page-jobs');
      const post = `(name, args) => fetch('/bridge/call', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name, args }) })`;
      const call = `async (name, ...args) => { const body = await (await (${post})(name, args)).json(); if (body.error) throw new Error(name + ': ' + body.error); return body.result; }`;
      const fire = `(name, ...args) => { (${post})(name, args).catch(() => {}); }`;
      const media = `(url) => window.__doviraHost.mediaBase + url.replace(/^dovira:\\/\\//, '')`;
      // Not awaited: the steps run on in the page while the drive stalls.
      void page.evaluate(stepsScript(run, file, call, fire, media)).catch(() => {});
      jobs = await stallAndQuit('page', run, file, dovira);
    } finally {
      await page.close();
      await dovira.stop();
    }
    await nextStart(dataDir, run, jobs);
  });

  test.skipIf(!fuse)('the window: Ctrl+Q ends the program though the player, the peaks, a thumbnail and two imports hang in reads', async () => {
    const { dataDir, run } = await seeded('window');
    const x = await virtualDisplay();
    // The page's bridge hands replies it did not ask for to nobody: the script takes its own.
    const script = join(work, 'window-script.js');
    const file = join(work, 'window-jobs');
    writeFileSync(script, `(() => {
  const handler = window.webkit.messageHandlers.dovira;
  const mine = new Map();
  let next = 1e9;
  const receive = window.__doviraReceive;
  window.__doviraReceive = (batch) => {
    const rest = [];
    for (const m of batch) {
      if (m.kind === 'reply' && mine.has(m.id)) { mine.get(m.id)(m); mine.delete(m.id); } else rest.push(m);
    }
    if (rest.length && receive) receive(rest);
  };
  const send = (name, args) => new Promise((ok) => { const id = ++next; mine.set(id, ok); handler.postMessage(JSON.stringify({ id, name, args })); });
  window.__stalledCall = async (name, ...args) => { const m = await send(name, args); if (typeof m.error === 'string') throw new Error(name + ': ' + m.error); return m.result; };
  window.__stalledFire = (name, ...args) => { send(name, args); };
  window.__stalledMedia = (url) => window.__doviraHost.mediaBase + url.replace(/^dovira:\\/\\//, '');
  ${stepsScript(run, file, 'window.__stalledCall', 'window.__stalledFire', 'window.__stalledMedia')};
})();
`);
    let jobs = { dictJob: '', importJob: '' };
    try {
      const dovira = await launchDovira({ dataDir, tools: [tools], window: { display: x.display, script } });
      try {
        jobs = await stallAndQuit('window', run, file, dovira, x.display);
      } finally {
        await dovira.stop();
      }
    } finally {
      x.end();
    }
    await nextStart(dataDir, run, jobs);
  });
  // A start whose data folder keeps its media on a drive that stops answering or fails: the start
  // reads no media (what it needs to know of them is their last check), so it opens; a stop
  // while it opens still ends it within the quit deadline; a read that fails costs no source.

  // What `answerAndNote` saved is there (three answers in all, and the note).
  async function expectAnswerAndNoteKept(page: Page) {
    expect(((await call(page, 'Stats.Overview', 7)).result as { totals: { attempts: number } }).totals.attempts).toBe(3);
    const words = (await call(page, 'Vocabulary.List', { query: '', archived: 'all', limit: 10 })).result as { items: { note: string }[] };
    expect(words.items.map((w) => w.note)).toEqual(['kept while the drive hung']);
  }

  async function answerAndNote(page: Page, run: StalledRun) {
    const answered = await call(page, 'Practice.Submit', run.segmentId, { mode: 'full', input: 'And here the clip comes to an end.', replays: 1, hintsUsed: 0, rate: 1, durationMs: 30000 });
    expect(answered.error).toBeUndefined();
    type Ctx = { segmentTextHash: string; segmentTextHashVersion: number; tokenizationVersion: number; lookupNormalizationVersion: number; tokens: { text: string; groupStart: number; groupEnd: number }[] };
    const ctx = (await call(page, 'Vocabulary.Context', run.segmentId, { tokenStart: 0, tokenLimit: 200 })).result as Ctx;
    const word = ctx.tokens.find((t) => /[a-z]/i.test(t.text))!;
    const added = await call(page, 'Vocabulary.Add', {
      segmentId: run.segmentId, segmentTextHash: ctx.segmentTextHash, segmentTextHashVersion: ctx.segmentTextHashVersion,
      tokenizationVersion: ctx.tokenizationVersion, lookupNormalizationVersion: ctx.lookupNormalizationVersion,
      tokenStart: word.groupStart, tokenEnd: word.groupEnd,
    });
    expect(added.error).toBeUndefined();
    const id = (added.result as { id: string }).id;
    expect((await call(page, 'Vocabulary.Update', { id, note: 'kept while the drive hung' })).error).toBeUndefined();
  }

  // A network share that stops answering to a stat or an open of one source's files, not only to
  // reads: nothing else waits for it. Today starts the day, an answer and a note are saved,
  // statistics, the library and the other source's waveform answer, the hung source's waveform
  // answers as not there yet, and the player plays the other source and stops, all while the
  // hung calls stay hung; the quit keeps its deadline, and the next start has the answer and the note.
  test.skipIf(!fuse)('page: a share that stops answering to stats and opens of a source holds up nothing else', async () => {
    const name = 'share';
    const { dataDir, run } = await seeded(name);
    // A second source, audio alone, whose files keep answering.
    const other = { sourceId: '', segmentId: '' };
    let hungJob = '';
    {
      const dovira = await launchDovira({ dataDir, tools: [tools] });
      const page = await browser.newPage();
      page.setDefaultTimeout(120_000);
      try {
        await page.goto(dovira.url.href);
        await page.locator('.rail').waitFor();
        const local = join(work, `${name}-local`);
        mkdirSync(local);
        const { mp3, srt } = makeMedia(local, ['Birds fly south in the autumn.']);
        const jobId = (await call(page, 'Import.FromFiles', mp3, srt, { downloadVideo: false, maxHeight: 0 })).result as string;
        type Job = { id: string; state: string; sourceId: string };
        const jobs = async () => (await call(page, 'Import.Jobs')).result as Job[];
        await expect.poll(async () => (await jobs()).find((j) => j.id === jobId)?.state).toBe('done');
        const all = await jobs();
        other.sourceId = all.find((j) => j.id === jobId)!.sourceId;
        hungJob = all.find((j) => j.sourceId === run.sourceId)!.id;
        other.segmentId = ((await call(page, 'Library.Segments', other.sourceId)).result as { id: string }[])[0].id;
        // Both waveforms are made while the drive answers.
        for (const id of [run.sourceId, other.sourceId]) {
          await expect.poll(async () => ((await call(page, 'Media.Peaks', id, 0, 1000)).result as { state: string }).state).toBe('available');
        }
      } finally {
        await page.close();
        expect(await dovira.stop()).toBe(0);
      }
    }

    const dovira = await launchDovira({ dataDir, tools: [tools] });
    const page = await browser.newPage();
    page.setDefaultTimeout(120_000);
    try {
      await page.goto(dovira.url.href);
      await page.locator('.rail').waitFor();
      // Every look at the first source's media hangs from now on (its import record aside).
      drive.stall([`!${name}/ingest/*/*.json`, `@${name}/ingest/${hungJob}/*`]);
      const peaks = call(page, 'Media.Peaks', run.sourceId, 0, 1000);
      await expect.poll(() => drive.stalled().some((p) => p.startsWith(`stat ${name}/ingest/${hungJob}/`))).toBe(true);
      // The waveform of the hung source answers by itself: not there yet.
      expect(((await peaks).result as { state: string }).state).toBe('unavailable');

      await answerAndNote(page, run);
      expect(((await call(page, 'Stats.Overview', 7)).result as { totals: { attempts: number } }).totals.attempts).toBe(3);
      const listed = (await call(page, 'Library.List')).result as { id: string }[];
      expect(listed.map((s) => s.id).sort()).toEqual([run.sourceId, other.sourceId].sort());
      expect((await call(page, 'Library.Get', run.sourceId)).error).toBeUndefined();
      expect(((await call(page, 'Media.Peaks', other.sourceId, 0, 1000)).result as { state: string }).state).toBe('available');

      // The player: the hung source's load answers with the drive's error, naming the file; the
      // other source loads, plays and stops.
      expect((await call(page, 'Player.Load', run.sourceId)).error)
        .toMatch(new RegExp(`^store\\.io: The drive holding ${drive.mount}/${name}/ingest/${hungJob}/\\S+ is not answering\\.`));
      expect((await call(page, 'Player.Load', other.sourceId)).error).toBeUndefined();
      expect((await call(page, 'Player.PlaySegment', other.segmentId, { rate: 1, padMs: 0, loop: false, tailMs: 0 })).error).toBeUndefined();
      expect((await call(page, 'Player.Stop')).error).toBeUndefined();

      // Today is drawn, with the new sentences its own, and offers the day: to carry on when the
      // answer above was one of them (the day took them in as the page opened), else to start.
      await goTo(page, '/today');
      await page.reload();
      await expect.poll(() => page.locator('.today-start').textContent()).toMatch(/^(Start the day|Carry on)/);
      mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: join(shots, 'share-today.png'), animations: 'disabled' });
      // The hung source's workspace says which file cannot be read, keeps its sentences and
      // offers Try again, which the keys alone reach and press.
      await goTo(page, `/library/${encodeURIComponent(run.sourceId)}`);
      const alert = page.getByRole('alert');
      await expect.poll(() => alert.textContent()).toMatch(new RegExp(`The drive holding ${drive.mount}/${name}/ingest/${hungJob}/\\S+ is not answering`));
      await page.getByText('And here the clip comes to an end.').waitFor();
      const retry = page.getByRole('button', { name: 'Try again' });
      for (let i = 0; i < 60 && !(await retry.evaluate((b) => b === document.activeElement)); i++) await page.keyboard.press('Tab');
      expect(await retry.evaluate((b) => b === document.activeElement)).toBe(true);
      await page.screenshot({ path: join(shots, 'share-workspace-1280.png'), animations: 'disabled' });
      await page.setViewportSize({ width: 480, height: 360 });
      await page.screenshot({ path: join(shots, 'share-workspace-480.png'), animations: 'disabled' });
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.keyboard.press('Enter');
      await expect.poll(() => alert.textContent()).toMatch(/is not answering/);
    } finally {
      await page.close();
      expect(await stopWithin(dovira, 180_000)).toBe(0);
      endedInTime(dovira.output());
    }

    drive.stall([]);
    const again = await launchDovira({ dataDir, tools: [tools] });
    const next = await browser.newPage();
    try {
      await next.goto(again.url.href);
      await next.locator('.rail').waitFor();
      await expectAnswerAndNoteKept(next);
    } finally {
      await next.close();
      expect(await again.stop()).toBe(0);
    }
  });

  for (const mode of ['page', 'window'] as const) {
    test.skipIf(!fuse)(`${mode}: a start whose media reads hang opens, answers while a peaks read hangs, and ends on SIGTERM`, async () => {
      const name = `open-${mode}`;
      const { dataDir, run } = await seeded(name);
      if (mode === 'page') {
        // The clip's peaks, made while the drive answers, so that a later read of them hangs.
        const first = await launchDovira({ dataDir, tools: [tools] });
        const page = await browser.newPage();
        try {
          await page.goto(first.url.href);
          await page.locator('.rail').waitFor();
          await expect.poll(async () => ((await call(page, 'Media.Peaks', run.sourceId, 0, 1000)).result as { state: string }).state)
            .toBe('available');
        } finally {
          await page.close();
          expect(await first.stop()).toBe(0);
        }
      }
      // Every read of the clip's files hangs from the start on; only the import records answer.
      drive.stall([`${name}/ingest/*`, `!${name}/ingest/*.json`]);
      const x = mode === 'window' ? await virtualDisplay() : null;
      try {
        const dovira = await launchDovira({ dataDir, tools: [tools], ...(x ? { window: { display: x.display } } : {}) });
        try {
          expect(drive.stalled().filter((p) => p.startsWith(name + '/'))).toEqual([]);
          if (mode === 'page') {
            const page = await browser.newPage();
            page.setDefaultTimeout(120_000);
            try {
              await page.goto(dovira.url.href);
              await page.locator('.rail').waitFor();
              // The peaks' read hangs; answers, notes and statistics do not wait for it.
              void call(page, 'Media.Peaks', run.sourceId, 0, 1000).catch(() => {});
              await expect.poll(() => drive.stalled().some((p) => p.startsWith(name + '/') && /\.peaks$/.test(p))).toBe(true);
              await answerAndNote(page, run);
              expect(((await call(page, 'Stats.Overview', 7)).result as { totals: { attempts: number } }).totals.attempts).toBe(3);
            } finally {
              await page.close();
            }
          }
        } finally {
          expect(await stopWithin(dovira, 180_000)).toBe(0);
          endedInTime(dovira.output());
        }
      } finally {
        x?.end();
      }
      // What was answered while the drive hung is kept.
      drive.stall([]);
      if (mode === 'page') {
        const again = await launchDovira({ dataDir, tools: [tools] });
        const page = await browser.newPage();
        try {
          await page.goto(again.url.href);
          await page.locator('.rail').waitFor();
          await expectAnswerAndNoteKept(page);
        } finally {
          await page.close();
          expect(await again.stop()).toBe(0);
        }
      }
    });

    test.skipIf(!fuse)(`${mode}: SIGTERM while the start meets an import folder whose reads hang ends the program within the quit deadline`, async () => {
      const name = `opening-${mode}`;
      const { dataDir } = await seeded(name);
      // Everything of the import folder hangs, its records too: the start reads them within the
      // drive's bound and goes on past them; a stop meanwhile still ends it in time.
      drive.stall([`${name}/ingest/*`]);
      const x = mode === 'window' ? await virtualDisplay() : null;
      try {
        let started: { pid: number; output: () => string; exited: Promise<number | null> } | undefined;
        const launch = launchDovira({ dataDir, tools: [tools], ...(x ? { window: { display: x.display } } : {}), onSpawn: (s) => (started = s) });
        const served = launch.then((d) => d, () => null);
        await expect.poll(() => drive.stalled().some((p) => p.startsWith(name + '/'))).toBe(true);
        process.kill(started!.pid, 'SIGTERM');
        let timer: NodeJS.Timeout | undefined;
        const code = await Promise.race([started!.exited, new Promise<'hung'>((ok) => { timer = setTimeout(() => ok('hung'), 180_000); })]);
        clearTimeout(timer);
        if (code === 'hung') process.kill(started!.pid, 'SIGKILL');
        expect(code).not.toBe('hung');
        endedInTime(started!.output());
        await served;
      } finally {
        x?.end();
        drive.stall([]);
      }
    });
  }

  test.skipIf(!fuse)('a read that fails at a start costs no source: it plays once the drive answers again', async () => {
    const name = 'eio';
    const { dataDir, run } = await seeded(name);
    // A library whose files were never checked by this start's means (made by an earlier
    // version): the start reads them, and every read of the clip's picture fails.
    for (const job of readdirSync(join(drive.backing, name, 'ingest'))) {
      rmSync(join(drive.backing, name, 'ingest', job, '.checked.json'), { force: true });
    }
    drive.stall([`~${name}/ingest/*.jpg`, `~${name}/ingest/*.jpeg`, `~${name}/ingest/*.webp`, `~${name}/ingest/*.png`]);
    const dovira = await launchDovira({ dataDir, tools: [tools] });
    const page = await browser.newPage();
    page.setDefaultTimeout(120_000);
    type Job = { id: string; sourceId: string; state: string };
    const clip = async () => ((await call(page, 'Import.Jobs')).result as Job[]).find((j) => j.sourceId === run.sourceId);
    try {
      await page.goto(dovira.url.href);
      await page.locator('.rail').waitFor();
      await expect.poll(() => drive.failed().some((p) => p.startsWith(name + '/'))).toBe(true);
      // The check that met the failure is over once the job's record could be written again;
      // the job and its source are as they were.
      expect((await clip())?.state).toBe('done');
      drive.stall([]);
      expect((await call(page, 'Player.Load', run.sourceId)).error).toBeUndefined();
      expect(((await call(page, 'Library.Get', run.sourceId)).result as { status: string }).status).toBe('ready');
    } finally {
      await page.close();
      expect(await dovira.stop()).toBe(0);
    }
  });
});
