// The program as it runs from the build tree and as `cmake --install` lays it out: "Third-party
// licenses" in About finds the notices in both (test mode prints what it would open instead of
// opening it), and the installed tree carries the desktop entry and the icon that put Dovira in
// the desktop's list of applications.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, goTo, launchDovira, openBrowser, type Launched } from './launcher';

const shots = join(buildDir, 'screenshots', 'install');
let browser: BrowserContext;
let profile: string;
let prefix: string;

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  prefix = mkdtempSync(join(tmpdir(), 'dovira-prefix-'));
  ({ browser, profile } = await openBrowser());
});

afterAll(async () => {
  await browser?.close();
  for (const dir of [profile, prefix]) if (dir) rmSync(dir, { recursive: true, force: true });
});

async function call(page: Page, name: string, ...args: unknown[]) {
  return page.evaluate(async ([n, a]) => {
    const r = await fetch('/bridge/call', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: n, args: a }) });
    return (await r.json()) as { result?: unknown; error?: string };
  }, [name, args] as const);
}

// Opens About in a running program, presses "Third-party licenses" and answers the path the
// program opened.
async function openNotices(dovira: Launched, shot: string): Promise<string> {
  const page = await browser.newPage();
  page.setDefaultTimeout(120_000);
  try {
    await page.goto(dovira.url.href);
    await page.locator('.rail').waitFor();
    await goTo(page, '/settings?section=about');
    await page.getByRole('button', { name: 'Third-party licenses' }).click();
    await expect.poll(() => /Opened file: (.*)\n/.exec(dovira.output())?.[1] ?? '', { timeout: 120_000 }).not.toBe('');
    expect(await page.locator('.toast').count()).toBe(0);
    await page.screenshot({ path: join(shots, shot) });
    // The bound call itself answers without an error.
    expect(await call(page, 'Updates.OpenThirdPartyNotices')).not.toHaveProperty('error');
    return /Opened file: (.*)\n/.exec(dovira.output())![1];
  } finally {
    await page.close();
  }
}

describe('third-party notices', () => {
  test('from the build tree', async () => {
    const dovira = await launchDovira();
    try {
      const opened = await openNotices(dovira, 'about-build.png');
      expect(opened).toBe(join(buildDir, 'resources', 'licenses', 'THIRD_PARTY_NOTICES.txt'));
      expect(readFileSync(opened, 'utf8')).toContain('Third-party notices');
    } finally {
      await dovira.stop();
    }
  });

  test('from an installed tree, with its desktop entry and icon', async () => {
    const install = spawnSync('cmake', ['--install', buildDir, '--prefix', prefix], { encoding: 'utf8' });
    expect(install.status, install.stderr).toBe(0);
    const entry = readFileSync(join(prefix, 'share/applications/org.dovira.Dovira.desktop'), 'utf8');
    expect(entry).toMatch(/^\[Desktop Entry\]\n/);
    expect(entry).toContain('\nExec=dovira\n');
    expect(entry).toContain('\nIcon=org.dovira.Dovira\n');
    for (const size of ['64x64', '128x128']) {
      expect(existsSync(join(prefix, 'share/icons/hicolor', size, 'apps/org.dovira.Dovira.png')), size).toBe(true);
    }
    const dovira = await launchDovira({ bin: join(prefix, 'bin', 'dovira') });
    try {
      const opened = await openNotices(dovira, 'about-installed.png');
      expect(opened).toBe(join(prefix, 'share', 'dovira', 'licenses', 'THIRD_PARTY_NOTICES.txt'));
      // The installed notices are the ones the build wrote, the page's npm packages included.
      const installed = readFileSync(opened, 'utf8');
      expect(installed).toBe(readFileSync(join(buildDir, 'resources', 'licenses', 'THIRD_PARTY_NOTICES.txt'), 'utf8'));
      expect(installed).toMatch(/^react-dom \(npm package, [^)]+\)$/m);
    } finally {
      await dovira.stop();
    }
  });
});
