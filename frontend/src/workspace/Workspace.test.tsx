import { useEffect } from 'react';
import { afterEach, describe, expect, test } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { createApi, createEvents } from '../api/api';
import { hasMessage, t } from '../i18n/i18n';
import { KeyboardProvider } from '../keys/keyboard';
import { actionTable, createKeymap } from '../keys/keymap';
import { FakeBridge, memoryStorage } from '../test/fakeBridge';
import { createCaptionsStore } from './captions';
import { panelViews, sessionReadout, TEST_labelKeys, TEST_renders, useWorkspace, Workspace, type WorkspaceDeps, type WorkspaceParams } from './Workspace';

afterEach(() => {
  cleanup();
  window.location.hash = '';
});

const segments = Array.from({ length: 5 }, (_, i) => ({
  id: 's' + i, startMs: i * 2000, endMs: i * 2000 + 1800, text: `Sentence number ${i}.`,
}));

function mount(source: Record<string, unknown> = {}, params: Partial<WorkspaceParams> = {}, setup: (bridge: FakeBridge) => void = () => {}) {
  const bridge = new FakeBridge()
    .reply('Settings.Get', { result: { padMs: 150, rate: 1 } })
    .reply('Library.Get', (id) => ({ id: 'src', title: 'A talk', durationMs: 10_000, status: 'ready', transcriptOrigin: 'file', ...source, ...(id === 'src2' ? { id: 'src2' } : {}) }))
    .reply('Library.Segments', (id) => (id === 'src2' ? [{ id: 'other', startMs: 0, endMs: 900, text: 'Elsewhere.' }] : segments))
    .reply('Library.List', { result: [{ id: 'src' }, { id: 'src2' }] })
    .reply('Library.SegmentSource', (id) => (id === 'other' ? 'src2' : 'src'))
    .reply('Today.Plan', { result: { id: 'plan1', plannedReview: 2, plannedNew: 3 } })
    .reply('Today.Next', { result: { segmentId: 's1', kind: 'review', done: false } })
    .reply('Today.Summary', { result: { completed: 1 } })
    .reply('Today.Resume', { result: { segmentId: '' } })
    .reply('Today.Items', { result: [] })
    .reply('Player.SeekTo', { result: null })
    .reply('Player.State', { result: { sourceId: '', segmentId: '', positionMs: 0, playing: false } })
    .reply('Player.Load', { result: null })
    .reply('Player.Stop', { result: null })
    .reply('Player.VideoURL', { result: source.video ?? '' })
    .reply('Player.PlaySource', { result: null })
    .reply('Player.PlaySegment', { result: null })
    .reply('Player.Pause', { result: null });
  setup(bridge);
  const storage = memoryStorage();
  const infos: string[] = [];
  const errors: unknown[] = [];
  const deps: WorkspaceDeps = {
    api: createApi(bridge),
    events: createEvents(bridge),
    reportError: (e) => errors.push(e),
    info: (text) => infos.push(text),
    mediaUrl: (u) => bridge.mediaUrl(u),
    storage,
    captions: createCaptionsStore(storage),
    recent: { open: () => undefined },
    lastSegments: { set: () => undefined },
    navigate: (path) => void (window.location.hash = path),
  };
  const keymap = createKeymap({ storage: memoryStorage(), mac: false, actions: actionTable(false) });
  render(
    <KeyboardProvider keymap={keymap}>
      <Workspace params={{ id: 'src', ...params }} deps={deps} />
    </KeyboardProvider>,
  );
  return { bridge, infos, errors, storage };
}

async function settled() {
  for (let i = 0; i < 5; i++) await act(async () => {});
}

