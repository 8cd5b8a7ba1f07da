// The Settings screen on the real program: the section list, a rebound shortcut that survives a
// reload, practice choices kept on this device, the download tools and the whisper program as the
// real detector finds them in tool folders that hold ffmpeg and a fake whisper-cli but no yt-dlp, an AI
// provider against a loopback chat server with its key in the test keyring, translation profiles
// against a loopback model server, dictionaries through the real dictionary service, and speech
// model imports and a failed download against a speech-model catalogue of the test run.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { chmodSync, closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, symlinkSync, writeFileSync, ftruncateSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { createServer, type IncomingHttpHeaders, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, goTo, launchDovira, openBrowser, type Launched } from './launcher';

const shots = join(buildDir, 'screenshots', 'settings');
let dovira: Launched;
let profile: string;
let tools: string;
let browser: BrowserContext;
let page: Page;
let files: string;
let servers: Server[] = [];
const chatHeaders: IncomingHttpHeaders[] = [];
let chatPort = 0;
let modelPort = 0;

// Answers as an OpenAI-compatible chat API does, and remembers what it was sent.
function fakeChatServer(): Server {
  return createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      if (req.method === 'POST' && req.url === '/v1/chat/completions') {
        chatHeaders.push(req.headers);
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ choices: [{ message: { content: 'OK' }, finish_reason: 'stop' }] }));
        return;
      }
      res.writeHead(404);
      res.end();
    });
  });
}

// Answers as a local model server does, for one installed model "llama3".
function fakeModelServer(): Server {
  return createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      const send = (v: unknown) => {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(v));
      };
      if (req.url === '/api/version') return send({ version: '0.5.7' });
      if (req.url === '/api/tags') return send({ models: [{ name: 'llama3:latest', model: 'llama3:latest', digest: 'a'.repeat(64), size: 4661224676, details: { format: 'gguf' } }] });
      if (req.url === '/api/show') return send({ details: { format: 'gguf' }, model_info: { 'general.architecture': 'llama' }, capabilities: ['completion'] });
      res.writeHead(404);
      res.end();
    });
  });
}

async function listen(server: Server): Promise<number> {
  servers.push(server);
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  return (server.address() as AddressInfo).port;
}

// A model file of `size` bytes: random bytes, or a hole when it is large; answers its SHA-256.
function modelFile(path: string, size: number): string {
  if (size <= 4_000_000) {
    const bytes = randomBytes(size);
    writeFileSync(path, bytes);
    return createHash('sha256').update(bytes).digest('hex');
  }
  const fd = openSync(path, 'w');
  ftruncateSync(fd, size);
  closeSync(fd);
  const hash = createHash('sha256');
  const zeros = Buffer.alloc(1 << 20);
  for (let left = size; left > 0; left -= zeros.length) hash.update(left >= zeros.length ? zeros : zeros.subarray(0, left));
  return hash.digest('hex');
}

const pinned = (rev: string, file: string) => `https://huggingface.co/ggerganov/whisper.cpp/resolve/${rev}/${file}`;

