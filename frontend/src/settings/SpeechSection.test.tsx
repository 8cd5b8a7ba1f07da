import { afterEach, describe, expect, test } from 'vitest';
import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import type { ASRDownloadProgress } from '../api/types';
import { renderView } from '../library/testing';
import { FakeBridge } from '../test/fakeBridge';
import { modelSize, rowState, SpeechSection, type SpeechModel, type SpeechTimers } from './SpeechSection';

afterEach(cleanup);
const settle = () => act(async () => {});

const model = (id: string, over: Partial<SpeechModel> = {}): SpeechModel => ({
  id, filename: `ggml-${id}.bin`, sizeBytes: 200_000_000, state: 'missing', installed: false, selected: false, downloading: false, ...over,
});
const progress = (modelId: string, over: Partial<ASRDownloadProgress> = {}): ASRDownloadProgress => ({
  id: 'd1', modelId, state: 'downloading', downloadedBytes: 0, totalBytes: 0, errorCode: '', ...over,
});

describe('model rows', () => {
  test.each([
    ['downloading with a total', model('a'), progress('a', { downloadedBytes: 50, totalBytes: 200 }), { kind: 'downloading', fraction: 0.25 }],
    ['total 0 is measured against the model size', model('a', { sizeBytes: 400 }), progress('a', { downloadedBytes: 100 }), { kind: 'downloading', fraction: 0.25 }],
    ['no total and no size', model('a', { sizeBytes: 0 }), progress('a', { state: 'queued', downloadedBytes: 100 }), { kind: 'downloading', fraction: 0 }],
    ['more than the total is clamped', model('a'), progress('a', { downloadedBytes: 300, totalBytes: 200 }), { kind: 'downloading', fraction: 1 }],
    ['verifying', model('a'), progress('a', { state: 'verifying' }), { kind: 'verifying' }],
    ['failed, not usable', model('a'), progress('a', { state: 'failed', errorCode: 'fetch.failed' }), { kind: 'failed', code: 'fetch.failed' }],
    ['failed but the file is fine', model('a', { state: 'verified' }), progress('a', { state: 'failed' }), { kind: 'installed' }],
    ['corrupt', model('a', { state: 'corrupt' }), undefined, { kind: 'corrupt' }],
    ['present', model('a', { state: 'present' }), undefined, { kind: 'installed' }],
    ['installed flag with an unknown state', model('a', { state: 'odd', installed: true }), undefined, { kind: 'installed' }],
    ['cancelled download of a missing model', model('a'), progress('a', { state: 'cancelled' }), { kind: 'idle' }],
  ])('%s', (_, m, task, want) => {
    expect(rowState(m, task)).toEqual(want);
  });

  test.each([
    [0, '0.0 MB'],
    [Number.NaN, '0.0 MB'],
    [77_704_715, '77.7 MB'],
    [99_960_000, '100.0 MB'],
    [100_000_000, '100 MB'],
    [1_624_555_275, '1625 MB'],
  ])('size of %d bytes is %s', (bytes, text) => {
    expect(modelSize(bytes)).toBe(text);
  });
});

function bridgeWith(models: SpeechModel[], doc: Record<string, unknown> = { asrModel: 'base.en', asrUseGPU: false, rate: 1 }) {
  return new FakeBridge()
    .reply('Settings.Get', { result: doc })
    .reply('ASR.Models', () => models)
    .reply('Toolchain.Status', { result: [{ name: 'whisper', ok: false, found: false, hint: 'toolchain.missing' }] })
    .reply('Import.Jobs', { result: [] });
}

const row = (id: string) => document.querySelector(`[data-model="${id}"]`)!;
const button = (id: string, name: string) => [...row(id).querySelectorAll('button')].find((b) => b.textContent === name) as HTMLButtonElement | undefined;

