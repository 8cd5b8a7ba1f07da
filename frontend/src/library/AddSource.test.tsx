import { afterEach, describe, expect, test } from 'vitest';
import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { FakeBridge } from '../test/fakeBridge';
import { AddSource } from './AddSource';
import { renderView } from './testing';

afterEach(cleanup);
const settle = () => act(async () => {});

const tools = (whisper: boolean) => [
  { name: 'yt-dlp', found: true, ok: true }, { name: 'ffmpeg', found: true, ok: true }, { name: 'whisper', found: whisper, ok: whisper },
];

function bridge(whisper = true) {
  return new FakeBridge()
    .reply('Toolchain.Status', { result: tools(whisper) })
    .reply('ASR.Models', { result: [{ id: 'base.en', state: 'present', selected: true }] })
    .reply('Settings.Get', { result: { downloadVideo: false, maxHeight: 1440, asrModel: '' } })
    .reply('Import.Jobs', { result: [] });
}

describe('adding by link', () => {
  test.each(['https://user@example.com/v', 'mailto:a@b.c', 'http://example.com/a b'])('%s is refused on the page', async (text) => {
    const b = bridge();
    renderView(<AddSource />, b);
    await settle();
    fireEvent.change(screen.getByLabelText('Video link'), { target: { value: text } });
    fireEvent.click(screen.getByRole('button', { name: 'Add tape' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Enter a link that starts with http:// or https://');
    expect(b.callsOf('Import.FromURL')).toEqual([]);
  });

  test('a good link is sent trimmed with the settings\' options; the field empties, a toast tells, the tasks reload', async () => {
    const b = bridge().reply('Import.FromURL', { result: 'job1' });
    const view = renderView(<AddSource />, b);
    await settle();
    fireEvent.change(screen.getByLabelText('Video link'), { target: { value: '  https://example.com/watch?v=1 ' } });
    fireEvent.submit(screen.getByRole('button', { name: 'Add tape' }).closest('form')!);
    await settle();
    expect(b.callsOf('Import.FromURL')).toEqual([['https://example.com/watch?v=1', { downloadVideo: false, maxHeight: 1440 }]]);
    expect((screen.getByLabelText('Video link') as HTMLInputElement).value).toBe('');
    expect(view.toasts.get().map((x) => x.text)).toEqual(['Import started. You can follow it here or in Tasks.']);
    expect(b.callsOf('Import.Jobs')).toHaveLength(1);
    // The button went disabled while it worked and stays so for the empty field: the focus is
    // back in the field, not on the page.
    expect(document.activeElement).toBe(screen.getByLabelText('Video link'));
  });

  // The next link typed at once, while the first is still being added, is neither cleared by the
  // first one's answer nor sent joined to it, and can be sent at once.
  test.each([
    // A refused link comes back into an empty field only: the first of two refused.
    ['added', (b: FakeBridge) => b.pending.shift()!.resolve('job1'), ''],
    ['refused', (b: FakeBridge) => b.pending.shift()!.reject('fetch.unavailable: gone'), 'https://video.example/held-q2'],
  ])('a link typed while another is %s is kept whole and sent alone', async (_, answer, last) => {
    const b = bridge().hold('Import.FromURL');
    renderView(<AddSource />, b);
    await settle();
    const input = screen.getByLabelText('Video link') as HTMLInputElement;
    fireEvent.change(input, { target: { value: 'https://video.example/held-q1' } });
    fireEvent.submit(input.closest('form')!);
    await settle();
    expect(input.value).toBe('');
    fireEvent.change(input, { target: { value: 'https://video.example/held-q' } });
    await act(async () => answer(b));
    await settle();
    expect(input.value).toBe('https://video.example/held-q');
    fireEvent.change(input, { target: { value: 'https://video.example/held-q2' } });
    fireEvent.submit(input.closest('form')!);
    await settle();
    // The next one goes at once, while the one before may still be on its way.
    fireEvent.change(input, { target: { value: 'https://video.example/held-q3' } });
    expect((screen.getByRole('button', { name: 'Add tape' }) as HTMLButtonElement).disabled).toBe(false);
    fireEvent.submit(input.closest('form')!);
    await settle();
    expect(b.callsOf('Import.FromURL').map((c) => c[0]))
      .toEqual(['https://video.example/held-q1', 'https://video.example/held-q2', 'https://video.example/held-q3']);
    expect(input.value).toBe('');
    await act(async () => answer(b));
    await act(async () => answer(b));
    await settle();
    expect(input.value).toBe(last);
  });

  test('a refused link keeps the field and shows the error toast', async () => {
    const b = bridge().fail('Import.FromURL', 'fetch.unavailable: gone');
    const view = renderView(<AddSource />, b);
    await settle();
    fireEvent.change(screen.getByLabelText('Video link'), { target: { value: 'https://example.com/x' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add tape' }));
    await settle();
    expect((screen.getByLabelText('Video link') as HTMLInputElement).value).toBe('https://example.com/x');
    expect(view.toasts.get()[0].kind).toBe('error');
  });
});

describe('an import refused because the media drive does not answer', () => {
  const drive = 'store.io: The drive holding /media/u/ingest/J is not answering. Check that the disk or network share is connected, then try again.';
  const add = {
    link: () => {
      fireEvent.change(screen.getByLabelText('Video link'), { target: { value: 'https://example.com/x' } });
      fireEvent.click(screen.getByRole('button', { name: 'Add tape' }));
    },
    files: (b: FakeBridge) => {
      act(() => b.drop(['/m/talk.mp3']));
      fireEvent.click(screen.getByRole('button', { name: 'Import files' }));
    },
  };
  test.each([
    ['link', 'Import.FromURL', drive, 'The drive holding /media/u/ingest/J is not answering. Check that the disk or network share is connected, then try again.'],
    ['files', 'Import.FromFiles', drive, 'The drive holding /media/u/ingest/J is not answering. Check that the disk or network share is connected, then try again.'],
    ['files', 'Import.FromFiles', 'store.io: ', 'Local data could not be read or saved.'],
    ['files', 'Import.FromFiles', 'invalid.argument: bad path', 'Check the supplied values and try again.'],
  ] as const)('by %s (%s answers "%s"): the toast says %s', async (way, method, failure, said) => {
    const b = bridge().fail(method, failure);
    const view = renderView(<AddSource />, b);
    await settle();
    add[way](b);
    await settle();
    expect(view.toasts.get().map((x) => [x.kind, x.text])).toEqual([['error', said]]);
  });
});

describe('adding by link without a usable yt-dlp', () => {
  test('an ffmpeg whose check was slow is not told as missing', async () => {
    const b = bridge().reply('Toolchain.Status', { result: [{ name: 'yt-dlp', found: true, ok: true }, { name: 'ffmpeg', found: true, ok: false, hint: 'toolchain.slow' }] });
    renderView(<AddSource />, b);
    await settle();
    expect(screen.getByText(/^ffmpeg took too long to answer its check; the computer may be busy\./)).toBeTruthy();
    expect(screen.queryByText(/needs ffmpeg/)).toBeNull();
  });

  const oldYtDlp = { name: 'yt-dlp', found: true, ok: false, version: '2023.03.04', hint: 'toolchain.outdated', minimum: '2025.11.12' };
  const ffmpeg = { name: 'ffmpeg', found: true, ok: true };

  test('the link is not sent and the refusal names the version needed, with the way to Settings', async () => {
    const b = bridge().reply('Toolchain.Status', { result: [oldYtDlp, ffmpeg] }).reply('Import.FromURL', { result: 'job1' });
    const view = renderView(<AddSource />, b);
    await settle();
    expect(screen.getByText(/Pasting a link needs yt-dlp 2025\.11\.12 or later; the one found is 2023\.03\.04\./)).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Video link'), { target: { value: 'https://example.com/watch?v=1' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add tape' }));
    await settle();
    expect(b.callsOf('Import.FromURL')).toEqual([]);
    // Asked again with a fresh probe before refusing.
    expect(b.callsOf('Toolchain.Status')).toEqual([[], [true]]);
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toMatch(/^The link was not added\. Pasting a link needs yt-dlp 2025\.11\.12 or later/);
    expect(alert.querySelector('a')!.getAttribute('href')).toBe('#/settings?section=tools');
    expect(view.toasts.get()).toEqual([]);
    expect((screen.getByLabelText('Video link') as HTMLInputElement).value).toBe('https://example.com/watch?v=1');
  });

  test('a yt-dlp installed since the form opened is found by the fresh probe, and the import starts', async () => {
    let probes = 0;
    const b = bridge()
      .reply('Toolchain.Status', () => (probes++ === 0 ? [{ name: 'yt-dlp', found: false, ok: false, hint: 'toolchain.missing' }, ffmpeg] : tools(true)))
      .reply('Import.FromURL', { result: 'job1' });
    const view = renderView(<AddSource />, b);
    await settle();
    expect(screen.getByText(/^Pasting a link needs yt-dlp\./)).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Video link'), { target: { value: 'https://example.com/watch?v=1' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add tape' }));
    await settle();
    expect(b.callsOf('Import.FromURL')).toHaveLength(1);
    expect(view.toasts.get().map((x) => x.text)).toEqual(['Import started. You can follow it here or in Tasks.']);
    expect(screen.queryByText(/Pasting a link needs yt-dlp/)).toBeNull();
  });
  // On a busy machine yt-dlp's check can run past its limit: it is installed, so the form says the
  // check was slow, never that yt-dlp is missing, and a check that answers in time lets the link go.
  test.each([
    ['slow both times: refused with the true reason', false],
    ['slow, then answering: the import starts', true],
  ])('a yt-dlp whose check is %s', async (_, answersLater) => {
    const slow = { name: 'yt-dlp', found: true, ok: false, version: '', hint: 'toolchain.slow' };
    let probes = 0;
    const b = bridge()
      .reply('Toolchain.Status', () => (probes++ === 0 || !answersLater ? [slow, ffmpeg] : tools(true)))
      .reply('Import.FromURL', { result: 'job1' });
    const view = renderView(<AddSource />, b);
    await settle();
    const slowWords = /yt-dlp took too long to answer its check; the computer may be busy\./;
    expect(screen.getByText(slowWords)).toBeTruthy();
    expect(screen.queryByText(/needs yt-dlp/)).toBeNull();
    fireEvent.change(screen.getByLabelText('Video link'), { target: { value: 'https://example.com/watch?v=1' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add tape' }));
    await settle();
    expect(screen.queryByText(/needs yt-dlp/)).toBeNull();
    if (answersLater) {
      expect(b.callsOf('Import.FromURL')).toHaveLength(1);
      expect(view.toasts.get().map((x) => x.text)).toEqual(['Import started. You can follow it here or in Tasks.']);
    } else {
      expect(b.callsOf('Import.FromURL')).toEqual([]);
      expect(screen.getByRole('alert').textContent).toMatch(/^The link was not added\. yt-dlp took too long to answer its check/);
    }
  });
  // yt-dlp is asked about again before a link goes; the field takes typing meanwhile, and what it
  // shows when the answer comes is what is sent, or refused as any link typed there would be.
  test.each([
    ['a mended link is sent as mended', 'https://example.com/mended', ['https://example.com/mended'], ''],
    ['a link spoiled meanwhile is refused on the page', 'https://example.com/a b', [], 'https://example.com/a b'],
  ])('%s', async (_, typed, sent, left) => {
    const b = bridge().reply('Toolchain.Status', { result: [oldYtDlp, ffmpeg] }).reply('Import.FromURL', { result: 'job1' });
    renderView(<AddSource />, b);
    await settle();
    b.hold('Toolchain.Status');
    const input = screen.getByLabelText('Video link') as HTMLInputElement;
    fireEvent.change(input, { target: { value: 'https://example.com/typo' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add tape' }));
    await settle();
    fireEvent.change(input, { target: { value: typed } });
    await act(async () => b.pending.shift()!.resolve(tools(true)));
    await settle();
    expect(b.callsOf('Import.FromURL').map((c) => c[0])).toEqual(sent);
    expect(input.value).toBe(left);
    expect(screen.queryByRole('alert')?.textContent ?? '').toBe(sent.length ? '' : 'Enter a link that starts with http:// or https://');
    expect(document.activeElement).toBe(input);
  });
});

describe('adding files', () => {
  test('the dialog starts a fresh choice, drops add to it, the ignored note shows, and Import files sends both', async () => {
    const b = bridge()
      .reply('Import.ChooseFiles', { result: ['/m/old.srt'] })
      .reply('Import.FromFiles', { result: 'job2' });
    const view = renderView(<AddSource />, b);
    await settle();
    act(() => b.drop(['/m/first.mp3']));
    fireEvent.click(screen.getByRole('button', { name: 'Choose files…' }));
    await settle();
    expect(screen.queryByText('Audio: first.mp3')).toBeNull();
    expect(screen.getByText('Subtitles: old.srt')).toBeTruthy();
    expect(screen.getByText('Add an audio file.')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Import files' }) as HTMLButtonElement).disabled).toBe(true);
    act(() => b.drop(['C:\\talks\\talk.M4A', '/m/second.wav']));
    expect(screen.getByText('Audio: talk.M4A')).toBeTruthy();
    expect(screen.getByText(/Some files were ignored/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Import files' }));
    await settle();
    expect(b.callsOf('Import.FromFiles')).toEqual([['C:\\talks\\talk.M4A', '/m/old.srt', { downloadVideo: false, maxHeight: 1440 }]]);
    expect(screen.queryByText(/Some files were ignored/)).toBeNull();
    expect(screen.queryByText('Audio: talk.M4A')).toBeNull();
    expect(view.toasts.get()).toHaveLength(1);
    // The chosen files and their button are gone: the focus is where files are chosen.
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Choose files…' }));
  });

  test('a name typed into the dialog that names no file is said as not found, by name; other failures stay toasts', async () => {
    const b = bridge().fail('Import.ChooseFiles', 'invalid.argument: “lesson 1.mp3” was not found. Check the file\'s name and choose it again.');
    const view = renderView(<AddSource />, b);
    await settle();
    act(() => b.drop(['/m/talk.mp3']));
    fireEvent.click(screen.getByRole('button', { name: 'Choose files…' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('“lesson 1.mp3” was not found. Check the file\'s name and choose it again.');
    expect(screen.queryByText(/Some files were ignored/)).toBeNull();
    expect(screen.queryByText('Audio: talk.mp3')).toBeNull();
    expect(view.toasts.get()).toEqual([]);

    // The next choice takes the note away; a refusal of another kind is the usual toast.
    b.reply('Import.ChooseFiles', { result: ['/m/lesson 1.mp3'] });
    fireEvent.click(screen.getByRole('button', { name: 'Choose files…' }));
    await settle();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByText('Audio: lesson 1.mp3')).toBeTruthy();
    b.fail('Import.ChooseFiles', 'invalid.argument: bad path');
    fireEvent.click(screen.getByRole('button', { name: 'Choose files…' }));
    await settle();
    expect(view.toasts.get().map((x) => x.text)).toEqual(['Check the supplied values and try again.']);
    expect(screen.queryByText(/was not found/)).toBeNull();
  });

  test('audio without subtitles: the Whisper line when ready, the set-up notice when not', async () => {
    const ready = renderView(<AddSource />, bridge(true));
    await settle();
    act(() => ready.bridge.drop(['/m/a.ogg']));
    expect(screen.getByText('No subtitle file: the audio will be transcribed on this computer with Whisper (base.en).')).toBeTruthy();
    cleanup();
    const missing = renderView(<AddSource />, bridge(false));
    await settle();
    act(() => missing.bridge.drop(['/m/a.ogg']));
    expect(screen.getByRole('link', { name: 'Set up speech recognition' }).getAttribute('href')).toBe('#/settings?section=speech&focus=models');
    expect(document.querySelector('.add-asr-missing')!.textContent).not.toContain('version');
  });

  // A whisper-cli that runs but is too old would fail every transcription: the form says so,
  // with the version found and the one needed, rather than promising a transcription.
  test('audio without subtitles and a whisper-cli too old: the notice names both versions', async () => {
    const b = bridge().reply('Toolchain.Status', { result: [
      ...tools(true).slice(0, 2),
      { name: 'whisper', found: true, ok: false, version: '1.9.3-dev', hint: 'toolchain.outdated', minimum: '1.9.5' },
    ] });
    const view = renderView(<AddSource />, b);
    await settle();
    act(() => view.bridge.drop(['/m/lecture.mp4']));
    expect(screen.queryByText(/will be transcribed on this computer/)).toBeNull();
    expect(document.querySelector('.add-asr-missing')!.textContent).toBe(
      'Speech recognition is not ready on this computer, so audio without subtitles cannot be transcribed yet. ' +
        'The whisper-cli found is version 1.9.3-dev, which is too old: Dovira needs 1.9.5 or later. ' +
        'The speech settings show how to build a current whisper-cli. Set up speech recognition');
  });

  test('options: video off disables the height choice, which offers the settings\' odd value in order', async () => {
    renderView(<AddSource />, bridge());
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Options' }));
    const height = screen.getByRole('combobox', { name: 'Maximum video quality' }) as HTMLSelectElement;
    expect([...height.options].map((o) => o.text)).toEqual(['360p', '480p', '720p', '1080p', '1440p']);
    expect(height.disabled).toBe(true);
    fireEvent.click(screen.getByRole('checkbox', { name: 'Download video' }));
    expect(height.disabled).toBe(false);
  });
});

describe('a host that cannot open files', () => {
  test.each([
    [false, false, 'Paste a YouTube link'],
    [true, false, 'Paste a YouTube link'],
    [true, true, 'Paste a YouTube link, or drop audio + subtitles here'],
  ])('dialogs %s, drops %s: the form promises only what works', async (dialogs, drops, placeholder) => {
    const b = bridge().reply('Import.ChooseFiles', { result: [] });
    b.fileDialogs = dialogs;
    b.fileDrops = drops;
    renderView(<AddSource />, b);
    await settle();
    expect((screen.getByLabelText('Video link') as HTMLInputElement).placeholder).toBe(placeholder);
    const choose = screen.getByRole('button', { name: 'Choose files…' }) as HTMLButtonElement;
    expect(choose.disabled).toBe(!dialogs);
    if (!dialogs) {
      const why = document.getElementById(choose.getAttribute('aria-describedby')!);
      expect(why?.textContent).toMatch(/^Files on this computer cannot be opened from here: Dovira is running without a display/);
    } else {
      expect(choose.getAttribute('aria-describedby')).toBeNull();
    }
    fireEvent.click(choose);
    await settle();
    expect(b.callsOf('Import.ChooseFiles')).toHaveLength(dialogs ? 1 : 0);
  });

  test.each([
    [true, 'A browser does not tell Dovira where dropped files are. Use “Choose files…” instead.'],
    [false, /^Files on this computer cannot be opened from here/],
  ])('a drag over a browser page says why it cannot work (dialogs %s)', async (dialogs, text) => {
    const b = bridge();
    b.fileDialogs = dialogs;
    b.fileDrops = false;
    renderView(<AddSource dragging />, b);
    await settle();
    expect(screen.queryByText('Release to add these files')).toBeNull();
    expect(screen.getByRole('status').textContent).toMatch(text);
  });
});