describe('the workspace screen', () => {
  test('60 pushed positions move the slider and the transcript without rendering the workspace', async () => {
    const { bridge } = mount();
    await settled();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('A talk');
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Play' }));
    });
    await settled();
    const before = TEST_renders.workspace;
    await act(async () => {
      for (let i = 1; i <= 60; i++) {
        bridge.emit('PlayerPosition', { positionMs: i * 100, playing: true, rate: 1, segmentId: '' });
      }
    });
    expect(TEST_renders.workspace).toBe(before);
    expect((screen.getByRole('slider', { name: 'Position' }) as HTMLInputElement).value).toBe('6000');
    expect(document.querySelector('.transcript-line.is-current')?.getAttribute('data-index')).toBe('3');
  });

  test('watch keys: next jumps to the next sentence, L loops it, C turns captions off', async () => {
    const { bridge, storage } = mount();
    await settled();
    await act(async () => {
      fireEvent.keyDown(window, { key: 'ArrowRight', code: 'ArrowRight' });
    });
    expect(bridge.callsOf('Player.PlaySource').at(-1)?.[0]).toBe(2000);
    await act(async () => {
      bridge.emit('PlayerPosition', { positionMs: 2100, playing: true, rate: 1, segmentId: '' });
      fireEvent.keyDown(window, { key: 'l', code: 'KeyL' });
    });
    expect(bridge.callsOf('Player.PlaySegment').at(-1)).toEqual(['s1', { rate: 1, padMs: 150, loop: true, tailMs: 0 }]);
    await act(async () => {
      fireEvent.keyDown(window, { key: 'c', code: 'KeyC' });
    });
    expect(storage.map.get('dovira.watch.captions.v1')).toBe('off');
  });

  test('a video that cannot play falls back to the cover once, disables the Video switch and leaves the audio alone', async () => {
    // jsdom's video element can play no type: the wrapper fails at once.
    const { bridge, infos } = mount({ hasVideo: true, video: 'dovira://video/0123456789abcdef0123456789abcdef' });
    await settled();
    expect(infos).toEqual(['Video is not available; continuing with audio only.']);
    expect((screen.getByRole('button', { name: 'Video' }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByRole('button', { name: 'Cover' }).getAttribute('aria-pressed')).toBe('true');
    expect(document.querySelector('video')).toBeNull();
    expect(document.querySelector('.cover')).not.toBeNull();
    expect(bridge.callsOf('Player.Pause')).toEqual([]);
    expect(bridge.callsOf('Player.Stop')).toEqual([]);
  });

  test.each([
    ['an audio-only source', {}, 'This source has no video'],
    ['a source whose video could not play', { hasVideo: true, video: 'dovira://video/0123456789abcdef0123456789abcdef' },
      'Video is not available; continuing with audio only.'],
  ])('Alt+V on %s says why the picture stays the cover', async (_, source, said) => {
    const { infos } = mount(source);
    await settled();
    infos.length = 0;
    await act(async () => {
      fireEvent.keyDown(window, { key: 'v', code: 'KeyV', altKey: true });
    });
    expect(infos).toEqual([said]);
    expect(screen.getByRole('button', { name: 'Cover' }).getAttribute('aria-pressed')).toBe('true');
  });

  test('a source that is not ready shows its status and no controls', async () => {
    mount({ status: 'importing' });
    await settled();
    expect(screen.getByText('This source is not ready to watch yet.')).toBeTruthy();
    expect(screen.getByText('Importing')).toBeTruthy();
    expect(screen.queryByRole('slider')).toBeNull();
    // Not yet transcribed: the placeholder origin of its row is not shown.
    expect(document.querySelector('.ws-meta')!.textContent).not.toContain('Subtitle file');
  });

  test.each([
    ['not in the list', [{ id: 'src2' }], 'Source not found', 'This source is not in the library. It may have been deleted.'],
    ['in the list', [{ id: 'src' }], 'Watch', 'Check the supplied values and try again.'],
  ])('a source refused as a bad argument and %s', async (_, listed, heading, said) => {
    mount({}, {}, (bridge) => bridge.fail('Library.Get', 'invalid.argument: source_missing').reply('Library.List', { result: listed }));
    await settled();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe(heading);
    expect(screen.getByRole('alert').textContent).toBe(said);
    expect(screen.queryByRole('button', { name: 'Try again' })).toBeNull();
  });

  test('a source whose audio cannot be read names the file, keeps its sentences and offers Try again', async () => {
    const file = '/home/u/.local/share/Dovira/ingest/job1/audio.m4a';
    const said = t('errorDriveNotAnswering', { file });
    const { bridge } = mount({}, {}, (b) => b.fail('Player.Load', 'store.io: ' + said));
    await settled();
    expect(screen.getByRole('alert').querySelector('p')!.textContent).toBe(said);
    expect(said).toContain(file);
    // The sentences come from the database: only the playing failed.
    for (const s of segments) expect(screen.getByText(s.text)).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Play' })).toBeNull();
    // Once the drive answers, trying again opens the source.
    bridge.reply('Player.Load', { result: null });
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    });
    await settled();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByRole('button', { name: 'Play' })).toBeTruthy();
    expect(bridge.callsOf('Player.Load')).toEqual([['src'], ['src']]);
    expect(document.querySelectorAll('.transcript-line')).toHaveLength(segments.length);
  });

  test.each([
    ['gone', 'audio.missing', 'mediaFileGone', false],
    ['damaged', 'audio.decode', 'mediaFileDamaged', false],
    ['failing a read', 'store.io', 'mediaFileUnreadable', true],
  ] as const)('an audio file that is %s is named, with Try again only where trying again can help', async (_, code, key, retry) => {
    const file = '/media/usb/Dovira/ingest/job1/audio.m4a';
    const said = t(key, { file });
    mount({}, {}, (b) => b.fail('Player.Load', `${code}: ${said}`));
    await settled();
    expect(screen.getByRole('alert').querySelector('p')!.textContent).toBe(said);
    expect(said).toContain(file);
    expect(screen.getByText(segments[0].text)).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Try again' }) !== null).toBe(retry);
  });

  test('a local-data failure that says no more keeps its plain words, its sentences and Try again', async () => {
    mount({}, {}, (b) => b.fail('Player.Load', 'store.io: ' + t('errorStoreIo')));
    await settled();
    expect(screen.getByRole('alert').querySelector('p')!.textContent).toBe('Local data could not be read or saved.');
    expect(screen.getByText(segments[0].text)).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Try again' })).toBeTruthy();
  });

  test('a player busy with an earlier command offers Try again, which loads the source again', async () => {
    const { bridge } = mount({}, {}, (b) => b.fail('Player.Load', 'player.busy: held'));
    await settled();
    expect(screen.getByRole('alert').textContent).toContain('The player is busy');
    bridge.reply('Player.Load', { result: null });
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    });
    await settled();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByRole('button', { name: 'Play' })).toBeTruthy();
    expect(bridge.callsOf('Player.Load')).toEqual([['src'], ['src']]);
    expect(bridge.callsOf('Library.Get')).toEqual([['src'], ['src']]);
  });

  test('the header shows what the page is told of the source\'s status', async () => {
    panelViews.status = (source) => <span className="probe-status">{`told ${source.status}`}</span>;
    try {
      mount({ status: 'cancelled' });
      await settled();
      expect(document.querySelector('.ws-meta .probe-status')!.textContent).toBe('told cancelled');
    } finally {
      delete panelViews.status;
    }
  });

  test('every transcript origin and source status has its text in the catalog', () => {
    for (const key of [...Object.values(TEST_labelKeys.originKeys), ...Object.values(TEST_labelKeys.statusKeys)]) {
      expect(hasMessage(key), key).toBe(true);
    }
  });
});

