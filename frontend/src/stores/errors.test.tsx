import { afterEach, describe, expect, test, vi } from 'vitest';
import { act, cleanup, render } from '@testing-library/react';
import { useState } from 'react';
import { hasMessage, t } from '../i18n/i18n';
import { codeTable, createReporting, createToasts, errorMessage, namingFiles, parseError, useResource, type Resource } from './errors';
import { safeStorage } from './store';

afterEach(cleanup);

describe('errors', () => {
  const internal = 'An unexpected error occurred. Please try again.';

  test('every code of the table has its catalog text', () => {
    // The back end's codes the page knows, and two of its own: a busy player and a page host that is gone.
    expect(codeTable.size).toBe(119);
    for (const [code, key] of codeTable) expect(hasMessage(key), `${code} -> ${key}`).toBe(true);
  });

  test.each([
    ['dict.busy: queue is full', 'The dictionary work queue is full.'],
    ['invalid.argument: bad', 'Check the supplied values and try again.'],
    ['store.io: x', 'Local data could not be read or saved.'],
    ['store.io: Local data could not be read or saved. [segment_conflict]', 'A sentence you have practised keeps its cut: it cannot be merged or split, because its practice history belongs to it as it is.'],
    // The marker means the store's refusal only after the store's own code.
    ['internal: x [segment_conflict]', internal],
    ['asr.model_missing: x', 'No speech model is installed. Download one in Settings (or import a file), then try again.'],
    ['audio.output: x', 'No sound output could be opened. Connect a sound device or start the sound server (PipeWire or PulseAudio), then play again.'],
    ['player.busy: x', 'The player is busy with an earlier command that has not finished yet. Try again in a moment.'],
    ['updates.unavailable: no', internal],
    ['updates.notices_missing: no', internal],
    ['updates.notices_open_failed: no', internal],
    ['toolchain.slow: x', 'The tool took too long to answer its check; the computer may be busy. Try again in a moment.'],
    ['source.busy: no', 'This source is busy. Wait for import or transcription to finish before changing it.'],
    ['asr.model_in_use: no', internal],
    ['Internal: x', internal],
    ['dict.busy:x', internal],
    ['the window runtime was not found', internal],
  ])('%s', (text, shown) => {
    expect(errorMessage(new Error(text))).toBe(shown);
  });

  test('parseError reads errors, plain text and multi-line messages', () => {
    expect(parseError(new Error('translation.stale: line one\nmore'))).toEqual({ code: 'translation.stale', message: 'line one\nmore' });
    expect(parseError('ai.auth: no')).toEqual({ code: 'ai.auth', message: 'no' });
    expect(parseError(42)).toEqual({ code: 'internal', message: '' });
    expect(parseError(new Error('boom'))).toEqual({ code: 'internal', message: 'boom' });
  });
});

describe('toasts', () => {
  function setup() {
    const timers: { fn: () => void; ms: number }[] = [];
    const toasts = createToasts({ setTimeout: (fn, ms) => timers.push({ fn, ms }) });
    return { toasts, timers };
  }

  test('identical toasts merge, a fifth drops the oldest, ids only grow', () => {
    const { toasts } = setup();
    const a = toasts.push('error', 'A', 'x.y');
    expect(toasts.push('error', 'A', 'other')).toBe(a);
    toasts.push('error', 'A');
    expect(toasts.get()).toEqual([{ id: a, kind: 'error', text: 'A', code: 'x.y', action: undefined, count: 3 }]);
    toasts.push('info', 'A');
    toasts.push('error', 'B');
    toasts.push('error', 'C');
    toasts.push('error', 'D');
    expect(toasts.get().map((x) => `${x.kind}:${x.text}`)).toEqual(['info:A', 'error:B', 'error:C', 'error:D']);
    toasts.dismiss(toasts.get()[0].id);
    expect(toasts.push('error', 'E')).toBe(6);
  });

  test('only info toasts close themselves, after six seconds', () => {
    const { toasts, timers } = setup();
    const info = toasts.push('info', 'Saved');
    toasts.push('error', 'Broken');
    expect(timers.map((x) => x.ms)).toEqual([6000]);
    toasts.dismiss(info);
    timers[0].fn(); // closing an already closed toast is no matter
    expect(toasts.get().map((x) => x.text)).toEqual(['Broken']);
  });

  test('the browser tests keep info toasts until they are closed', () => {
    const seam = globalThis as { TEST_keepInfoToasts?: boolean };
    seam.TEST_keepInfoToasts = true;
    try {
      const { toasts, timers } = setup();
      toasts.push('info', 'Saved');
      expect(timers).toEqual([]);
      expect(toasts.get().map((x) => x.text)).toEqual(['Saved']);
    } finally {
      delete seam.TEST_keepInfoToasts;
    }
  });

  test('attempt resolves to nothing and reports the code on failure', async () => {
    const { toasts } = setup();
    const { attempt } = createReporting(toasts);
    expect(await attempt(Promise.resolve(5))).toBe(5);
    expect(await attempt(() => Promise.reject(new Error('ai.auth: denied')))).toBeUndefined();
    expect(toasts.get()[0]).toMatchObject({ kind: 'error', code: 'ai.auth', text: t('errorAiAuth') });
  });
});

