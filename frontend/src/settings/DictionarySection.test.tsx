import { afterEach, describe, expect, test } from 'vitest';
import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { renderView } from '../library/testing';
import { FakeBridge } from '../test/fakeBridge';
import {
  dictErrorText, dictSize, DictionarySection, jobOutcome, jobView, movedOrder, sortDictionaries, TEST_forgetFollowedJob, turnOnAfterImport,
  type DictionaryInfo, type DictJob, type PollTimers,
} from './DictionarySection';

afterEach(() => {
  cleanup();
  TEST_forgetFollowedJob();
});
const settle = () => act(async () => {});

const dict = (id: string, priority: number, over: Partial<DictionaryInfo> = {}): DictionaryInfo => ({
  id, packageId: `pkg.${id}`, enabled: true, priority,
  active: { id: `inst-${id}`, title: `Dict ${id}`, format: 'ecdict-csv', entryCount: 2, installedBytes: 1536, availability: 'available', rightsStatus: 'unverified', signatureStatus: 'unsigned', installedAt: Date.UTC(2026, 11, 3) },
  ...over,
});
const job = (over: Partial<DictJob> = {}): DictJob => ({ id: 'j1', kind: 'import', state: 'running', stage: 'copying', completedUnits: 0, totalUnits: null, progressUnit: 'bytes', ...over });