// The speech-model catalogue of this run: files made here, the pinned addresses kept, and the
// model host's name led to a closed loopback port, so a download fails without leaving the machine.
function modelCatalogue(dir: string): string {
  const english = '5359861c739e955e79d9a303bcbc70fb988958b1';
  const closed = spawnSync('python3', ['-c', 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'], { encoding: 'utf8' });
  const path = join(dir, 'catalogue.json');
  writeFileSync(path, JSON.stringify({
    models: [
      { id: 'base.en', filename: 'ggml-base.en.bin', size: 2_000_000, sha256: modelFile(join(dir, 'ggml-base.en.bin'), 2_000_000), url: pinned(english, 'ggml-base.en.bin') },
      { id: 'small.en', filename: 'ggml-small.en.bin', size: 487614201, sha256: modelFile(join(dir, 'ggml-small.en.bin'), 487614201), url: pinned(english, 'ggml-small.en.bin') },
      { id: 'large-v3-turbo', filename: 'ggml-large-v3-turbo.bin', size: 1000, sha256: 'c'.repeat(64),
        url: pinned('98aa99a0a9db05ae2342309f5096248665f7cba3', 'ggml-large-v3-turbo.bin') },
    ],
    connectTo: [`huggingface.co:443:127.0.0.1:${closed.stdout.trim()}`],
  }));
  return path;
}

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  tools = mkdtempSync(join(tmpdir(), 'dovira-tools-'));
  for (const name of ['ffmpeg', 'ffprobe']) symlinkSync(`/usr/bin/${name}`, join(tools, name));
  writeFileSync(join(tools, 'whisper-cli'), "#!/bin/sh\necho 'whisper.cpp version: v1.9.5' >&2\n");
  chmodSync(join(tools, 'whisper-cli'), 0o755);
  files = mkdtempSync(join(tmpdir(), 'dovira-settings-files-'));
  const csv = 'word,phonetic,definition,translation,exchange\n';
  writeFileSync(join(files, 'first.csv'), csv + 'apple,/ap/,n. a fruit,Apfel,s:apples\n');
  writeFileSync(join(files, 'second.csv'), csv + 'pear,/pe/,n. a fruit,Birne,s:pears\n');
  const catalogue = modelCatalogue(files);
  chatPort = await listen(fakeChatServer());
  modelPort = await listen(fakeModelServer());
  dovira = await launchDovira({ tools: [tools], env: { DOVIRA_TEST_MODEL_CATALOG: catalogue } });
  ({ browser, profile } = await openBrowser());
  page = await browser.newPage();
  page.setDefaultTimeout(120_000);
  await page.goto(dovira.url.href);
  await page.locator('.rail').waitFor();
});

afterAll(async () => {
  await browser?.close();
  if (dovira) await dovira.stop();
  for (const server of servers) server.close();
  for (const dir of [profile, tools, files]) if (dir) rmSync(dir, { recursive: true, force: true });
});

async function call(name: string, ...args: unknown[]) {
  return page.evaluate(async ([n, a]) => {
    const r = await fetch('/bridge/call', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: n, args: a }) });
    const body = (await r.json()) as { result?: unknown; error?: string };
    if (body.error) throw new Error(`${n}: ${body.error}`);
    return body.result;
  }, [name, args] as const);
}

const configFile = () => join(dovira.dataDir, 'config.json');
const config = () => (existsSync(configFile()) ? JSON.parse(readFileSync(configFile(), 'utf8')) : {}) as Record<string, unknown>;

async function shoot(name: string) {
  await page.screenshot({ path: join(shots, `${name}-1280.png`), fullPage: true });
  await page.setViewportSize({ width: 480, height: 360 });
  // The screen scrolls inside the window: bring the section itself into the picture.
  await page.locator('.settings-content').evaluate((el) => el.scrollIntoView());
  await page.screenshot({ path: join(shots, `${name}-480.png`) });
  await page.setViewportSize({ width: 1280, height: 800 });
}

// The window at its largest and smallest size with the focused control in sight.
async function shootFocus(name: string) {
  for (const [w, h] of [[1280, 800], [480, 360]]) {
    await page.setViewportSize({ width: w, height: h });
    await page.evaluate(() => document.activeElement?.scrollIntoView({ block: 'center' }));
    await page.screenshot({ path: join(shots, `${name}-${w}x${h}.png`) });
  }
  await page.setViewportSize({ width: 1280, height: 800 });
}

const go = (hash: string) => goTo(page, hash);

const current = () => page.locator('.settings-nav [aria-current="page"]').textContent();

