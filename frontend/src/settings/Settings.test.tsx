import { afterEach, describe, expect, test } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { KeyboardProvider } from '../keys/keyboard';
import { keymap, practicePrefs } from '../page';
import { currentSection, SettingsScreen, ToolsSection } from './Settings';

afterEach(() => {
  cleanup();
  keymap.resetAll();
  practicePrefs.set('autoReplay', 0);
});

function screenAt(section?: string) {
  return render(
    <KeyboardProvider keymap={keymap}>
      <SettingsScreen section={section} />
    </KeyboardProvider>,
  );
}

describe('settings frame', () => {
  test.each([
    ['unknown', 'appearance'],
    [undefined, 'appearance'],
    ['keyboard', 'keyboard'],
    ['about', 'about'],
  ])('section %s shows %s', (section, want) => {
    expect(currentSection(section)).toBe(want);
  });

  test('an unknown section marks Appearance as current', () => {
    screenAt('unknown');
    const nav = screen.getByRole('navigation', { name: 'Settings sections' });
    expect(nav.querySelector('[aria-current="page"]')!.textContent).toBe('Appearance');
    expect(screen.getByRole('heading', { level: 2, name: 'Appearance' })).toBeTruthy();
  });
});

describe('practice section', () => {
  test('the gap choices are disabled while automatic replay is off, and keep their value', () => {
    practicePrefs.set('replayGapMs', 2000);
    screenAt('practice');
    const gap = screen.getByRole('radio', { name: '2 s' }) as HTMLInputElement;
    expect(gap.checked).toBe(true);
    expect(gap.matches(':disabled')).toBe(true);
    fireEvent.click(screen.getByRole('radio', { name: '3 times' }));
    expect(practicePrefs.store.get().autoReplay).toBe(3);
    expect(gap.matches(':disabled')).toBe(false);
    fireEvent.click(screen.getByRole('radio', { name: '0.5 s' }));
    expect(practicePrefs.store.get().replayGapMs).toBe(500);
  });
});

describe('keyboard section', () => {
  const key = (init: KeyboardEventInit) => {
    const e = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
    act(() => void window.dispatchEvent(e));
    return e;
  };

  test('Escape cancels, a lone modifier keeps listening, a conflict names the other action', () => {
    screenAt('keyboard');
    const change = screen.getByRole('button', { name: 'Change: Go to Library' });
    fireEvent.click(change);
    expect(change.getAttribute('aria-pressed')).toBe('true');
    expect(key({ key: 'Control', ctrlKey: true }).defaultPrevented).toBe(true);
    expect(change.getAttribute('aria-pressed')).toBe('true');
    key({ key: 'Escape' });
    expect(change.getAttribute('aria-pressed')).toBe('false');
    expect(keymap.bindings('nav.library')).toEqual(['Mod+2']);

    fireEvent.click(change);
    key({ key: '1', code: 'Digit1', ctrlKey: true });
    expect(screen.getByRole('alert').textContent).toBe('Already used by “Go to Today”.');
    expect(keymap.bindings('nav.library')).toEqual(['Mod+2']);
    // Escape gives up the change and its refusal with it; leaving the button does the same.
    key({ key: 'Escape' });
    expect(change.getAttribute('aria-pressed')).toBe('false');
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.click(change);
    key({ key: '1', code: 'Digit1', ctrlKey: true });
    fireEvent.blur(change);
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.click(change);
    key({ key: '1', code: 'Digit1', ctrlKey: true });
    expect(screen.getByRole('alert').textContent).toBe('Already used by “Go to Today”.');
    key({ key: '9', code: 'Digit9', ctrlKey: true });
    expect(keymap.bindings('nav.library')).toEqual(['Mod+9']);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(change.getAttribute('aria-pressed')).toBe('false');
    fireEvent.click(screen.getByRole('button', { name: 'Reset: Go to Library' }));
    expect(keymap.bindings('nav.library')).toEqual(['Mod+2']);
  });

  // The window's quit sends a key with no value behind the keys typed before it and waits for it
  // to come back from the page: a listener that takes it keeps the quit from asking the page to
  // save what is typed. That key alone goes on; every other stays the listener's.
  test('while listening, the window\'s key with no value goes on to the rest of the page, untaken', () => {
    screenAt('keyboard');
    const change = screen.getByRole('button', { name: 'Change: Go to Library' });
    fireEvent.click(change);
    const reached: string[] = [];
    const later = (e: KeyboardEvent) => reached.push(e.key);
    window.addEventListener('keydown', later);
    try {
      const mark = key({ key: 'Unidentified' });
      expect(mark.defaultPrevented).toBe(false);
      expect(reached).toEqual(['Unidentified']);
      expect(change.getAttribute('aria-pressed')).toBe('true');
      expect(screen.queryByRole('alert')).toBeNull();
      expect(keymap.bindings('nav.library')).toEqual(['Mod+2']);
      for (const init of [{ key: 'a', code: 'KeyA' }, { key: 'Control', ctrlKey: true }]) {
        expect(key(init).defaultPrevented, init.key).toBe(true);
      }
      expect(reached).toEqual(['Unidentified']);
      expect(change.getAttribute('aria-pressed')).toBe('true');
    } finally {
      window.removeEventListener('keydown', later);
    }
  });
});