describe('dictionary rules', () => {
  test('listed by priority, ties by id', () => {
    expect(sortDictionaries([dict('c', 1), dict('b', 2), dict('a', 2), dict('z', 0)]).map((d) => d.id)).toEqual(['z', 'c', 'a', 'b']);
  });

  test.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1_048_575, '1024.0 KB'],
    [3_145_728, '3.0 MB'],
  ])('%d bytes is %s', (bytes, text) => expect(dictSize(bytes)).toBe(text));

  test.each([
    [job({ state: 'queued', completedUnits: 5, totalUnits: 10 }), { state: 'running', percent: 50 }],
    [job({ completedUnits: 5, totalUnits: null }), { state: 'running' }],
    [job({ completedUnits: 5, totalUnits: 0 }), { state: 'running' }],
    [job({ completedUnits: 12, totalUnits: 10 }), { state: 'running', percent: 100 }],
    [job({ state: 'completed', completedUnits: 1, totalUnits: 3 }), { state: 'completed', percent: 33 }],
    [job({ state: 'cancelled' }), { state: 'cancelled' }],
  ])('job view %#', (j, want) => expect(jobView(j)).toEqual(want));

  test.each([
    ['new', job({ state: 'completed', dictionaryId: 'n' }), true],
    ['replacing one that needed importing again', job({ state: 'completed', dictionaryId: 'b' }), true],
    ['an update of one in use', job({ state: 'completed', dictionaryId: 'a' }), false],
    ['an update of one switched off', job({ state: 'completed', dictionaryId: 'c' }), false],
    ['failed', job({ state: 'failed', dictionaryId: 'n' }), false],
    ['still running', job({ dictionaryId: 'n' }), false],
    ['an uninstall', job({ kind: 'uninstall', state: 'completed', dictionaryId: 'n' }), false],
    ['no dictionary named', job({ state: 'completed' }), false],
  ])('after an import: %s switches it on: %s', (_name, j, want) => {
    const before = [dict('a', 0), dict('b', 1, { enabled: false, active: { ...dict('b', 1).active!, availability: 'reimport_required' } }), dict('c', 2, { enabled: false })];
    expect(turnOnAfterImport(j, before)).toBe(want);
  });

  test.each([
    ['a new dictionary', job({ state: 'completed', dictionaryId: 'n', installId: 'inst-n' }), 'installed'],
    ['the same content again', job({ state: 'completed', dictionaryId: 'a', installId: 'inst-a' }), 'same'],
    ['a new version of one in use', job({ state: 'completed', dictionaryId: 'a', installId: 'inst-a2' }), 'updated'],
    ['an uninstall', job({ kind: 'uninstall', state: 'completed', dictionaryId: 'a' }), 'uninstalled'],
    ['a job taken up with no list from its start', job({ state: 'completed', dictionaryId: 'a', installId: 'inst-a' }), 'finished', 'no list'],
    ['a cancelled import', job({ state: 'cancelled', dictionaryId: 'a' }), undefined],
  ])('a finished job: %s is %s', (_name, j, want, noList?: string) => {
    expect(jobOutcome(j, noList ? undefined : [dict('a', 0)])).toBe(want);
  });

  test.each([
    ['dict.io: The chosen file was not found. It may have been moved or deleted; choose it again.', 'The chosen file was not found. It may have been moved or deleted; choose it again.'],
    ['dict.path: The chosen item is a link, a folder or a special file. Choose the dictionary file itself.', 'The chosen item is a link, a folder or a special file. Choose the dictionary file itself.'],
    ['dict.path: The dictionary holds an invalid file name or path.', 'The dictionary holds an invalid file name or path.'],
    ['dict.path: <b>made up</b>', 'The dictionary holds an invalid file name or path.'],
    ['store.io: The chosen file was not found. It may have been moved or deleted; choose it again.', 'Local data could not be read or saved.'],
    // A StarDict part missing beside its .ifo is named with its folder.
    ['dict.resource_missing: “sea.dict” was not found in /home/me/dicts. A StarDict dictionary needs its .idx (or .idx.gz) and .dict (or .dict.dz) files in the same folder as its .ifo file.',
      '“sea.dict” was not found in /home/me/dicts. A StarDict dictionary needs its .idx (or .idx.gz) and .dict (or .dict.dz) files in the same folder as its .ifo file.'],
    ['dict.resource_missing: <b>made up</b>', 'A file this dictionary needs is missing.'],
    ['dict.io: “sea.dict” was not found in /home/me/dicts. A StarDict dictionary needs its .idx (or .idx.gz) and .dict (or .dict.dz) files in the same folder as its .ifo file.',
      'Dictionary data could not be read or saved.'],
    // A part beside the .ifo that cannot be taken is named with what is wrong with it, whatever its name holds.
    ['dict.path: “sea.syn”, beside the chosen .ifo file, is a link, a folder or a special file. Put the file itself there in its place, then choose the .ifo file again.',
      '“sea.syn”, beside the chosen .ifo file, is a link, a folder or a special file. Put the file itself there in its place, then choose the .ifo file again.'],
    ['dict.path: “a (1)+[x].idx”, beside the chosen .ifo file, has more than one hard link, so it could change while it is installed. Put a copy of it in its place, then choose the .ifo file again.',
      '“a (1)+[x].idx”, beside the chosen .ifo file, has more than one hard link, so it could change while it is installed. Put a copy of it in its place, then choose the .ifo file again.'],
    ['dict.path: “sea.dict”, beside the chosen .ifo file, changed while it was being checked. Choose the .ifo file again.',
      '“sea.dict”, beside the chosen .ifo file, changed while it was being checked. Choose the .ifo file again.'],
    ['dict.path: “sea.dict”, beside the chosen .ifo file, cannot be read: you do not have permission to open it.',
      '“sea.dict”, beside the chosen .ifo file, cannot be read: you do not have permission to open it.'],
    ['dict.path: “”, beside the chosen .ifo file, changed while it was being checked. Choose the .ifo file again.',
      'The dictionary holds an invalid file name or path.'],
    ['dict.io: “sea.dict”, beside the chosen .ifo file, changed while it was being checked. Choose the .ifo file again.',
      'Dictionary data could not be read or saved.'],
  ])('error text of %j', (failure, want) => expect(dictErrorText(new Error(failure))).toBe(want));

  test.each([
    [1, 'up', ['b', 'a', 'c']],
    [1, 'down', ['a', 'c', 'b']],
    [0, 'up', ['a', 'b', 'c']],
    [2, 'down', ['a', 'b', 'c']],
  ] as const)('moving row %d %s', (i, dir, want) => expect(movedOrder(['a', 'b', 'c'], i, dir)).toEqual(want));
});

function timerQueue() {
  const queue: { fn: () => void; ms: number }[] = [];
  const timers: PollTimers = { setTimeout: (fn, ms) => queue.push({ fn, ms }), clearTimeout: () => {} };
  return { queue, timers };
}

const rowOf = (id: string) => document.querySelector(`[data-dictionary="${id}"]`)!;

