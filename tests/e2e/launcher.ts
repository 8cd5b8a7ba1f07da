// Starts the real program for the browser tests, in its test mode: the page host on a fresh
// data folder, scripted dialogs ("TestDialogs.*"), SDL's dummy audio driver, and, where
// dbus-daemon and gnome-keyring-daemon exist, a private session bus with a throw-away keyring
// (else the program keeps its keys in memory). The program looks for outside programs (yt-dlp,
// ffmpeg, whisper-cli, the AI agent) only in the folders a test hands over and in one of the
// launch's own that holds the machine's ffmpeg, never in PATH or the usual program folders.
// `stop` ends the program with SIGTERM, as a user would, and removes everything the launch made.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type BrowserContext, type Locator, type Page, type Request, type Route } from 'playwright-core';
import { expect } from 'vitest';

const root = resolve(fileURLToPath(new URL('.', import.meta.url)), '../..');
export const buildDir = process.env.DOVIRA_BUILD_DIR || join(root, 'build');
export const doviraBin = join(buildDir, 'dovira');

export interface Launched {
  url: URL;          // the page host's address, token included (in a window: the page's own origin)
  dataDir: string;   // the program's data folder
  output: () => string;  // what the program printed so far (stdout and stderr)
  pid: number;
  // SIGTERM, then waits; resolves with the exit code (null when a signal ended it).
  stop(): Promise<number | null>;
}

export interface LaunchOptions {
  bin?: string;                  // the program to start instead of the build's
  dataDir?: string;              // an existing folder to use instead of a fresh one
  env?: Record<string, string>;  // added to the program's environment
  // Folders searched for outside programs before the launch's own (which holds the machine's
  // ffmpeg); their fakes find other commands through a PATH they set themselves.
  tools?: string[];
  // A program standing for the desktop's keyring prompter. The keyring then starts with no
  // default keyring, as on a desktop where none was made yet, so saving a key has it ask the
  // prompter to create one; a prompter that leaves without answering is a dismissed prompt.
  keyringPrompter?: string;
  // The main window on this X display instead of the page host; its page runs `script` once ready.
  window?: { display: string; script?: string };
  // Called once the program is started, before it serves: for a test that stops a start that
  // never serves. `exited` resolves with its exit code.
  onSpawn?: (started: { pid: number; output: () => string; exited: Promise<number | null> }) => void;
}

// The machine's programs every launch may use: Debian's ffmpeg.
const machineTools = ['/usr/bin/ffmpeg'];

function which(name: string): string | null {
  const r = spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' });
  const path = r.stdout.trim();
  return r.status === 0 && path ? path : null;
}

// The keyring daemons started for a launch: gnome-keyring-daemon leaves the process that started
// it and outlives the bus, writing its keyrings into the launch's folder until it ends. They are
// told apart by the launch's own runtime folder in their environment.
function keyringDaemons(run: string): number[] {
  const out: number[] = [];
  for (const name of readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(name)) continue;
    try {
      if (!readFileSync(`/proc/${name}/comm`, 'utf8').startsWith('gnome-keyring')) continue;
      if (readFileSync(`/proc/${name}/environ`, 'utf8').split('\0').includes(`XDG_RUNTIME_DIR=${run}`)) out.push(Number(name));
    } catch {
      // gone meanwhile, or another user's
    }
  }
  return out;
}