describe('useResource', () => {
  type Pending = { key: string; resolve: (v: string) => void; reject: (e: Error) => void };

  function Probe(props: { k: string; pending: Pending[]; out: { r?: Resource<string>; setKey?: (k: string) => void }; toasts: ReturnType<typeof createToasts> }) {
    const [key, setKey] = useState(props.k);
    const r = useResource(props.toasts, () => new Promise<string>((resolve, reject) => props.pending.push({ key, resolve, reject })), key);
    props.out.r = r;
    props.out.setKey = setKey;
    return null;
  }

  function setup() {
    const pending: Pending[] = [];
    const out: { r?: Resource<string>; setKey?: (k: string) => void } = {};
    const toasts = createToasts({ setTimeout: () => 0 });
    render(<Probe k="a" pending={pending} out={out} toasts={toasts} />);
    return { pending, out, toasts };
  }

  test('a reply that arrives after a newer run or a key change is dropped', async () => {
    const { pending, out } = setup();
    await act(async () => out.r!.reload());
    const [first, second] = pending.slice(-2);
    await act(async () => second.resolve('new'));
    await act(async () => first.resolve('old'));
    expect(out.r!.data).toBe('new');
    await act(async () => out.setKey!('b'));
    expect(out.r).toMatchObject({ data: undefined, loading: true });
    await act(async () => pending.find((p) => p.key === 'a' && p !== first && p !== second)?.resolve('stale'));
    await act(async () => pending.at(-1)!.resolve('b-data'));
    expect(out.r).toMatchObject({ data: 'b-data', loading: false });
  });

  test('a failed reload keeps the data and toasts; a failed new key shows only the error', async () => {
    const { pending, out, toasts } = setup();
    await act(async () => pending.at(-1)!.resolve('list'));
    await act(async () => out.r!.reload());
    expect(out.r).toMatchObject({ data: 'list', loading: true });
    await act(async () => pending.at(-1)!.reject(new Error('store.io: x')));
    expect(out.r).toMatchObject({ data: 'list', error: t('errorStoreIo'), loading: false });
    expect(toasts.get()).toMatchObject([{ kind: 'error', text: t('errorStoreIo'), code: undefined }]);
    await act(async () => out.setKey!('b'));
    await act(async () => pending.at(-1)!.reject(new Error('store.io: x')));
    expect(out.r).toMatchObject({ data: undefined, error: t('errorStoreIo') });
    expect(toasts.get()[0].count).toBe(1);
  });
});

describe('safeStorage', () => {
  test('a throwing read falls back to memory; a failed write is never read back stale', () => {
    let refuse = false;
    const map = new Map<string, string>([['k', 'stored']]);
    const local = {
      getItem: (k: string) => map.get(k) ?? null,
      setItem: (k: string, v: string) => {
        if (refuse) throw new Error('QuotaExceededError');
        map.set(k, v);
      },
      removeItem: (k: string) => void map.delete(k),
    } as unknown as Storage;
    const s = safeStorage(() => local);
    expect(s.getItem('k')).toBe('stored');
    refuse = true;
    s.setItem('k', 'newer');
    expect(s.getItem('k')).toBe('newer');
    expect(map.get('k')).toBe('stored');
    s.removeItem('k');
    expect(s.getItem('k')).toBeNull();

    const broken = safeStorage(() => {
      throw new Error('SecurityError');
    });
    expect(broken.getItem('x')).toBeNull();
    broken.setItem('x', '1');
    expect(broken.getItem('x')).toBe('1');
  });

  test('a getter that throws on every touch reads as empty', () => {
    const s = safeStorage(() => ({ getItem: vi.fn(() => { throw new Error('denied'); }) }) as unknown as Storage);
    expect(s.getItem('a')).toBeNull();
  });
});

describe('a refusal naming a file', () => {
  test.each([
    ['store.io: The drive holding /media/usb/ingest is not answering.', 'The drive holding /media/usb/ingest is not answering.'],
    // The general text, and a refusal that is not the local data's, keep the page's own words.
    ['store.io: Local data could not be read or saved.', 'Local data could not be read or saved.'],
    ['source.busy: The drive holding x', 'This source is busy. Wait for import or transcription to finish before changing it.'],
  ])('%s', async (failure, shown) => {
    const toasts = createToasts({ setTimeout: () => 0 });
    const { attempt } = createReporting(toasts);
    expect(await namingFiles(attempt, toasts)(() => Promise.reject(new Error(failure)))).toBeUndefined();
    expect(toasts.get().map((x) => x.text)).toEqual([shown]);
  });
});