describe('settings', () => {
  test('a rebound shortcut works after a reload and the old one no longer does', async () => {
    await go('/settings?section=keyboard');
    await expect.poll(current).toBe('Keyboard');
    const change = page.getByRole('button', { name: 'Change: Go to Statistics' });
    await change.click();
    await page.keyboard.press('Control+9');
    await expect.poll(() => change.getAttribute('aria-pressed')).toBe('false');
    await page.screenshot({ path: join(shots, 'keyboard-1280.png') });
    await page.reload();
    await page.locator('.rail').waitFor();
    await go('/today');
    await page.keyboard.press('Control+5');
    await page.waitForTimeout(300);
    expect(await page.evaluate(() => location.hash)).toBe('#/today');
    await page.keyboard.press('Control+9');
    await expect.poll(() => page.evaluate(() => location.hash)).toBe('#/stats');
  });

  test('practice choices are kept on this device', async () => {
    await go('/settings?section=practice');
    await expect.poll(current).toBe('Practice');
    await page.getByRole('radio', { name: '2 times' }).check();
    await page.getByRole('radio', { name: '3 s' }).check();
    await page.getByRole('checkbox', { name: 'Grade each sentence myself' }).check();
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('dovira.practice.v1') ?? '{}'));
    expect(stored).toMatchObject({ autoReplay: 2, replayGapMs: 3000, manualGrade: true });
    await page.reload();
    await page.locator('.settings').waitFor();
    expect(await page.getByRole('radio', { name: '2 times' }).isChecked()).toBe(true);
    await page.screenshot({ path: join(shots, 'practice-1280.png') });
  });

  test('download tools: ffmpeg ready, yt-dlp missing with the install line', async () => {
    await go('/settings?section=tools');
    const rows = page.locator('.tool-row');
    await expect.poll(() => rows.count()).toBe(2);
    const row = (name: string) => page.locator('.tool-row', { hasText: name });
    expect(await row('ffmpeg').locator('.badge').textContent()).toBe('Ready');
    expect(await row('yt-dlp').locator('.badge').textContent()).toBe('Not found');
    expect(await page.locator('.settings-card').textContent()).toContain('pipx install "yt-dlp[default]"');
    await page.screenshot({ path: join(shots, 'tools-1280.png') });
    await page.setViewportSize({ width: 480, height: 360 });
    await page.screenshot({ path: join(shots, 'tools-480.png') });
    await page.setViewportSize({ width: 1280, height: 800 });
    await go('/settings?section=nothing');
    await expect.poll(current).toBe('Appearance');
    await page.screenshot({ path: join(shots, 'appearance-1280.png') });
  });

  test('speech: the whisper program is ready; one model file imported, another import cancelled; a failed download shows its link', async () => {
    await go('/settings?section=speech');
    const whisper = page.locator('.tool-row', { hasText: 'Whisper program' });
    await expect.poll(() => whisper.locator('.badge').textContent()).toBe('Ready');
    expect(await whisper.textContent()).toContain('Version 1.9.5');
    const row = (id: string) => page.locator(`[data-model="${id}"]`);
    await expect.poll(() => row('base.en').locator('.badge').textContent()).toBe('Not installed');

    await call('TestDialogs.QueueOpen', [join(files, 'ggml-base.en.bin')]);
    await page.getByRole('button', { name: 'Import model file…' }).click();
    await expect.poll(() => page.locator('.toast', { hasText: 'The base.en model is ready.' }).count(), { timeout: 120_000 }).toBe(1);
    await expect.poll(() => row('base.en').locator('.badge').textContent()).toMatch(/^(Verified|Installed)$/);
    await shoot('speech');

    // A model file under a name of its own: the refusal names the file names that are accepted.
    writeFileSync(join(files, 'my-whisper.bin'), 'not a catalogue name');
    await call('TestDialogs.QueueOpen', [join(files, 'my-whisper.bin')]);
    await page.getByRole('button', { name: 'Import model file…' }).click();
    const refused = page.locator('.toast', { hasText: '“my-whisper.bin” is not the name of a speech model' });
    await refused.waitFor({ timeout: 120_000 });
    expect(await refused.textContent()).toContain('Accepted names: ggml-base.en.bin, ggml-small.en.bin, ggml-large-v3-turbo.bin.');
    await shoot('speech-import-unknown-name');
    await refused.getByRole('button', { name: 'Dismiss' }).click();

    // A file that is no model file at all: the refusal says what is wrong with it.
    writeFileSync(join(files, 'notes.txt'), 'just notes');
    await call('TestDialogs.QueueOpen', [join(files, 'notes.txt')]);
    await page.getByRole('button', { name: 'Import model file…' }).click();
    const notModel = page.locator('.toast', { hasText: '“notes.txt” is not a speech model file.' });
    await notModel.waitFor({ timeout: 120_000 });
    expect(await page.locator('.toast', { hasText: 'Check the supplied values' }).count()).toBe(0);
    await shoot('speech-import-not-a-model');
    await notModel.getByRole('button', { name: 'Dismiss' }).click();

    await call('TestDialogs.QueueOpen', [join(files, 'ggml-small.en.bin')]);
    await page.getByRole('button', { name: 'Import model file…' }).click();
    const importing = page.locator('.model-import');
    await importing.getByRole('button', { name: 'Cancel' }).click({ timeout: 120_000 });
    await expect.poll(() => importing.count(), { timeout: 120_000 }).toBe(0);
    const jobs = (await call('Import.Jobs')) as { id: string; state: string; title: string }[];
    expect(jobs.filter((j) => j.id.startsWith('model:')).map((j) => [j.title, j.state])).toEqual([
      ['ggml-base.en.bin', 'done'],
      ['ggml-small.en.bin', 'cancelled'],
    ]);
    expect(await row('small.en').locator('.badge').textContent()).toBe('Not installed');
    expect(await page.locator('.toast', { hasText: 'cancel' }).count()).toBe(0);

    // A download that cannot reach the model host: the failure, "Try again", and the pinned
    // link the help text promises, to fetch the file by hand.
    const large = row('large-v3-turbo');
    await large.getByRole('button', { name: 'Download' }).click();
    await large.locator('.field-error').waitFor({ timeout: 120_000 });
    expect(await large.locator('.field-error').textContent()).toBe('The download failed. Check your network and try again; it continues where it stopped.');
    expect(await large.getByRole('button', { name: 'Try again' }).count()).toBe(1);
    const link = large.getByLabel('Download link for ggml-large-v3-turbo.bin');
    expect(await link.textContent()).toBe('https://huggingface.co/ggerganov/whisper.cpp/resolve/98aa99a0a9db05ae2342309f5096248665f7cba3/ggml-large-v3-turbo.bin');
    expect(await large.getByRole('button', { name: 'Copy link' }).count()).toBe(1);
    await shoot('speech-download-failed');

    // The test mode opens nothing on the desktop: the model folder is named, not shown.
    await call('ASR.RevealModels');
    await expect.poll(() => /Opened file: (.*)\n/.exec(dovira.output())?.[1], { timeout: 120_000 }).toBe(join(dovira.dataDir, 'models', 'whisper'));
  });

  test('AI: the provider set up, its key saved and tested; the key is only in the keyring', async () => {
    const key = 'sk-dovira-e2e-7f3a9c';
    const before = (await call('Settings.Get')) as Record<string, unknown>;
    await go('/settings?section=ai');
    await page.getByRole('radio', { name: 'OpenAI-compatible API' }).check();
    await page.getByRole('textbox', { name: 'Model' }).fill('gpt-test');
    await page.getByRole('textbox', { name: 'Base URL' }).fill(`http://example.com:${chatPort}/v1`);
    expect(await page.getByRole('button', { name: 'Save settings' }).isDisabled()).toBe(true);
    await page.getByRole('textbox', { name: 'Base URL' }).fill(`http://127.0.0.1:${chatPort}/v1`);
    await page.getByRole('button', { name: 'Save settings' }).click();
    await page.getByText('Saved', { exact: true }).waitFor();
    // By keys: the field, Tab to Save key, Enter. Saved, the button is disabled with the emptied
    // field, and the focus is back in the field, not on the page.
    await page.getByLabel('API key').fill(key);
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Save key');
    await page.keyboard.press('Enter');
    await page.getByText(/^Key saved · /).waitFor();
    expect(await page.getByLabel('API key').inputValue()).toBe('');
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('type'))).toBe('password');
    await shootFocus('ai-key-saved');
    await page.getByRole('button', { name: 'Test connection' }).click();
    await page.getByText('Connection works').waitFor({ timeout: 120_000 });
    expect(chatHeaders.at(-1)?.authorization).toBe(`Bearer ${key}`);
    await shoot('ai');

    expect(config()).toMatchObject({ aiProvider: 'openai-compatible', aiModel: 'gpt-test', aiBaseURL: `http://127.0.0.1:${chatPort}/v1` });
    const { aiProvider: _p, aiModel: _m, aiBaseURL: _b, ...rest } = (await call('Settings.Get')) as Record<string, unknown>;
    const { aiProvider: _p0, aiModel: _m0, aiBaseURL: _b0, ...restBefore } = before;
    expect(rest).toEqual(restBefore);
    const storage = await page.evaluate(() => JSON.stringify([{ ...localStorage }, { ...sessionStorage }]));
    expect(storage).not.toContain(key);
    expect(await page.content()).not.toContain(key);
    expect(readFileSync(configFile(), 'utf8')).not.toContain(key);
  });

  test('translation: an Ollama profile added, tested, selected and removed; only the target language changes', async () => {
    await go('/settings?section=translation');
    await page.getByText('No translation profile yet. Add one below; practice works without translation.').waitFor();
    await page.getByRole('textbox', { name: 'Name' }).fill('Local model');
    await page.getByRole('textbox', { name: 'Port' }).fill(` ${modelPort} `);
    await page.getByRole('textbox', { name: 'Model' }).fill('llama3');
    await page.getByRole('button', { name: 'Add profile' }).click();
    await page.getByText('Profile added. Select it to use it.').waitFor();
    expect(await page.locator('.profile-row').textContent()).toContain(`Ollama · 127.0.0.1:${modelPort} · llama3`);
    await page.getByRole('button', { name: 'Test connection' }).click();
    await page.getByText(/^Connected\. This only shows/).waitFor({ timeout: 120_000 });
    // The choice shows once the back end has it: a click, then the answer.
    await page.getByRole('radio', { name: 'Use this profile Local model' }).click();
    await page.getByText('Translation is on: Local model').waitFor();
    expect(await page.getByText(/^Sent to Ollama on this computer/).count()).toBe(1);

    const before = config();
    await page.getByRole('combobox', { name: 'Translate into' }).selectOption('ja');
    await expect.poll(() => (config().translation as Record<string, unknown> | undefined)?.targetLang).toBe('ja');
    const after = config();
    expect({ ...after, translation: { ...(after.translation as object), targetLang: 'zh-Hans' } }).toEqual({
      ...before,
      translation: { ...(before.translation as object), targetLang: 'zh-Hans' },
    });
    await shoot('translation');

    await page.getByRole('button', { name: 'Delete' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    await expect.poll(() => page.locator('.profile-row').count()).toBe(0);
    expect(await page.getByText('Translation is on: Local model').count()).toBe(0);
  });

  test('dictionaries: added through the dialog, followed, enabled, reordered and uninstalled', async () => {
    await go('/settings?section=dictionaries');
    await page.getByText('No dictionaries yet').waitFor();
    expect(await page.locator('.settings-card').first().textContent()).toContain('StarDict dictionaries');
    for (const name of ['first.csv', 'second.csv']) {
      await call('TestDialogs.QueueOpen', [join(files, name)]);
      await page.getByRole('button', { name: 'Add dictionary…' }).click();
      await page.getByText(new RegExp(`^${name.replace('.', '\\.')} · \\d+ B$`)).waitFor();
      await page.getByRole('button', { name: 'Import', exact: true }).focus();
      await page.keyboard.press('Enter');
      // The last job's status stays until the new one is followed.
      await page.getByText('Chosen files').waitFor({ state: 'hidden' });
      // A new dictionary is switched on as soon as it is installed.
      await page.locator('.dict-job', { hasText: `“${name.replace('.csv', '')}” is installed and in use` }).waitFor({ timeout: 120_000 });
      // Import went with the chosen files, Cancel with the job: the focus is on Add dictionary.
      await expect.poll(() => page.evaluate(() => document.activeElement?.textContent)).toBe('Add dictionary…');
      if (name === 'first.csv') await shootFocus('dictionary-imported');
    }
    const rows = page.locator('.dict-row');
    await expect.poll(() => rows.count()).toBe(2);
    const titles = () => rows.locator('.dict-title').allTextContents();
    const [top, bottom] = await titles();
    const use = page.getByRole('checkbox', { name: `Use ${top}` });
    await expect.poll(() => use.isChecked()).toBe(true);
    expect(((await call('Dictionary.List')) as { enabled: boolean }[]).map((d) => d.enabled)).toEqual([true, true]);
    await use.click();
    await expect.poll(() => use.isChecked()).toBe(false);
    expect(((await call('Dictionary.List')) as { enabled: boolean; active: { title: string } }[]).find((d) => d.active.title === top)?.enabled).toBe(false);
    await shoot('dictionaries');

    await page.getByRole('button', { name: `${bottom}: Move up` }).click();
    await expect.poll(titles).toEqual([bottom, top]);
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe(`${bottom}: Move down`);
    const listed = (await call('Dictionary.List')) as { priority: number; active: { title: string } }[];
    expect(listed.sort((a, b) => a.priority - b.priority).map((d) => d.active.title)).toEqual([bottom, top]);

    await page.locator('.dict-row', { hasText: top }).getByRole('button', { name: 'Uninstall' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Uninstall' }).click();
    // The uninstall is followed: its stage while it runs, or its end once a quick one has ended.
    await page.locator('.dict-job', { hasText: /Uninstalling|^The dictionary was uninstalled\.$/ }).waitFor();
    await expect.poll(titles, { timeout: 120_000 }).toEqual([bottom]);
  });

  test('every section at both window sizes', async () => {
    for (const section of ['appearance', 'practice', 'keyboard', 'tools', 'speech', 'ai', 'translation', 'dictionaries', 'about']) {
      await go(`/settings?section=${section}`);
      await page.locator('.settings-content > *').first().waitFor();
      // Sections rise into place: the picture waits for them to stand still.
      await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().iterations === Infinity));
      await shoot(`all-${section}`);
    }
  });
});