// Whether a process still runs (one that ended but is not yet reaped writes nothing more).
function running(pid: number): boolean {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

// Ends the launch's bus and keyring, and waits for them to end, so that nothing still writes into
// the launch's folder while it is removed. The limit only turns a process that ignores SIGTERM
// into SIGKILL.
async function endSession(session: { bus: ChildProcess } | null, run: string) {
  const pids = session ? [...keyringDaemons(run)] : [];
  if (session && session.bus.exitCode === null && session.bus.signalCode === null) {
    const gone = new Promise((ok) => session.bus.once('exit', ok));
    session.bus.kill('SIGTERM');
    await gone;
  }
  for (const pid of pids) {
    try { process.kill(pid, 'SIGTERM'); } catch { /* already gone */ }
  }
  for (let i = 0; pids.some(running); i++) {
    if (i === 1200) for (const pid of pids.filter(running)) process.kill(pid, 'SIGKILL');
    await new Promise((ok) => setTimeout(ok, 50));
  }
}

// A private session bus with an unlocked throw-away keyring (or, with a prompter, none yet); null
// where either program is missing.
async function privateBus(home: string, env: NodeJS.ProcessEnv, prompter?: string): Promise<{ address: string; bus: ChildProcess } | null> {
  const dbus = which('dbus-daemon');
  const keyring = which('gnome-keyring-daemon');
  if (!dbus || !keyring) return null;
  let args = ['--session', '--nofork', '--print-address=1'];
  if (prompter) {
    // The bus's only activatable service is the stand-in prompter.
    const services = join(home, 'bus-services');
    mkdirSync(services);
    writeFileSync(join(services, 'prompter.service'), `[D-BUS Service]\nName=org.gnome.keyring.SystemPrompter\nExec=${prompter}\n`);
    const config = join(home, 'bus.conf');
    writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>
<servicedir>${services}</servicedir>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
`);
    args = [`--config-file=${config}`, '--nofork', '--print-address=1'];
  }
  const bus = spawn(dbus, args, { env, stdio: ['ignore', 'pipe', 'ignore'] });
  const address = await new Promise<string | null>((ok) => {
    let out = '';
    bus.on('error', () => ok(null));
    bus.on('exit', () => ok(null));
    bus.stdout!.on('data', (c: Buffer) => {
      out += c.toString();
      const nl = out.indexOf('\n');
      if (nl >= 0) ok(out.slice(0, nl));
    });
  });
  if (!address) {
    bus.kill('SIGTERM');
    return null;
  }
  const started = spawnSync(keyring, prompter ? ['--start', '--components=secrets'] : ['--unlock', '--components=secrets'], {
    env: { ...env, DBUS_SESSION_BUS_ADDRESS: address, HOME: home },
    input: prompter ? '' : 'dovira-test',
    stdio: ['pipe', 'ignore', 'ignore'],
    // A loaded machine can take long to start the daemon; the limit only turns a hang into a
    // run without the keyring.
    timeout: 300_000,
  });
  if (started.status !== 0) {
    bus.kill('SIGTERM');
    return null;
  }
  return { address, bus };
}

export async function launchDovira(options: LaunchOptions = {}): Promise<Launched> {
  const work = mkdtempSync(join(tmpdir(), 'dovira-launch-'));
  const home = join(work, 'home');
  const run = join(work, 'run');
  mkdirSync(join(home, 'data'), { recursive: true, mode: 0o700 });
  mkdirSync(run, { mode: 0o700 });
  const tools = join(work, 'tools');
  mkdirSync(tools);
  for (const path of machineTools) symlinkSync(path, join(tools, basename(path)));
  const dataDir = options.dataDir ?? join(work, 'data');
  const base: NodeJS.ProcessEnv = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_RUNTIME_DIR: run,
    LANG: 'en_US.UTF-8',
  };
  const session = await privateBus(home, base, options.keyringPrompter);
  const env: NodeJS.ProcessEnv = {
    ...base,
    DOVIRA_TEST_MODE: '1',
    DOVIRA_DATA_DIR: dataDir,
    SDL_AUDIODRIVER: 'dummy',
    DOVIRA_TEST_TOOL_DIRS: [...(options.tools ?? []), tools].join(':'),
    ...(session ? { DBUS_SESSION_BUS_ADDRESS: session.address, DOVIRA_TEST_KEYRING: '1' } : {}),
    ...(options.window ? {
      DOVIRA_TEST_WINDOW: '1',
      DISPLAY: options.window.display,
      NO_AT_BRIDGE: '1',
      GTK_A11Y: 'none',
      GSETTINGS_BACKEND: 'memory',
      ...(options.window.script ? { DOVIRA_TEST_WINDOW_SCRIPT: options.window.script } : {}),
    } : {}),
    ...options.env,
  };
  const proc = spawn(options.bin ?? doviraBin, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let printed = '';
  const exited = new Promise<number | null>((ok) => proc.on('exit', (code) => ok(code)));
  if (proc.pid !== undefined) options.onSpawn?.({ pid: proc.pid, output: () => printed, exited });
  const cleanUp = async () => {
    await endSession(session, run);
    rmSync(work, { recursive: true, force: true });
  };
  let early = (_code: number | null) => {};
  try {
    const url = await new Promise<URL>((ok, fail) => {
      proc.on('error', fail);
      early = (code: number | null) => fail(new Error(`dovira exited with ${code} before serving:\n${printed}`));
      proc.on('exit', early);
      proc.stderr!.on('data', (c: Buffer) => (printed += c.toString()));
      proc.stdout!.on('data', (c: Buffer) => {
        printed += c.toString();
        if (options.window) {
          if (printed.includes('Window open\n')) ok(new URL('dovira-app://app/'));
          return;
        }
        const m = /Open (http\S+)\n/.exec(printed);
        if (m) ok(new URL(m[1]));
      });
    });
    proc.off('exit', early);
    return {
      url,
      dataDir,
      output: () => printed,
      pid: proc.pid!,
      stop: async () => {
        proc.kill('SIGTERM');
        const code = await exited;
        await cleanUp();
        return code;
      },
    };
  } catch (e) {
    proc.kill('SIGKILL');
    if (proc.pid !== undefined) await exited;  // a program that never started has no exit to wait for
    await cleanUp();
    throw e;
  }
}

// A headless Chromium with a throw-away profile, as every browser test opens it.
export async function openBrowser(viewport = { width: 1280, height: 800 }): Promise<{ browser: BrowserContext; profile: string }> {
  const profile = mkdtempSync(join(tmpdir(), 'dovira-profile-'));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  await keepInfoToasts(browser);
  return { browser, profile };
}

// Info toasts stay until a test closes them (the page's test seam), instead of racing their six
// seconds on a loaded machine. For every page the browser opens from now on.
export async function keepInfoToasts(browser: BrowserContext) {
  await browser.addInitScript(() => {
    (window as unknown as { TEST_keepInfoToasts: boolean }).TEST_keepInfoToasts = true;
  });
}

// Closes every toast shown, as the user would with its Dismiss button: kept info toasts pile up
// over the bottom of the page, where they would take a later click meant for what lies below.
export async function dismissToasts(page: Page) {
  const dismiss = page.getByRole('region', { name: 'Notifications' }).getByRole('button', { name: 'Dismiss' });
  while ((await dismiss.count()) > 0) {
    const before = await dismiss.count();
    await dismiss.first().click();
    await expect.poll(() => dismiss.count()).toBeLessThan(before);
  }
}

// Clicks a button that stays pressed while something plays (a sentence of real playback) and
// waits until it was pressed and has let go again. The page notes each change of the button's
// state as it happens, so a playback that ends before a poll looks still counts.
export async function clickPressedUntilLetGo(button: Locator) {
  await button.evaluate((el) => {
    const seen: (string | null)[] = [];
    (window as unknown as { __pressedSeen: (string | null)[] }).__pressedSeen = seen;
    new MutationObserver((records) => {
      for (const r of records) seen.push(r.oldValue, el.getAttribute('aria-pressed'));
    }).observe(el, { attributes: true, attributeFilter: ['aria-pressed'], attributeOldValue: true });
  });
  await button.click();
  await expect.poll(() => button.page().evaluate(() => (window as unknown as { __pressedSeen: (string | null)[] }).__pressedSeen)).toContain('true');
  await expect.poll(() => button.getAttribute('aria-pressed')).toBe('false');
}

// SIGTERM, then the exit code; 'hung' when the program had not ended after `limitMs` (it is then
// killed, so that the test ends). The limit only turns a hang into a failure.
export async function stopWithin(dovira: Launched, limitMs: number): Promise<number | null | 'hung'> {
  let timer: NodeJS.Timeout | undefined;
  const limit = new Promise<'hung'>((ok) => { timer = setTimeout(() => ok('hung'), limitMs); });
  const got = await Promise.race([dovira.stop(), limit]);
  clearTimeout(timer);
  if (got === 'hung') {
    process.kill(dovira.pid, 'SIGKILL');
    await dovira.stop();
  }
  return got;
}

// A call to the program's services made inside the page, as the page makes it: the result, or a
// thrown error "<name>: <code: message>".
export function pageCall(on: Page, name: string, ...args: unknown[]): Promise<unknown> {
  return on.evaluate(async ({ name, args }) => {
    const r = await fetch('/bridge/call', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name, args }) });
    const body = (await r.json()) as { result?: unknown; error?: string };
    if (body.error) throw new Error(`${name}: ${body.error}`);
    return body.result;
  }, { name, args });
}

// Holds the answers of one bridge method for the page from now on: each call is sent on to the
// program only at `release`, so what races with its answer can be done first, in order. `asked`
// resolves once the page has made the first such call.
export async function holdCalls(on: Page, name: string) {
  let release!: () => void;
  const released = new Promise<void>((r) => { release = r; });
  let asked!: () => void;
  const first = new Promise<void>((r) => { asked = r; });
  const sent: Promise<void>[] = [];
  const handler = async (route: Route) => {
    if (!(route.request().postData() ?? '').includes(`"name":"${name}"`)) return route.fallback();
    asked();
    const done = released.then(() => route.continue());
    sent.push(done);
    await done;
  };
  await on.route('**/bridge/call', handler);
  return {
    asked: first,
    async release() {
      release();
      // Taken off only once every held call went on: a route still held would be answered twice.
      await Promise.all(sent);
      await on.unroute('**/bridge/call', handler);
    },
  };
}

// Moves the page to a route by its address alone, as a link would.
export async function goTo(page: Page, hash: string) {
  await page.evaluate((h) => { window.location.hash = h; }, hash);
}

// Changes the page's colours as a user does, by the command palette's theme commands: the open
// screen keeps its state (a reload would lose it). The choice is stored like any user's.
export async function switchTheme(page: Page, theme: { palette?: string; mode?: 'light' | 'dark' }) {
  const shown = () => page.evaluate(() => ({ palette: document.documentElement.dataset.palette, mode: document.documentElement.dataset.theme }));
  const command = async (label: string) => {
    await page.keyboard.press('Control+K');
    const input = page.locator('.palette-input');
    await input.waitFor();
    await input.fill(label);
    await page.waitForFunction((l) => document.querySelector('.palette-option[aria-selected="true"]')?.textContent?.includes(l) === true, label);
    await page.keyboard.press('Enter');
    await input.waitFor({ state: 'detached' });
  };
  if (theme.palette && (await shown()).palette !== theme.palette) {
    await command(`Theme: ${theme.palette.charAt(0).toUpperCase()}${theme.palette.slice(1)}`);
    await page.waitForFunction((p) => document.documentElement.dataset.palette === p, theme.palette);
  }
  if (theme.mode && (await shown()).mode !== theme.mode) {
    await command(theme.mode === 'dark' ? 'Switch to Dark' : 'Switch to Light');
    await page.waitForFunction((m) => document.documentElement.dataset.theme === m, theme.mode);
  }
}

// The page's calls of one bridge method from now on. `settled` waits until every call sent so
// far is answered, so that what a later call would change has changed before it is counted, and
// gives their number.
export function watchCalls(page: Page, name: string) {
  const sent: Request[] = [];
  const on = (r: Request) => {
    if (r.url().endsWith('/bridge/call') && (r.postData() ?? '').includes(`"name":"${name}"`)) sent.push(r);
  };
  page.on('request', on);
  return {
    async settled(): Promise<number> {
      await Promise.all(sent.map((r) => r.response()));
      page.off('request', on);
      return sent.length;
    },
  };
}