describe('dictionaries section', () => {
  test('rows: enable only when available, the reason shown, the details listed', async () => {
    const list = [
      dict('b', 1, { enabled: false, active: { ...dict('b', 1).active!, availability: 'reimport_required' } }),
      dict('a', 0),
      dict('c', 2, { active: { ...dict('c', 2).active!, availability: 'missing', entryCount: 1, installedBytes: 3_145_728 } }),
    ];
    const bridge = new FakeBridge().reply('Dictionary.List', { result: list }).reply('Dictionary.Enable', { result: null });
    renderView(<DictionarySection />, bridge);
    await settle();
    expect([...document.querySelectorAll('.dict-title')].map((x) => x.textContent)).toEqual(['Dict a', 'Dict b', 'Dict c']);
    expect((screen.getByRole('checkbox', { name: 'Use Dict b' }) as HTMLInputElement).disabled).toBe(true);
    expect(rowOf('b').textContent).toContain('Needs to be imported again');
    expect(rowOf('c').textContent).toContain('Not available (missing)');
    expect(rowOf('c').textContent).toContain('ecdict-csv · 1 entry · 3.0 MB');
    expect(rowOf('a').querySelector('dl')!.textContent).toBe(
      'LicenseunknownRightsRights not checkedSignatureNot signed (installed from your own file)Installed3 Dec 2026',
    );
    fireEvent.click(screen.getByRole('checkbox', { name: 'Use Dict a' }));
    await settle();
    expect(bridge.callsOf('Dictionary.Enable')).toEqual([['a', false]]);
    expect(screen.getByText(/StarDict dictionaries/).textContent).not.toMatch(/not supported|later version/);
  });

  test('moving keeps the focus on the moved row: its own arrow, or the other one at the top', async () => {
    let list = [dict('a', 0), dict('b', 1), dict('c', 2)];
    const bridge = new FakeBridge()
      .reply('Dictionary.List', () => list)
      .reply('Dictionary.SetOrder', (ids) => {
        list = (ids as string[]).map((id, i) => dict(id, i));
        return null;
      });
    renderView(<DictionarySection />, bridge);
    await settle();
    expect((screen.getByRole('button', { name: 'Dict a: Move up' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Dict c: Move down' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Dict b: Move up' }));
    await settle();
    expect(bridge.callsOf('Dictionary.SetOrder')).toEqual([[['b', 'a', 'c']]]);
    expect([...document.querySelectorAll('.dict-title')].map((x) => x.textContent)).toEqual(['Dict b', 'Dict a', 'Dict c']);
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Dict b: Move down' }));
    // Down to the last row: its own arrow is disabled there.
    fireEvent.click(screen.getByRole('button', { name: 'Dict a: Move down' }));
    await settle();
    expect(bridge.callsOf('Dictionary.SetOrder')[1]).toEqual([['b', 'c', 'a']]);
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Dict a: Move up' }));
  });

  test('an import is followed every 700 ms until it ends, then the list is read again', async () => {
    const { queue, timers } = timerQueue();
    const statuses = [
      job({ state: 'queued', stage: 'queued' }),
      job({ stage: 'indexing', completedUnits: 1, totalUnits: 4, progressUnit: 'entries' }),
      job({ state: 'failed', stage: 'indexing', error: { code: 'dict.schema' }, cleanupRequired: true }),
    ];
    const bridge = new FakeBridge()
      .reply('Dictionary.List', { result: [] })
      .reply('Dictionary.SelectFiles', { result: { token: 'tok', files: [{ name: 'ecdict.csv', sizeBytes: 1536 }] } })
      .reply('Dictionary.BeginImport', { result: 'j1' })
      .reply('Dictionary.ImportStatus', () => statuses.shift())
      .reply('Dictionary.CancelImport', { result: null });
    renderView(<DictionarySection timers={timers} />, bridge);
    await settle();
    expect(screen.getByText('No dictionaries yet')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Add dictionary…' }));
    await settle();
    expect(screen.getByText('ecdict.csv · 1.5 KB')).toBeTruthy();
    const importButton = screen.getByRole('button', { name: 'Import' });
    importButton.focus();
    fireEvent.click(importButton);
    await settle();
    expect(bridge.callsOf('Dictionary.BeginImport')).toEqual([[{ selectionToken: 'tok' }]]);
    expect(screen.queryByText('Chosen files')).toBeNull();
    expect(screen.getByText('Importing: queued')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Add dictionary…' }) as HTMLButtonElement).disabled).toBe(true);
    // Import went with the chosen files: the focus is on the job's Cancel, not on the page.
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Cancel' }));
    expect(queue.map((x) => x.ms)).toEqual([700]);
    act(() => queue.shift()!.fn());
    await settle();
    expect(screen.getByRole('progressbar', { name: '1 of 4 entries' }).getAttribute('value')).toBe('25');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await settle();
    expect(bridge.callsOf('Dictionary.CancelImport')).toEqual([['j1']]);
    const listsBefore = bridge.callsOf('Dictionary.List').length;
    act(() => queue.shift()!.fn());
    await settle();
    expect(queue).toEqual([]);
    expect(screen.getByRole('alert').textContent).toMatch(/^Failed: /);
    // The job over, its Cancel went: the focus goes on to Add dictionary.
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Add dictionary…' }));
    expect(screen.getByText(/^Some leftover files could not be removed yet/)).toBeTruthy();
    expect(bridge.callsOf('Dictionary.List').length).toBe(listsBefore + 1);
  });

  test('an expired selection drops it and offers Choose again', async () => {
    const bridge = new FakeBridge()
      .reply('Dictionary.List', { result: [] })
      .reply('Dictionary.SelectFiles', { result: { token: 'old', files: [{ name: 'a.mdx', sizeBytes: 10 }] } })
      .fail('Dictionary.BeginImport', 'dict.selection_expired: gone');
    renderView(<DictionarySection />, bridge);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Add dictionary…' }));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Import' }));
    await settle();
    expect(screen.queryByText('Chosen files')).toBeNull();
    expect(screen.getByRole('alert').textContent).toContain('The file selection has expired. Choose the files again.');
    fireEvent.click(screen.getByRole('button', { name: 'Choose again' }));
    await settle();
    expect(bridge.callsOf('Dictionary.SelectFiles')).toHaveLength(2);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByText('a.mdx · 10 B')).toBeTruthy();
  });

  // A refused choice leaves nothing of the earlier one behind: its Import would install the
  // files the user has just chosen to replace. A closed dialog (no choice) keeps it.
  test('a new choice replaces the earlier one, refused or not; closing the dialog keeps it', async () => {
    const bridge = new FakeBridge()
      .reply('Dictionary.List', { result: [] })
      .reply('Dictionary.SelectFiles', { result: { token: 'first', files: [{ name: 'first.ifo', sizeBytes: 10 }] } });
    const { toasts } = renderView(<DictionarySection />, bridge);
    await settle();
    const choose = async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Add dictionary…' }));
      await settle();
    };
    await choose();
    expect(screen.getByText('first.ifo · 10 B')).toBeTruthy();
    bridge.reply('Dictionary.SelectFiles', { result: null });
    await choose();
    expect(screen.getByText('first.ifo · 10 B')).toBeTruthy();
    bridge.fail('Dictionary.SelectFiles', 'dict.path: The chosen file has more than one hard link, so it could change while it is installed. Copy it to a new file and choose the copy.');
    await choose();
    expect(toasts.get()).toHaveLength(1);
    expect(screen.queryByText('Chosen files')).toBeNull();
    expect(screen.queryByText('first.ifo · 10 B')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Import' })).toBeNull();
    bridge.reply('Dictionary.SelectFiles', { result: { token: 'second', files: [{ name: 'second.csv', sizeBytes: 9 }] } }).reply('Dictionary.BeginImport', { result: 'j2' })
      .reply('Dictionary.ImportStatus', { result: job({ id: 'j2', state: 'completed', stage: 'cleaning' }) });
    await choose();
    fireEvent.click(screen.getByRole('button', { name: 'Import' }));
    await settle();
    expect(bridge.callsOf('Dictionary.BeginImport')).toEqual([[{ selectionToken: 'second' }]]);
  });

  test('uninstalling asks first, then follows the returned job', async () => {
    const bridge = new FakeBridge()
      .reply('Dictionary.List', { result: [dict('a', 0)] })
      .reply('Dictionary.Uninstall', { result: 'u1' })
      .reply('Dictionary.ImportStatus', { result: job({ id: 'u1', kind: 'uninstall', state: 'completed', stage: 'done' }) });
    renderView(<DictionarySection />, bridge);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Uninstall' }));
    expect(screen.getByText('Uninstall “Dict a”?')).toBeTruthy();
    expect(bridge.callsOf('Dictionary.Uninstall')).toEqual([]);
    fireEvent.click(screen.getAllByRole('button', { name: 'Uninstall', hidden: true }).at(-1)!);
    await settle();
    expect(bridge.callsOf('Dictionary.Uninstall')).toEqual([['a']]);
    expect(bridge.callsOf('Dictionary.ImportStatus')).toEqual([['u1']]);
    expect(screen.queryByText('Uninstalling: done')).toBeNull();
    expect(screen.getByRole('status').textContent).toBe('The dictionary was uninstalled.');
  });

  test('a newly installed dictionary comes back switched on and is named; the page switches nothing; the finished stage is not shown', async () => {
    let list = [dict('a', 0)];
    const bridge = new FakeBridge()
      .reply('Dictionary.List', () => list)
      .reply('Dictionary.SelectFiles', { result: { token: 'tok', files: [{ name: 'book.ifo', sizeBytes: 90 }] } })
      .reply('Dictionary.BeginImport', { result: 'j1' })
      .reply('Dictionary.ImportStatus', () => {
        // Activation registers it and switches it on.
        list = [dict('a', 0), dict('n', 1, { active: { ...dict('n', 1).active!, title: 'WordNet' } })];
        return job({ state: 'completed', stage: 'cleaning', dictionaryId: 'n', cleanupRequired: false });
      })
      .reply('Dictionary.Enable', { result: null });
    renderView(<DictionarySection />, bridge);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Add dictionary…' }));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Import' }));
    await settle();
    await settle();
    expect(bridge.callsOf('Dictionary.Enable')).toEqual([]);
    expect((screen.getByRole('checkbox', { name: 'Use WordNet' }) as HTMLInputElement).checked).toBe(true);
    expect(screen.getByRole('status').textContent).toBe('“WordNet” is installed and in use: its meanings show now.');
    expect(screen.queryByText(/Importing/)).toBeNull();
  });

  test('a refused file says why; the section\'s error toasts and add error go with a later successful install', async () => {
    let list: DictionaryInfo[] = [];
    const bridge = new FakeBridge()
      .reply('Dictionary.List', () => list)
      .fail('Dictionary.SelectFiles', 'dict.path: The chosen file has more than one hard link, so it could change while it is installed. Copy it to a new file and choose the copy.');
    const { toasts } = renderView(<DictionarySection />, bridge);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Add dictionary…' }));
    await settle();
    expect(toasts.get().map((x) => [x.text, x.code])).toEqual([
      ['The chosen file has more than one hard link, so it could change while it is installed. Copy it to a new file and choose the copy.', 'dict.path'],
    ]);
    // A message the page does not know as a reason gives the code's own text.
    bridge.fail('Dictionary.SelectFiles', 'dict.io: anything');
    fireEvent.click(screen.getByRole('button', { name: 'Add dictionary…' }));
    await settle();
    expect(toasts.get().map((x) => x.text).at(-1)).toBe('Dictionary data could not be read or saved.');
    toasts.push('error', 'Not from this section');

    bridge
      .reply('Dictionary.SelectFiles', { result: { token: 'tok', files: [{ name: 'a.csv', sizeBytes: 9 }] } })
      .fail('Dictionary.BeginImport', 'dict.busy: full');
    fireEvent.click(screen.getByRole('button', { name: 'Add dictionary…' }));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Import' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toContain('The dictionary work queue is full.');
    bridge.reply('Dictionary.BeginImport', { result: 'j3' }).reply('Dictionary.ImportStatus', () => {
      list = [dict('a', 0)];
      return job({ id: 'j3', state: 'completed', stage: 'cleaning', dictionaryId: 'a' });
    });
    fireEvent.click(screen.getByRole('button', { name: 'Import' }));
    await settle();
    await settle();
    expect(toasts.get().map((x) => x.text)).toEqual(['Not from this section']);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  test('an update of a dictionary the user switched off leaves it off', async () => {
    const off = dict('a', 0, { enabled: false });
    const bridge = new FakeBridge()
      .reply('Dictionary.List', { result: [off] })
      .reply('Dictionary.SelectFiles', { result: { token: 'tok', files: [{ name: 'a.csv', sizeBytes: 9 }] } })
      .reply('Dictionary.BeginImport', { result: 'j2' })
      .reply('Dictionary.ImportStatus', { result: job({ id: 'j2', state: 'completed', stage: 'cleaning', dictionaryId: 'a' }) })
      .reply('Dictionary.Enable', { result: null });
    renderView(<DictionarySection />, bridge);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Add dictionary…' }));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Import' }));
    await settle();
    expect(bridge.callsOf('Dictionary.Enable')).toEqual([]);
    expect(screen.getByRole('status').textContent).toBe('“Dict a” is updated from the chosen file. It stays switched off, as you left it.');
  });

  test('importing the content already installed says so', async () => {
    const bridge = new FakeBridge()
      .reply('Dictionary.List', { result: [dict('a', 0)] })
      .reply('Dictionary.SelectFiles', { result: { token: 'tok', files: [{ name: 'a.csv', sizeBytes: 9 }] } })
      .reply('Dictionary.BeginImport', { result: 'j2' })
      .reply('Dictionary.ImportStatus', { result: job({ id: 'j2', state: 'completed', stage: 'cleaning', dictionaryId: 'a', installId: 'inst-a' }) });
    renderView(<DictionarySection />, bridge);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Add dictionary…' }));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Import' }));
    await settle();
    expect(screen.getByRole('status').textContent).toBe('“Dict a” was already installed with the same content; nothing changed.');
  });

  test('back after leaving during an install, the section follows it again: progress, Cancel, and Add and Uninstall wait', async () => {
    const { queue, timers } = timerQueue();
    const statuses = [
      job({ stage: 'copying', completedUnits: 1, totalUnits: 4 }),
      job({ stage: 'indexing', completedUnits: 3, totalUnits: 4, progressUnit: 'entries' }),
      job({ state: 'cancelled', stage: 'indexing' }),
    ];
    const bridge = new FakeBridge()
      .reply('Dictionary.List', { result: [dict('a', 0)] })
      .reply('Dictionary.SelectFiles', { result: { token: 'tok', files: [{ name: 'big.csv', sizeBytes: 9 }] } })
      .reply('Dictionary.BeginImport', { result: 'j1' })
      .reply('Dictionary.ImportStatus', () => statuses.shift())
      .reply('Dictionary.CancelImport', { result: null });
    const first = renderView(<DictionarySection timers={timers} />, bridge);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Add dictionary…' }));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Import' }));
    await settle();
    expect(screen.getByText('Importing: copying')).toBeTruthy();
    first.unmount();
    queue.length = 0;

    renderView(<DictionarySection timers={timers} />, bridge);
    const add = screen.getByRole('button', { name: 'Add dictionary…' }) as HTMLButtonElement;
    // Before the first answer, the section already waits for the job.
    expect(add.disabled).toBe(true);
    await settle();
    expect(bridge.callsOf('Dictionary.ImportStatus')).toEqual([['j1'], ['j1']]);
    expect(screen.getByRole('progressbar', { name: '3 of 4 entries' })).toBeTruthy();
    expect(add.disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Uninstall' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await settle();
    expect(bridge.callsOf('Dictionary.CancelImport')).toEqual([['j1']]);
    act(() => queue.shift()!.fn());
    await settle();
    expect(screen.getByRole('status').textContent).toBe('Cancelled');
    expect(add.disabled).toBe(false);
  });

  test('a job the back end no longer knows is not taken up again and says nothing', async () => {
    const bridge = new FakeBridge()
      .reply('Dictionary.List', { result: [dict('a', 0)] })
      .reply('Dictionary.Uninstall', { result: 'u1' })
      .reply('Dictionary.ImportStatus', { result: job({ id: 'u1', kind: 'uninstall', stage: 'retiring' }) });
    const { timers } = timerQueue();
    const first = renderView(<DictionarySection timers={timers} />, bridge);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Uninstall' }));
    fireEvent.click(screen.getAllByRole('button', { name: 'Uninstall', hidden: true }).at(-1)!);
    await settle();
    expect(screen.getByText('Uninstalling: retiring')).toBeTruthy();
    first.unmount();
    bridge.fail('Dictionary.ImportStatus', 'dict.not_found: no such job');
    renderView(<DictionarySection timers={timers} />, bridge);
    await settle();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(document.querySelector('.dict-job')).toBeNull();
    expect((screen.getByRole('button', { name: 'Add dictionary…' }) as HTMLButtonElement).disabled).toBe(false);
  });
});