describe('speech section', () => {
  test('one download at a time: the others are locked, events of an older download are ignored', async () => {
    const models = [model('base.en'), model('small.en', { sizeBytes: 400_000_000 }), model('large-v3-turbo')];
    const bridge = bridgeWith(models).reply('ASR.DownloadModel', (id) => progress(id as string, { id: 'new', state: 'queued' }));
    renderView(<SpeechSection />, bridge);
    await settle();
    expect(screen.getByText(/^Install whisper\.cpp's whisper-cli 1\.9\.5 or a later 1\.x release \(2\.0 and later are not supported\)/)).toBeTruthy();
    fireEvent.click(button('small.en', 'Download')!);
    await settle();
    expect(bridge.callsOf('ASR.DownloadModel')).toEqual([['small.en']]);
    expect(button('small.en', 'Cancel')).toBeTruthy();
    for (const other of ['base.en', 'large-v3-turbo']) {
      expect(button(other, 'Download')!.disabled).toBe(true);
      expect(row(other).textContent).toContain('One download at a time.');
    }
    // totalBytes 0: measured against the model's own size.
    act(() => bridge.emit('ModelDownloadProgress', progress('small.en', { id: 'new', downloadedBytes: 100_000_000 })));
    expect(row('small.en').querySelector('progress')!.getAttribute('value')).toBe('25');
    expect(row('small.en').textContent).toContain('100 of 400 MB');
    // An event of an earlier download of the same model.
    act(() => bridge.emit('ModelDownloadProgress', progress('small.en', { id: 'old', state: 'failed', errorCode: 'fetch.failed' })));
    expect(row('small.en').querySelector('progress')!.getAttribute('value')).toBe('25');
    expect(document.querySelector('.visually-hidden[role="status"]')!.textContent).not.toContain('failed');

    act(() => bridge.emit('ModelDownloadProgress', progress('small.en', { id: 'new', state: 'failed', errorCode: 'asr.model_corrupt' })));
    await settle();
    expect(row('small.en').textContent).toContain('The downloaded file did not pass its check.');
    expect(button('small.en', 'Try again')!.disabled).toBe(false);
    expect(button('base.en', 'Download')!.disabled).toBe(false);
    expect(document.querySelector('.visually-hidden[role="status"]')!.textContent).toBe('Downloading small.en failed.');
    expect(bridge.callsOf('ASR.Models').length).toBeGreaterThan(1);
  });

  test('a download that finished before its reply came stays finished', async () => {
    const bridge = bridgeWith([model('base.en')]).hold('ASR.DownloadModel');
    renderView(<SpeechSection />, bridge);
    await settle();
    fireEvent.click(button('base.en', 'Download')!);
    act(() => bridge.emit('ModelDownloadProgress', progress('base.en', { id: 'd7', state: 'failed', errorCode: 'store.io' })));
    act(() => bridge.pending[0].resolve(progress('base.en', { id: 'd7', state: 'queued' })));
    await settle();
    expect(row('base.en').textContent).toContain('The model could not be saved.');
    expect(row('base.en').querySelector('progress')).toBeNull();
  });

  test('a model the back end is downloading locks the others until an event takes over', async () => {
    const models = [model('base.en', { downloading: true, download: progress('base.en', { id: 'x', totalBytes: 10, downloadedBytes: 5 }) }), model('small.en')];
    renderView(<SpeechSection />, bridgeWith(models));
    await settle();
    expect(row('base.en').querySelector('progress')!.getAttribute('value')).toBe('50');
    expect(button('small.en', 'Download')!.disabled).toBe(true);
  });

  test('a refused settings update puts the earlier choice back', async () => {
    const bridge = bridgeWith([model('base.en', { state: 'verified' }), model('small.en')]).fail('Settings.Update', 'store.io: disk full');
    const { toasts } = renderView(<SpeechSection />, bridge);
    await settle();
    const small = row('small.en').querySelector('input[type="radio"]') as HTMLInputElement;
    fireEvent.click(small);
    expect(small.checked).toBe(true);
    await settle();
    expect(bridge.callsOf('Settings.Update')).toEqual([[{ asrModel: 'small.en', asrUseGPU: false, rate: 1 }]]);
    expect(small.checked).toBe(false);
    expect((row('base.en').querySelector('input[type="radio"]') as HTMLInputElement).checked).toBe(true);
    expect(toasts.get().map((x) => x.kind)).toEqual(['error']);

    bridge.reply('Settings.Update', { result: null });
    fireEvent.click(screen.getByRole('checkbox', { name: 'Use the GPU' }));
    await settle();
    expect(bridge.callsOf('Settings.Update')[1]).toEqual([{ asrModel: 'base.en', asrUseGPU: true, rate: 1 }]);
    expect((screen.getByRole('checkbox', { name: 'Use the GPU' }) as HTMLInputElement).checked).toBe(true);
  });

  test('a model import looks for its job 20 times, 150 ms apart, and shows it once found', async () => {
    const queue: { fn: () => void; ms: number }[] = [];
    const timers: SpeechTimers = { setTimeout: (fn, ms) => queue.push({ fn, ms }), clearTimeout: () => {} };
    const bridge = bridgeWith([model('base.en')]).reply('ASR.ChooseModelFile', { result: '/home/u/ggml-base.en.bin' }).hold('ASR.ImportModel');
    const { toasts } = renderView(<SpeechSection timers={timers} />, bridge);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Import model file…' }));
    await settle();
    expect(screen.getByText('Checking and copying ggml-base.en.bin')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Import model file…' }) as HTMLButtonElement).disabled).toBe(true);
    const jobsBefore = bridge.callsOf('Import.Jobs').length;
    // Nothing running yet: it asks again each time, at most 20 times.
    for (let i = 0; i < 25 && queue.length > 0; i++) {
      const next = queue.shift()!;
      expect(next.ms).toBe(150);
      if (i === 5) bridge.reply('Import.Jobs', { result: [{ id: 'model:other', state: 'running', title: 'ggml-other.bin' }, { id: 'model:base.en', state: 'running', title: 'ggml-base.en.bin', progress: 0.4 }] });
      next.fn();
      await settle();
    }
    expect(bridge.callsOf('Import.Jobs').length - jobsBefore).toBe(6);
    expect(document.querySelector('.model-import progress')!.getAttribute('value')).toBe('40');
    bridge.reply('Import.Cancel', { result: null });
    fireEvent.click(screen.getAllByRole('button', { name: 'Cancel' })[0]);
    await settle();
    expect(bridge.callsOf('Import.Cancel')).toEqual([['model:base.en']]);
    act(() => bridge.pending[0].reject('asr.cancelled: stopped'));
    await settle();
    expect(screen.queryByText(/Checking and copying/)).toBeNull();
    expect(toasts.get()).toEqual([]);
  });

  test('a model import that never shows a job stops asking after 20 times; success is a toast', async () => {
    const queue: (() => void)[] = [];
    const timers: SpeechTimers = { setTimeout: (fn) => queue.push(fn), clearTimeout: () => {} };
    const bridge = bridgeWith([model('base.en')]).reply('ASR.ChooseModelFile', { result: '/m/ggml-base.en.bin' }).hold('ASR.ImportModel');
    const { toasts } = renderView(<SpeechSection timers={timers} />, bridge);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Import model file…' }));
    await settle();
    const before = bridge.callsOf('Import.Jobs').length;
    while (queue.length > 0) {
      queue.shift()!();
      await settle();
    }
    expect(bridge.callsOf('Import.Jobs').length - before).toBe(20);
    act(() => bridge.pending[0].resolve('base.en'));
    await settle();
    expect(toasts.get().map((x) => x.text)).toEqual(['The base.en model is ready.']);
  });

  test('a model file whose name is not a catalogue name is refused with the names that are accepted', async () => {
    const timers: SpeechTimers = { setTimeout: () => 0, clearTimeout: () => {} };
    for (const [file, refusal, shown] of [
      ['my-whisper.bin', 'invalid.argument: name', '“my-whisper.bin” is not the name of a speech model that Dovira knows. Accepted names: ggml-base.en.bin, ggml-small.en.bin. Rename the file to its model’s name, then import it again.'],
      // A catalogue name refused for another reason keeps the general text.
      ['ggml-base.en.bin', 'invalid.argument: path', 'Check the supplied values and try again.'],
      ['Ggml-base.en.bin', 'asr.model_corrupt: size', 'The speech model file is damaged. Download or import it again.'],
    ]) {
      const bridge = bridgeWith([model('base.en'), model('small.en')]).reply('ASR.ChooseModelFile', { result: `/home/u/${file}` }).hold('ASR.ImportModel');
      const { toasts } = renderView(<SpeechSection timers={timers} />, bridge);
      await settle();
      fireEvent.click(screen.getByRole('button', { name: 'Import model file…' }));
      await settle();
      act(() => bridge.pending[0].reject(refusal));
      await settle();
      expect(toasts.get().map((x) => [x.kind, x.text])).toEqual([['error', shown]]);
      cleanup();
    }
  });

  // A chosen file that is no model file: the back end's words say what is wrong with it, not "check
  // the supplied values", and nothing is imported.
  test('a chosen file that is no model file is refused with what is wrong with it', async () => {
    const said = '“notes.txt” is not a speech model file. Speech models are whisper.cpp model files, named like “ggml-base.en.bin”.';
    const bridge = bridgeWith([model('base.en')]).fail('ASR.ChooseModelFile', `invalid.argument: ${said}`);
    const { toasts } = renderView(<SpeechSection />, bridge);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Import model file…' }));
    await settle();
    expect(toasts.get().map((x) => [x.kind, x.text])).toEqual([['error', said]]);
    expect(bridge.callsOf('ASR.ImportModel')).toEqual([]);
    expect(screen.getByRole('button', { name: 'Import model file…' })).toBeTruthy();
  });

  test('focus on the models goes to the Download button of the chosen model when it is not installed', async () => {
    renderView(<SpeechSection focus="models" />, bridgeWith([model('base.en', { state: 'verified' }), model('small.en')], { asrModel: 'small.en' }));
    await settle();
    expect(document.activeElement).toBe(button('small.en', 'Download'));
    expect(screen.getByText(/^Choose Download to install ggml-small\.en\.bin\./)).toBeTruthy();
  });

  test('focus on the models goes to the group legend when the chosen model is installed', async () => {
    renderView(<SpeechSection focus="models" />, bridgeWith([model('base.en', { state: 'verified', selected: true })], {}));
    await settle();
    expect(document.activeElement!.textContent).toBe('Model');
  });

  // The tool status is the back end's last answer: "Check again" must ask it to look again, or a
  // whisper-cli installed since the start is never seen.
  test('"Check again" probes the tools anew and shows where whisper-cli was found', async () => {
    const bridge = bridgeWith([model('base.en', { state: 'verified', selected: true })]);
    renderView(<SpeechSection />, bridge);
    await settle();
    expect(document.querySelector('.whisper-install')!.textContent).toContain('cmake --build build -j --config Release');
    expect(document.querySelector('.whisper-install')!.textContent).toContain('~/.local/bin');
    bridge.reply('Toolchain.Status', (refresh) => [
      refresh === true
        ? { name: 'whisper', ok: true, found: true, version: '1.9.5', hint: '', path: '/home/u/.local/bin/whisper-cli' }
        : { name: 'whisper', ok: false, found: false, hint: 'toolchain.missing' },
    ]);
    fireEvent.click(screen.getByRole('button', { name: 'Check again' }));
    await settle();
    expect(bridge.callsOf('Toolchain.Status').at(-1)).toEqual([true]);
    const whisperRow = document.querySelector('.tool-row')!;
    expect(whisperRow.textContent).toContain('Ready');
    expect(whisperRow.querySelector('.tool-path')!.textContent).toBe('Found at /home/u/.local/bin/whisper-cli');
    expect(document.querySelector('.whisper-install')).toBeNull();
  });

  // A whisper-cli that runs but that transcription refuses must not read "Ready": the user would
  // be sent back here from every failed transcription.
  test.each([
    ['too old', { version: '1.9.3-dev', hint: 'toolchain.outdated' },
      'The whisper-cli found is version 1.9.3-dev, which is too old: Dovira needs 1.9.5 or later.'],
    ['a later major version', { version: '2.0.0', hint: 'toolchain.unsupported' },
      'The whisper-cli found is version 2.0.0, which Dovira cannot use: it needs 1.9.5 or a later 1.x version.'],
  ])('a whisper-cli that is %s needs attention, names both versions and gives the build steps', async (_, status, said) => {
    const bridge = bridgeWith([model('base.en', { state: 'verified', selected: true })]).reply('Toolchain.Status', {
      result: [{ name: 'whisper', ok: false, found: true, minimum: '1.9.5', path: '/usr/local/bin/whisper-cli', ...status }],
    });
    renderView(<SpeechSection />, bridge);
    await settle();
    const whisperRow = document.querySelector('.tool-row')!;
    expect(whisperRow.querySelector('.badge')!.textContent).toBe('Needs attention');
    expect(whisperRow.querySelector('.tool-hint')!.textContent).toBe(said);
    expect(document.querySelector('.whisper-install')!.textContent).toContain('cmake --build build -j --config Release');
  });

  // A check whose answer did not change must still be seen to have run, and a keyboard user keeps
  // the focus on the button while it runs.
  test('"Check again" says that it checks and that it checked, keeping the focus', async () => {
    const bridge = bridgeWith([model('base.en', { state: 'verified', selected: true })]);
    renderView(<SpeechSection />, bridge);
    await settle();
    const check = screen.getByRole('button', { name: 'Check again' });
    const status = check.parentElement!.querySelector('.tool-checked')!;
    expect(status.textContent).toBe('');
    let answer: (v: unknown) => void = () => {};
    bridge.reply('Toolchain.Status', () => new Promise((resolve) => (answer = resolve)));
    check.focus();
    fireEvent.click(check);
    await settle();
    expect(status.textContent).toBe('Checking…');
    expect(document.activeElement).toBe(check);
    // A second press while it runs asks nothing more.
    fireEvent.click(check);
    await settle();
    expect(bridge.callsOf('Toolchain.Status').length).toBe(2);
    await act(async () => answer([{ name: 'whisper', ok: false, found: false, hint: 'toolchain.missing' }]));
    expect(status.textContent).toBe('Checked again.');
    expect(document.activeElement).toBe(check);

    // A check that failed checked nothing: it does not say it did (its failure says why).
    bridge.fail('Toolchain.Status', 'internal: x');
    fireEvent.click(check);
    await settle();
    expect(status.textContent).toBe('');
  });

  test('"Show model folder" without a program for folders says so and names the folder', async () => {
    const said = 'No program on this computer could open the model folder. The folder is /d/models/whisper; open it with a file manager.';
    const bridge = bridgeWith([model('base.en')]).fail('ASR.RevealModels', `asr.models_open_failed: ${said}`);
    const { toasts } = renderView(<SpeechSection />, bridge);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Show model folder' }));
    await settle();
    expect(toasts.get().map((x) => [x.kind, x.text])).toEqual([['error', said]]);
    // Any other failure keeps its own text.
    bridge.fail('ASR.RevealModels', 'store.io: x');
    fireEvent.click(screen.getByRole('button', { name: 'Show model folder' }));
    await settle();
    expect(toasts.get().map((x) => x.text).at(-1)).toBe('Local data could not be read or saved.');
  });
});
