import { useState } from 'react';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import type { Segment, Source } from '../../api/types';
import { FakeBridge } from '../../test/fakeBridge';
import { renderView } from '../testing';
import { useRetranscription } from './retranscription';
import { formatTenths, RetranscribeButton, RetranscribeCard, SentenceEditor } from './SentenceEditor';

afterEach(cleanup);
const settle = () => act(async () => {});

const seg = (id: string, index: number, words: string[], more: Partial<Segment> = {}): Segment => ({
  id, index, text: words.join(' ') || 'Music', startMs: index * 2000, endMs: index * 2000 + 1950,
  words: words.map((text) => ({ text })), ...more,
});

describe('sentence editor', () => {
  const segments = [seg('a', 0, ['Hello', 'there', 'friend'], { manual: true }), seg('b', 1, []), seg('c', 2, ['Bye', 'now'])];

  test('rows, time spans and the edited badge; the first word is never a split point; no timing → Split disabled with its title', async () => {
    const { container } = renderView(<SentenceEditor segments={segments} locked={false} onPractise={() => {}} onEdited={() => {}} />);
    const rows = container.querySelectorAll('.segment-row');
    expect(rows[0].querySelector('.segment-meta')!.textContent).toBe('0:00.0 – 0:01.9Edited');
    expect(rows[1].querySelector('.segment-meta')!.textContent).toBe('0:02.0 – 0:03.9');
    const noTiming = within(rows[1] as HTMLElement).getByRole('button', { name: 'Split' }) as HTMLButtonElement;
    expect(noTiming.disabled).toBe(true);
    expect(noTiming.title).toBe('This segment has no word timing, so it cannot be split.');
    expect(within(rows[2] as HTMLElement).queryByRole('button', { name: 'Merge with next' })).toBeNull();
    fireEvent.click(within(rows[0] as HTMLElement).getByRole('button', { name: 'Split' }));
    const picker = container.querySelector('.split-picker')!;
    expect(within(picker as HTMLElement).queryByRole('button', { name: 'Split before “Hello”' })).toBeNull();
    expect(within(picker as HTMLElement).getAllByRole('button').map((b) => b.getAttribute('aria-label') ?? b.textContent))
      .toEqual(['Split before “there”', 'Split before “friend”', 'Cancel split']);
    expect(within(rows[0] as HTMLElement).getByRole('button', { name: 'Split' }).getAttribute('aria-pressed')).toBe('true');
  });

  test('merge and split call the library, always reload, and toast only on success', async () => {
    const bridge = new FakeBridge().reply('Library.MergeSegments', { result: {} }).fail('Library.SplitSegment', 'source.busy: x');
    const onEdited = vi.fn();
    const view = renderView(<SentenceEditor segments={segments} locked={false} onPractise={() => {}} onEdited={onEdited} />, bridge);
    fireEvent.click(screen.getAllByRole('button', { name: 'Merge with next' })[0]);
    await settle();
    expect(bridge.callsOf('Library.MergeSegments')).toEqual([[['a', 'b']]]);
    fireEvent.click(view.container.querySelectorAll('.segment-row')[2].querySelector('button[aria-pressed]')!);
    fireEvent.click(screen.getByRole('button', { name: 'Split before “now”' }));
    await settle();
    expect(bridge.callsOf('Library.SplitSegment')).toEqual([['c', 1]]);
    expect(view.container.querySelector('.split-picker')).toBeNull();
    expect(onEdited).toHaveBeenCalledTimes(2);
    expect(view.toasts.get().map((x) => [x.kind, x.text])).toEqual([['info', 'Segments merged.'], ['error', 'This source is busy. Wait for import or transcription to finish before changing it.']]);
  });

  // The store keeps the cut of a practised sentence and says so with a marker after the
  // "store.io" text; read as a storage failure it told the user their data could not be saved.
  test.each([
    ['merge', 'Library.MergeSegments'],
    ['split', 'Library.SplitSegment'],
  ])('a %s the store refuses for a practised sentence says why', async (action, method) => {
    const bridge = new FakeBridge().fail(method, 'store.io: Local data could not be read or saved. [segment_conflict]');
    const onEdited = vi.fn();
    const view = renderView(<SentenceEditor segments={segments} locked={false} onPractise={() => {}} onEdited={onEdited} />, bridge);
    if (action === 'merge') {
      fireEvent.click(screen.getAllByRole('button', { name: 'Merge with next' })[0]);
    } else {
      fireEvent.click(view.container.querySelectorAll('.segment-row')[2].querySelector('button[aria-pressed]')!);
      fireEvent.click(screen.getByRole('button', { name: 'Split before “now”' }));
    }
    await settle();
    expect(onEdited).toHaveBeenCalledTimes(1);
    expect(view.toasts.get().map((x) => [x.kind, x.text])).toEqual([
      ['error', 'A sentence you have practised keeps its cut: it cannot be merged or split, because its practice history belongs to it as it is.'],
    ]);
  });

  // The pressed button is disabled while the edit runs or leaves with the picker; the focus
  // goes to the row's button that now stands there, not to the page.
  test('after merge, split, Cancel split and Escape the focus is on the row\'s button', async () => {
    const bridge = new FakeBridge().reply('Library.MergeSegments', { result: {} }).reply('Library.SplitSegment', { result: [] });
    let shown = segments;
    // The workspace reads the sentences again after an edit.
    function Reloading() {
      const [list, setList] = useState(shown);
      return <SentenceEditor segments={list} locked={false} onPractise={() => {}} onEdited={() => setList(shown)} />;
    }
    const view = renderView(<Reloading />, bridge);
    const rows = () => view.container.querySelectorAll('.segment-row');
    const button = (row: number, name: string) => within(rows()[row] as HTMLElement).getByRole('button', { name });

    // Merged: a row with a next one keeps "Merge with next".
    shown = [seg('ab', 0, ['Hello', 'there', 'friend', 'Music'], { manual: true }), segments[2]];
    button(0, 'Merge with next').focus();
    fireEvent.click(button(0, 'Merge with next'));
    await settle();
    expect(document.activeElement).toBe(button(0, 'Merge with next'));

    fireEvent.click(button(1, 'Split'));
    fireEvent.click(screen.getByRole('button', { name: 'Cancel split' }));
    expect(document.activeElement).toBe(button(1, 'Split'));

    fireEvent.click(button(1, 'Split'));
    fireEvent.keyDown(screen.getByRole('button', { name: 'Split before “now”' }), { key: 'Escape' });
    expect(view.container.querySelector('.split-picker')).toBeNull();
    expect(document.activeElement).toBe(button(1, 'Split'));

    // Split into two: the first part stands in the row's place; with one word it cannot be split.
    shown = [shown[0], seg('c1', 1, ['Bye'], { manual: true }), seg('c2', 2, ['now'], { manual: true })];
    fireEvent.click(button(1, 'Split'));
    fireEvent.click(screen.getByRole('button', { name: 'Split before “now”' }));
    await settle();
    expect(document.activeElement).toBe(button(1, 'Merge with next'));
  });

  test('locked: merge, split and the split words are disabled; Practice stays', () => {
    const onPractise = vi.fn();
    renderView(<SentenceEditor segments={segments} locked onPractise={onPractise} onEdited={() => {}} />);
    for (const b of screen.getAllByRole('button', { name: /Merge with next|Split/ })) expect((b as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getAllByRole('button', { name: 'Practice' })[1]);
    expect(onPractise).toHaveBeenCalledWith(segments[1]);
  });

  test('tenths are truncated', () => {
    expect([formatTenths(65_399), formatTenths(3_600_999), formatTenths(-5), formatTenths(NaN)]).toEqual(['1:05.3', '1:00:00.9', '0:00.0', '0:00.0']);
  });
});

function Harness({ source, onFinished }: { source: Source; onFinished: () => void }) {
  const r = useRetranscription(source.id, source.status === 'ready', onFinished);
  return (
    <>
      <RetranscribeButton source={source} r={r} />
      <RetranscribeCard r={r} />
      <span data-testid="locked">{String(r.locked)}</span>
    </>
  );
}

function retranscribeBridge(jobs: unknown[] = []) {
  return new FakeBridge()
    .reply('Import.Jobs', { result: jobs })
    .reply('Settings.Get', { result: { asrModel: '' } })
    .reply('ASR.Models', { result: [{ id: 'small.en', selected: true, state: 'verified' }] })
    .reply('Toolchain.Status', { result: [{ name: 'whisper', ok: true, found: true, version: '1.9.5' }] })
    .reply('Import.Cancel', { result: null });
}

const source: Source = { id: 's1', title: 'Talk', status: 'ready' };
const confirm = (container: HTMLElement) => {
  fireEvent.click(screen.getByRole('button', { name: 'Transcribe again' }));
  const dialog = container.querySelector('dialog')!;
  expect(dialog.textContent).toContain('Whisper (small.en)');
  fireEvent.click(within(dialog).getByRole('button', { name: 'Transcribe', hidden: true }));
};

describe('retranscription', () => {
  test('a running job of the source is found on opening; its end reloads the source with a toast', async () => {
    const bridge = retranscribeBridge([
      { id: '01A', sourceId: 's1', state: 'running', stage: 'asr', progress: 0.7 },
      { id: '01B', sourceId: 's1', state: 'running', stage: 'segmenting', progress: 0.96 },
      { id: 'model:small.en', sourceId: 's1', state: 'running' },
      { id: '01C', sourceId: 's2', state: 'running' },
    ]);
    const onFinished = vi.fn();
    const view = renderView(<Harness source={source} onFinished={onFinished} />, bridge);
    await settle();
    expect(screen.getByRole('status', { name: 'Transcribing again' }).textContent).toContain('Transcribing again · Splitting into sentences');
    expect(screen.getByText('96% complete')).toBeTruthy();
    expect(screen.getByTestId('locked').textContent).toBe('true');
    expect((screen.getByRole('button', { name: 'Transcribe again' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await settle();
    expect(bridge.callsOf('Import.Cancel')).toEqual([['01B']]);
    act(() => bridge.emit('ImportProgress', { id: '01A', sourceId: 's1', state: 'done' }));
    expect(onFinished).not.toHaveBeenCalled();
    act(() => bridge.emit('ImportProgress', { id: '01B', sourceId: 's1', state: 'cancelled' }));
    expect(onFinished).toHaveBeenCalledTimes(1);
    expect(view.toasts.get().map((x) => x.text)).toEqual(['Transcription was cancelled. The transcript is unchanged.']);
    expect(screen.getByTestId('locked').textContent).toBe('false');
  });

  test('the running import of a source that is not ready yet is not taken for a retranscription', async () => {
    const bridge = retranscribeBridge([{ id: '01A', sourceId: 's1', state: 'running', stage: 'fetching_audio', progress: 0.2 }]);
    const onFinished = vi.fn();
    const view = renderView(<Harness source={{ ...source, status: 'importing' }} onFinished={onFinished} />, bridge);
    await settle();
    expect(screen.queryByText('Transcribing again')).toBeNull();
    expect(screen.queryByText('Editing is paused while this source is being transcribed.')).toBeNull();
    expect(screen.getByTestId('locked').textContent).toBe('false');
    act(() => bridge.emit('ImportProgress', { id: '01A', sourceId: 's1', state: 'cancelled' }));
    expect(onFinished).not.toHaveBeenCalled();
    expect(view.toasts.get()).toEqual([]);
  });

  test('start: checking, then the job; one that finished before its first event is caught by the job list', async () => {
    const bridge = retranscribeBridge().hold('Import.Retranscribe');
    const onFinished = vi.fn();
    const view = renderView(<Harness source={source} onFinished={onFinished} />, bridge);
    await settle();
    confirm(view.container);
    expect(screen.getByRole('status').textContent).toBe('Checking the model and audio…');
    expect(screen.getByTestId('locked').textContent).toBe('true');
    bridge.reply('Import.Jobs', { result: [{ id: 'J9', sourceId: 's1', state: 'done', stage: 'ready' }] });
    await act(async () => bridge.pending[0].resolve('J9'));
    await settle();
    expect(onFinished).toHaveBeenCalledTimes(1);
    expect(view.toasts.get().map((x) => x.text)).toEqual(['The transcript was updated.']);
    expect(screen.getByTestId('locked').textContent).toBe('false');
  });

  test.each([
    ['asr.model_missing', true, true],
    ['toolchain.missing', true, true],
    ['asr.invalid_output', false, false],
    ['asr.output_limit', false, false],
    ['source.busy', false, true],
  ])('a request failing with %s: settings link %s, retry %s', async (code, settings, retry) => {
    const bridge = retranscribeBridge().fail('Import.Retranscribe', `${code}: details`);
    const view = renderView(<Harness source={source} onFinished={() => {}} />, bridge);
    await settle();
    confirm(view.container);
    await settle();
    const card = screen.getByRole('alert');
    expect(card.textContent).toContain('The transcript is unchanged.');
    expect(card.textContent).not.toContain('details');
    expect(!!within(card).queryByRole('link', { name: 'Open speech settings' })).toBe(settings);
    expect(!!within(card).queryByRole('button', { name: 'Retry' })).toBe(retry);
    if (retry) {
      fireEvent.click(within(card).getByRole('button', { name: 'Retry' }));
      await settle();
      expect(bridge.callsOf('Import.Retranscribe')).toHaveLength(2);
    }
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  const settingsLink = ' Open speech settings';
  test.each([
    ['ready', 'verified', true, ''],
    ['model missing', 'missing', true, 'The small.en model is not installed. Install it in the speech settings first.' + settingsLink],
    ['model damaged', 'corrupt', true, 'The small.en model is not installed. Install it in the speech settings first.' + settingsLink],
    ['no whisper', 'verified', false,
      'Whisper is not ready on this computer: whisper-cli is missing or cannot be used. Set it up in the speech settings first.' + settingsLink],
    ['neither', 'missing', false, 'Whisper is not ready on this computer: whisper-cli is missing or cannot be used, and the small.en model ' +
      'is not installed. Set up both in the speech settings first.' + settingsLink],
    // A whisper-cli that runs but that transcription refuses: which version, which is needed, and where the steps are.
    ['whisper too old', 'verified', { ok: false, found: true, version: '1.9.3-dev', hint: 'toolchain.outdated', minimum: '1.9.5' },
      'The whisper-cli found is version 1.9.3-dev, which is too old: Dovira needs 1.9.5 or later. ' +
      'The speech settings show how to build a current whisper-cli.' + settingsLink],
    ['whisper too old and no model', 'missing', { ok: false, found: true, version: '1.9.3-dev', hint: 'toolchain.outdated', minimum: '1.9.5' },
      'The whisper-cli found is version 1.9.3-dev, which is too old: Dovira needs 1.9.5 or later. ' +
      'The speech settings show how to build a current whisper-cli. ' +
      'The small.en model is not installed. Install it in the speech settings first.' + settingsLink],
  ] as [string, string, boolean | object, string][])('the confirmation says before confirming when speech recognition is not ready: %s', async (_name, state, whisperOk, note) => {
    const bridge = retranscribeBridge()
      .reply('ASR.Models', { result: [{ id: 'small.en', selected: true, state: 'verified' }] })
      .reply('Import.Retranscribe', { result: 'J1' });
    const view = renderView(<Harness source={source} onFinished={() => {}} />, bridge);
    await settle();
    // Read afresh when the confirmation opens: the model or the program may have changed since.
    bridge
      .reply('ASR.Models', { result: [{ id: 'small.en', selected: true, state }] })
      .reply('Toolchain.Status', { result: [{ name: 'whisper', ...(typeof whisperOk === 'object' ? whisperOk : { ok: whisperOk, found: true }) }] });
    fireEvent.click(screen.getByRole('button', { name: 'Transcribe again' }));
    await settle();
    const dialog = view.container.querySelector('dialog')!;
    expect(dialog.querySelector('.dialog-note')?.textContent ?? '').toBe(note);
    // The program is looked for anew, not taken from the last answer: it may just have been installed.
    expect(bridge.callsOf('Toolchain.Status').at(-1)).toEqual([true]);
    // A request known to fail is not offered; the way to the settings is.
    const transcribe = within(dialog).getByRole('button', { name: 'Transcribe', hidden: true }) as HTMLButtonElement;
    expect(transcribe.disabled).toBe(note !== '');
    expect(within(dialog).queryByRole('link', { name: 'Open speech settings', hidden: true })?.getAttribute('href') ?? '')
      .toBe(note ? '#/settings?section=speech&focus=models' : '');
    fireEvent.click(transcribe);
    await settle();
    expect(bridge.callsOf('Import.Retranscribe')).toEqual(note ? [] : [['s1']]);
  });

  test('a job that fails later shows its error in the card', async () => {
    const bridge = retranscribeBridge().reply('Import.Retranscribe', { result: 'J1' });
    const view = renderView(<Harness source={source} onFinished={() => {}} />, bridge);
    await settle();
    confirm(view.container);
    await settle();
    expect(screen.getByRole('status', { name: 'Transcribing again' })).toBeTruthy();
    act(() => bridge.emit('ImportProgress', { id: 'J1', sourceId: 's1', state: 'failed', stage: 'asr', error: 'asr.invalid_output: junk' }));
    const card = screen.getByRole('alert');
    expect(within(card).queryByRole('button', { name: 'Retry' })).toBeNull();
    expect(card.querySelector('.tool-said')).toBeNull();
  });

  // whisper-cli's last line says why the run failed (a model it cannot load), where the code's
  // text only says "try again"; a new request clears it.
  test('a failed run shows what whisper-cli said last', async () => {
    const bridge = retranscribeBridge().reply('Import.Retranscribe', { result: 'J1' });
    const view = renderView(<Harness source={source} onFinished={() => {}} />, bridge);
    await settle();
    confirm(view.container);
    await settle();
    act(() => bridge.emit('ImportProgress', { id: 'J1', sourceId: 's1', state: 'failed', stage: 'asr', error: 'asr.failed: x',
      toolOutput: 'error: failed to initialize whisper context' }));
    const card = screen.getByRole('alert');
    expect(card.querySelector('.tool-said')!.textContent).toBe('whisper-cli said: “error: failed to initialize whisper context”');
    bridge.fail('Import.Retranscribe', 'source.busy: x');
    fireEvent.click(within(card).getByRole('button', { name: 'Retry' }));
    await settle();
    expect(screen.getByRole('alert').querySelector('.tool-said')).toBeNull();
  });

  test('a run that a signal ended says so, not its last progress line', async () => {
    const bridge = retranscribeBridge().reply('Import.Retranscribe', { result: 'J1' });
    const view = renderView(<Harness source={source} onFinished={() => {}} />, bridge);
    await settle();
    confirm(view.container);
    await settle();
    act(() => bridge.emit('ImportProgress', { id: 'J1', sourceId: 's1', state: 'failed', stage: 'asr', error: 'asr.failed: x',
      toolSignal: 'SIGABRT' }));
    expect(screen.getByRole('alert').querySelector('.tool-said')!.textContent).toBe('whisper-cli stopped with the signal SIGABRT.');
  });
});