// A stand-in practice pane that drives the navigation the way the real one does.
let probeMounts = 0;
function Probe() {
  const ws = useWorkspace()!;
  useEffect(() => void probeMounts++, []);
  return (
    <div>
      <output className="probe-seg">{ws.practiceSegment?.id ?? ''}</output>
      <output className="probe-readout">{ws.readout ? `${ws.readout.position}/${ws.readout.total}` : ''}</output>
      <button type="button" onClick={() => void ws.next()}>probe next</button>
      <button type="button" onClick={() => ws.previous()}>probe previous</button>
    </div>
  );
}

describe('practice navigation', () => {
  panelViews.practice = () => <Probe />;
  const seg = () => document.querySelector('.probe-seg')?.textContent;

  test('without a session Next walks the source; after the last sentence it returns to the transcript where practice began', async () => {
    const { infos } = mount();
    await settled();
    await act(async () => {
      fireEvent.change(screen.getByRole('slider', { name: 'Position' }), { target: { value: '7000' } });
    });
    await act(async () => {
      fireEvent.keyDown(window, { key: 'p', code: 'KeyP' });
    });
    expect(seg()).toBe('s3');
    expect(window.location.hash).toBe('#/library/src?panel=practice&seg=s3');
    await act(async () => fireEvent.click(screen.getByText('probe previous')));
    expect(seg()).toBe('s2');
    await act(async () => fireEvent.click(screen.getByText('probe next')));
    await act(async () => fireEvent.click(screen.getByText('probe next')));
    expect(seg()).toBe('s4');
    await act(async () => fireEvent.click(screen.getByText('probe next')));
    await settled();
    expect(infos).toEqual(['That was the last sentence of this source.']);
    expect(screen.getByRole('tab', { name: 'Transcript' }).getAttribute('aria-selected')).toBe('true');
    expect((screen.getByRole('slider', { name: 'Position' }) as HTMLInputElement).value).toBe('7000');
    expect(window.location.hash).toBe('#/library/src');
  });

  test('in a session: the read-out, a next item here, in another source (session kept), and the end of the plan', async () => {
    const { bridge } = mount({}, { panel: 'practice', seg: 's0', session: 'plan1' });
    await settled();
    expect(document.querySelector('.probe-readout')?.textContent).toBe('2/5');
    await act(async () => fireEvent.click(screen.getByText('probe next')));
    await settled();
    expect(seg()).toBe('s1');
    bridge.reply('Today.Next', { result: { segmentId: 'other', kind: 'new', done: false } });
    await act(async () => fireEvent.click(screen.getByText('probe next')));
    await settled();
    expect(window.location.hash).toBe('#/library/src2?panel=practice&seg=other&session=plan1');
    bridge.reply('Today.Next', { result: { segmentId: '', done: true } });
    await act(async () => fireEvent.click(screen.getByText('probe next')));
    await settled();
    expect(window.location.hash).toBe('#/today');
  });

  // Back, then Forward, from a sentence's result brings its address back: the session has
  // answered it, so it goes on to its next item instead of offering the same sentence again.
  test.each([
    ['answered, the next one here', [{ segmentId: 's1', done: true }, { segmentId: 's2' }], { segmentId: 's2', kind: 'new', done: false }, 's2', '#/library/src?panel=practice&seg=s2&session=plan1'],
    ['answered, the next one elsewhere', [{ segmentId: 's1', done: true }, { segmentId: 'other' }], { segmentId: 'other', kind: 'new', done: false }, undefined, '#/library/src2?panel=practice&seg=other&session=plan1'],
    ['answered, the day done', [{ segmentId: 's1', done: true }], { segmentId: '', done: true }, undefined, '#/today'],
    ['answered and taken in again', [{ segmentId: 's1', done: true }, { segmentId: 's1', takenAgain: true }], { segmentId: 's1', kind: 'review', done: false }, 's1', '#/library/src?panel=practice&seg=s1&session=plan1'],
    ['not answered yet', [{ segmentId: 's0', done: true }, { segmentId: 's1' }], { segmentId: 's1', kind: 'new', done: false }, 's1', '#/library/src?panel=practice&seg=s1&session=plan1'],
  ])('in a session a sentence reached again by the history: %s', async (_, items, next, shown, hash) => {
    mount({}, { panel: 'practice', seg: 's1', session: 'plan1' }, (b) => {
      b.reply('Today.Items', { result: items }).reply('Today.Next', { result: next });
    });
    await settled();
    if (shown !== undefined) expect(seg()).toBe(shown);
    expect(window.location.hash).toBe(hash);
  });

  // A sentence left unanswered (its answer shown before a check, or skipped) is still pending: the
  // session moves on from it, and it comes back after the others.
  test('in a session Next moves on from the sentence on screen; the last one left comes back afresh, with a word', async () => {
    const { bridge, infos, errors } = mount({}, { panel: 'practice', seg: 's1', session: 'plan1' });
    bridge.reply('Today.Next', (_id, opts) => ({ segmentId: (opts as { after?: string } | undefined)?.after === 's1' ? 's2' : 's1', kind: 'new', done: false }));
    await settled();
    await act(async () => fireEvent.click(screen.getByText('probe next')));
    await settled();
    expect(bridge.callsOf('Today.Next')).toContainEqual(['plan1', { after: 's1' }]);
    expect(seg()).toBe('s2');
    expect(infos).toEqual([]);

    bridge.reply('Today.Next', { result: { segmentId: 's2', kind: 'new', done: false } });
    const mounts = probeMounts;
    await act(async () => fireEvent.click(screen.getByText('probe next')));
    await settled();
    expect(seg()).toBe('s2');
    expect(probeMounts).toBe(mounts + 1);
    expect(infos).toEqual(['This is the last sentence left today: answer it to finish the day.']);
    expect(errors).toEqual([]);
  });

  // A source whose audio cannot be loaded holds none of the day's other sentences back: Next
  // passes over every sentence of it, and with only its own left it says so instead of going round.
  test('in a session a source whose audio cannot be loaded says why and moves past all of its sentences', async () => {
    const drive = 'The drive holding /media/a.ogg is not answering. Check that the disk or network share is connected, then try again.';
    const { bridge, errors } = mount({}, { panel: 'practice', seg: 's1', session: 'plan1' }, (b) => b.fail('Player.Load', 'store.io: ' + drive));
    const after = (order: Record<string, string>) => (_id: unknown, opts: unknown) =>
      ({ segmentId: order[(opts as { after: string }).after], kind: 'new', done: false });
    bridge.reply('Today.Next', after({ s1: 's2', s2: 's3', s3: 'other' }));
    await settled();
    const notice = screen.getByRole('alert');
    expect(notice.querySelector('h2')?.textContent).toBe('The audio of “A talk” could not be loaded');
    expect(notice.textContent).toContain(drive);
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Next sentence' }));
    expect(notice.textContent).toContain('The day’s other sentences can still be practised.');
    const looked = bridge.callsOf('Today.Next').length;
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Next sentence' })));
    await settled();
    expect(bridge.callsOf('Today.Next').slice(looked).map((c) => (c[1] as { after: string }).after)).toEqual(['s1', 's2', 's3']);
    expect(window.location.hash).toBe('#/library/src2?panel=practice&seg=other&session=plan1');

    bridge.reply('Today.Next', after({ s1: 's2', s2: 's1' }));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Next sentence' })));
    await settled();
    expect(screen.getByRole('alert').textContent).toContain('Only sentences of this source are left today.');
    expect(screen.queryByRole('button', { name: 'Next sentence' })).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Back to the day' }));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Back to the day' })));
    expect(window.location.hash).toBe('#/today');
    expect(errors).toEqual([]);
  });

  // The notice says what lies past this source only once it has looked: it never offers the
  // day's other sentences to a day that has none, nor a Try again it does not show.
  test.each([
    ['drive not answering, other sentences left', 'store.io: The drive holding /media/a.ogg is not answering.', { s1: 'other' }, 'The day’s other sentences can still be practised.', true],
    ['drive not answering, only this source left', 'store.io: The drive holding /media/a.ogg is not answering.', { s1: 's2', s2: 's1' }, 'Only sentences of this source are left today. Try again once its audio can be loaded, or come back later.', false],
    ['file gone, only this source left', 'audio.missing: /media/a.ogg is gone.', { s1: 's2', s2: 's1' }, 'Only sentences of this source are left today. They wait until its audio can be loaded again.', false],
    ['file gone, the day holds nothing more', 'audio.missing: /media/a.ogg is gone.', { s1: '' }, 'Only sentences of this source are left today. They wait until its audio can be loaded again.', false],
  ])('in a session an unplayable source says what lies past it: %s', async (_, failure, order, line, offersNext) => {
    const { bridge } = mount({}, { panel: 'practice', seg: 's1', session: 'plan1' }, (b) => b.fail('Player.Load', failure).hold('Today.Next'));
    await settled();
    const notice = screen.getByRole('alert');
    // Until the day has answered, the notice says nothing of what lies past the source.
    expect(notice.textContent).not.toMatch(/other sentences|Only sentences/);
    while (bridge.pending.some((p) => p.name === 'Today.Next')) {
      const p = bridge.pending.find((x) => x.name === 'Today.Next')!;
      bridge.pending.splice(bridge.pending.indexOf(p), 1);
      const to = (order as Record<string, string>)[(p.args[1] as { after: string }).after] ?? '';
      await act(async () => p.resolve(to ? { segmentId: to, kind: 'new', done: false } : { segmentId: '', done: true }));
      await settled();
    }
    const paragraphs = [...notice.querySelectorAll('p')].map((x) => x.textContent);
    expect(paragraphs[paragraphs.length - 1]).toBe(line);
    expect(screen.queryByRole('button', { name: 'Next sentence' }) !== null).toBe(offersNext);
    expect(screen.queryByRole('button', { name: 'Try again' }) !== null).toBe(failure.startsWith('store.io'));
    expect(document.activeElement).toBe(screen.getByRole('button', { name: offersNext ? 'Next sentence' : 'Back to the day' }));
  });

  test('in a session a failed look-up of the next sentence is reported, not dropped', async () => {
    const { bridge, errors } = mount({}, { panel: 'practice', seg: 's1', session: 'plan1' });
    await settled();
    bridge.fail('Today.Next', 'store.io');
    await act(async () => fireEvent.click(screen.getByText('probe next')));
    await settled();
    expect(seg()).toBe('s1');
    expect(errors.map(String)).toEqual(['Error: store.io']);

    bridge.reply('Today.Next', { result: { segmentId: 'other', kind: 'new', done: false } });
    bridge.fail('Library.SegmentSource', 'store.io');
    await act(async () => fireEvent.click(screen.getByText('probe next')));
    await settled();
    expect(errors).toHaveLength(2);
    expect(window.location.hash).not.toBe('#/today');
  });

  test('read-out from the session\'s items, in sentences: one taken again is not done until heard again, a gone or cut one is none', () => {
    const items = [
      { state: 'planned', done: true },
      { state: 'planned', done: false, takenAgain: true },
      { state: 'cut', done: false },
      { state: 'extra', done: false },
    ];
    expect(sessionReadout('p', { id: 'p', plannedReview: 5, plannedNew: 5 }, { segmentId: 'x', kind: 'review' }, { completed: 2 }, null, items))
      .toMatchObject({ total: 3, position: 2 });
    expect(sessionReadout('p', { id: 'p', plannedReview: 5, plannedNew: 5 }, { segmentId: 'x' }, { completed: 1 }, null, items.slice(0, 2)))
      .toMatchObject({ total: 2, position: 2 });
    // The session's day travels with the read-out while the day's plan is still that session's.
    expect(sessionReadout('p', { id: 'p', day: '2026-12-15' }, { segmentId: 'x' }, {}, null, items).day).toBe('2026-12-15');
    expect(sessionReadout('p', { id: 'q', day: '2026-12-16' }, { segmentId: 'x' }, {}, null, items).day).toBeUndefined();
  });

  test('read-out kind is the sentence on screen\'s, not the queue head\'s', () => {
    const items = [
      { segmentId: 'r', kind: 'review', state: 'planned', done: false },
      { segmentId: 'n', kind: 'new', state: 'planned', done: false },
      { segmentId: 'a', kind: 'new', state: 'planned', done: false, takenAgain: true },
    ];
    const head = { segmentId: 'r', kind: 'review' };
    const at = (onScreen: string) => sessionReadout('p', { id: 'p' }, head, { completed: 0 }, null, items, onScreen).kind;
    expect(at('n')).toBe('new');
    expect(at('r')).toBe('review');
    expect(at('a')).toBe('review');
    expect(at('elsewhere')).toBe('review');
  });

  test('read-out totals', () => {
    expect(sessionReadout('p', { id: 'p', plannedReview: -3, plannedNew: 4 }, { segmentId: 'x', kind: 'new' }, { completed: 9 }, null))
      .toMatchObject({ total: 4, position: 4, segmentId: 'x', kind: 'new' });
    expect(sessionReadout('p', { id: 'older' }, { done: true, segmentId: 'x' }, { completed: 0 }, { segmentId: 'd' }))
      .toMatchObject({ total: 1, position: 1, segmentId: '', draft: { segmentId: 'd' } });
  });
});