describe('download tools section', () => {
  test('rows for yt-dlp and ffmpeg only, hints for problems, and the install line naming both', async () => {
    render(
      <ToolsSection
        load={() =>
          Promise.resolve([
            { name: 'ffmpeg', ok: false, found: true, version: '2.0', hint: 'toolchain.outdated' },
            { name: 'whisper-cli', ok: false, found: false, hint: 'toolchain.missing' },
            { name: 'yt-dlp', ok: false, found: false, hint: 'toolchain.missing' },
            { name: 'deno', ok: true, found: true },
          ])
        }
      />,
    );
    await act(async () => {});
    const rows = [...document.querySelectorAll('.tool-row')].map((r) => r.textContent);
    expect(rows).toEqual([
      'ffmpegNeeds attentionVersion 2.0This version is too old. Update it and check again.',
      'yt-dlpNot foundNot installed.',
    ]);
    // yt-dlp has advice of its own: the system's package is too old for it.
    expect(screen.getByText(/^Install ffmpeg with your system's package manager/)).toBeTruthy();
    const advice = [...document.querySelectorAll('.tool-advice li')].map((li) => li.textContent);
    expect(advice[0]).toMatch(/^Dovira needs yt-dlp 2025\.11\.12 or later\./);
    expect(advice[1]).toBe('Install a current one with apt install pipx as root (or with sudo), then pipx install "yt-dlp[default]"; pipx upgrade yt-dlp updates it later.');
    expect(advice[3]).toMatch(/needs a JavaScript runtime: Deno 2\.0 or later/);
    // Commands show as code.
    expect([...document.querySelectorAll('.tool-advice li')[1].querySelectorAll('code')].map((c) => c.textContent))
      .toEqual(['apt install pipx', 'pipx install "yt-dlp[default]"', 'pipx upgrade yt-dlp']);
    expect(screen.getByText('Then choose Check again. Dovira never installs tools for you.')).toBeTruthy();
  });

  test('an outdated yt-dlp says the version it must reach; a missing runtime asks only for the runtime; Check again probes anew', async () => {
    const loads: boolean[] = [];
    let list = [
      { name: 'yt-dlp', ok: false, found: true, version: '2023.03.04', hint: 'toolchain.outdated', minimum: '2025.11.12' },
      { name: 'ffmpeg', ok: true, found: true, version: '5.1' },
    ];
    render(<ToolsSection load={(refresh) => (loads.push(refresh), Promise.resolve(list))} />);
    await act(async () => {});
    expect(document.querySelector('.tool-row')!.textContent).toBe(
      'yt-dlpNeeds attentionVersion 2023.03.04This version is too old: Dovira needs 2025.11.12 or later. Update it and check again.',
    );
    expect(document.querySelector('.tool-advice')!.textContent).toContain('pipx install');
    expect(screen.queryByText(/^Install ffmpeg/)).toBeNull();

    list = [{ ...list[0], version: '2025.12.08', hint: 'toolchain.js_runtime_missing', minimum: '' }, list[1]];
    fireEvent.click(screen.getByRole('button', { name: 'Check again' }));
    await act(async () => {});
    expect(loads).toEqual([false, true]);
    expect(document.querySelector('.tool-checked')!.textContent).toBe('Checked again.');
    expect(document.querySelector('.tool-row')!.textContent).toMatch(/needs a JavaScript runtime such as Deno/);
    expect([...document.querySelectorAll('.tool-advice li')].map((li) => li.textContent)).toEqual([
      expect.stringMatching(/^To download from YouTube, yt-dlp also needs a JavaScript runtime: Deno 2\.0 or later/),
    ]);
  });

  // Debian's yt-dlp in /usr/bin found before a current one in ~/.local/bin: without the paths the
  // old version shown cannot be explained.
  test('each found tool shows its path, and a newer copy hidden behind it is named', async () => {
    render(
      <ToolsSection
        load={() =>
          Promise.resolve([
            { name: 'yt-dlp', ok: false, found: true, version: '2023.03.04', hint: 'toolchain.outdated', minimum: '2025.11.12',
              path: '/usr/bin/yt-dlp', newerPath: '/home/u/.local/bin/yt-dlp', newerVersion: '2025.12.08' },
            { name: 'ffmpeg', ok: true, found: true, version: '5.1.6', hint: '', path: '/usr/bin/ffmpeg', newerPath: '', newerVersion: '' },
          ])
        }
      />,
    );
    await act(async () => {});
    const [ytdlp, ffmpeg] = [...document.querySelectorAll('.tool-row')];
    expect(ytdlp.querySelector('.tool-path')!.textContent).toBe('Found at /usr/bin/yt-dlp');
    expect(ytdlp.querySelector('.tool-newer')!.textContent).toBe(
      'A newer copy, version 2025.12.08, is hidden behind this one: /home/u/.local/bin/yt-dlp. ' +
        'Dovira uses the first copy it finds. Remove the older one, then check again. ' +
        "Putting the newer one's folder earlier in PATH helps only after Dovira is started again: a running Dovira keeps the PATH it started with.",
    );
    expect(ffmpeg.querySelector('.tool-path')!.textContent).toBe('Found at /usr/bin/ffmpeg');
    expect(ffmpeg.querySelector('.tool-newer')).toBeNull();
    expect(document.querySelector('.settings-note')!.textContent).toContain('then in ~/.local/bin, /usr/local/bin and /usr/bin');
  });
});