describe('keys that lead where they say', () => {
  const focusedName = () => page.evaluate(() => document.activeElement?.textContent ?? '');

  test('"Customise in Settings" in the shortcuts dialog opens the Keyboard section', async () => {
    await go('/today');
    await page.locator('h1').waitFor();
    await page.keyboard.press('Shift+Slash');
    const dialog = page.locator('dialog.dialog[open]');
    await dialog.waitFor();
    const customise = dialog.getByRole('button', { name: 'Customise in Settings' });
    for (let i = 0; i < 40 && (await focusedName()) !== 'Customise in Settings'; i++) await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await expect.poll(() => page.evaluate(() => location.hash)).toBe('#/settings?section=keyboard');
    await expect.poll(current).toBe('Keyboard');
    expect(await customise.count()).toBe(0);
  });

  test('the Appearance panel opened from the command palette closes with Escape, as its hint says', async () => {
    await go('/stats');
    await page.locator('h1').waitFor();
    await page.keyboard.press('Control+K');
    await page.locator('.palette-input').waitFor();
    await page.keyboard.type('change theme');
    await expect.poll(() => page.locator('.palette-option[aria-selected="true"]').textContent()).toMatch(/^Change theme/);
    await page.keyboard.press('Enter');
    const panel = page.getByRole('dialog', { name: 'Appearance' });
    await panel.waitFor();
    await expect.poll(() => page.locator('dialog.palette[open]').count()).toBe(0);
    // The focus is in the panel, on the chosen theme.
    await expect.poll(() => page.evaluate(() => document.activeElement?.closest('.appearance') !== null)).toBe(true);
    await page.keyboard.press('Escape');
    await expect.poll(() => panel.count()).toBe(0);
  });

  test('Escape gives up a key change and its refusal with it', async () => {
    await go('/settings?section=keyboard');
    await expect.poll(current).toBe('Keyboard');
    const change = page.getByRole('button', { name: 'Change: Go to Library' });
    await change.focus();
    await page.keyboard.press('Enter');
    await expect.poll(() => change.getAttribute('aria-pressed')).toBe('true');
    await page.keyboard.press('Control+1');
    const refusal = page.locator('.keys-error');
    await expect.poll(() => refusal.textContent()).toBe('Already used by “Go to Today”.');
    await page.keyboard.press('Escape');
    await expect.poll(() => change.getAttribute('aria-pressed')).toBe('false');
    expect(await refusal.count()).toBe(0);
  });

  test('Save settings of the AI section says why it waits', async () => {
    await go('/settings?section=ai');
    await page.getByRole('radio', { name: 'OpenAI-compatible API' }).check();
    const model = page.getByRole('textbox', { name: 'Model' });
    await model.fill('');
    const save = page.getByRole('button', { name: 'Save settings' });
    expect(await save.isDisabled()).toBe(true);
    const why = page.locator(`[id="${await save.getAttribute('aria-describedby')}"]`);
    expect(await why.textContent()).toBe('Enter a model name to save.');
    // Sections rise into place: each picture waits for them to stand still.
    const still = () => page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().iterations === Infinity));
    await why.scrollIntoViewIfNeeded();
    await still();
    await page.screenshot({ path: join(shots, 'ai-save-why-1280.png') });
    await page.setViewportSize({ width: 480, height: 360 });
    await why.scrollIntoViewIfNeeded();
    await still();
    await page.screenshot({ path: join(shots, 'ai-save-why-480.png') });
    await page.setViewportSize({ width: 1280, height: 800 });
    await model.fill('gpt-4o-mini');
    expect(await save.isEnabled()).toBe(true);
    expect(await save.getAttribute('aria-describedby')).toBeNull();
  });
});
