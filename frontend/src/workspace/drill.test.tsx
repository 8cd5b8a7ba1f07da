import { useEffect, useState } from 'react';
import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { createApi, createEvents } from '../api/api';
import { KeyboardProvider } from '../keys/keyboard';
import { actionTable, createKeymap } from '../keys/keymap';
import { drills } from '../mistakes/drills';
import { useRoute } from '../routes/routes';
import { FakeBridge, memoryStorage } from '../test/fakeBridge';
import { createCaptionsStore } from './captions';
import { panelViews, useWorkspace, Workspace, type WorkspaceDeps, type WorkspaceParams } from './Workspace';

// Three sources; "gone" is in none of them (deleted after the drill started).
const library: Record<string, { id: string; startMs: number; endMs: number; text: string }[]> = {
  src1: [
    { id: 'a1', startMs: 0, endMs: 1000, text: 'First here.' },
    { id: 'a2', startMs: 1000, endMs: 2000, text: 'Second here.' },
  ],
  src2: [{ id: 'b1', startMs: 0, endMs: 1000, text: 'Over there.' }],
  src3: [{ id: 'c1', startMs: 0, endMs: 1000, text: 'Far away.' }],
};

function Probe() {
  const ws = useWorkspace()!;
  return (
    <div>
      <output className="probe-seg">{ws.practiceSegment?.id ?? ''}</output>
      <output className="probe-drill">{ws.drill ? (ws.drill.hasNext ? 'more' : 'last') : 'none'}</output>
      <button type="button" onClick={() => void ws.next()}>probe next</button>
      {/* What a checked answer does in the practice pane. */}
      <button type="button" onClick={() => drills.markPractised(ws.practiceSegment?.id ?? '')}>probe check</button>
    </div>
  );
}

// The app's one-workspace-per-source routing, so that Next can move between sources.
function Routed({ deps }: { deps: WorkspaceDeps }) {
  const route = useRoute();
  // The route is read from the address only on a change; make it read the test's address.
  const [fresh, setFresh] = useState(false);
  useEffect(() => {
    window.dispatchEvent(new HashChangeEvent('hashchange'));
    setFresh(true);
  }, []);
  if (!fresh) return null;
  if (route.name !== 'source') return <p className="probe-route">{route.path}</p>;
  return <Workspace key={route.params.id} params={route.params as unknown as WorkspaceParams} deps={deps} />;
}

// The program's answer to which source holds a sentence.
function holderOf(id: unknown): string {
  const holder = Object.keys(library).find((k) => library[k].some((s) => s.id === id));
  if (!holder) throw new Error('invalid.argument: no such sentence');
  return holder;
}

async function mount(start: string) {
  const bridge = new FakeBridge()
    .reply('Settings.Get', { result: { padMs: 150, rate: 1 } })
    .reply('Library.Get', (id) => ({ id, title: 'Source ' + String(id), durationMs: 2000, status: 'ready' }))
    .reply('Library.Segments', (id) => library[id as string] ?? [])
    .reply('Library.List', { result: Object.keys(library).map((id) => ({ id })) })
    .reply('Library.SegmentSource', holderOf)
    .reply('Today.Plan', { result: { id: 'plan1', plannedReview: 1, plannedNew: 0 } })
    .reply('Today.Next', { result: { segmentId: 'a2', kind: 'review', done: false } })
    .reply('Today.Summary', { result: { completed: 0 } })
    .reply('Today.Resume', { result: {} })
    .reply('Player.State', { result: { sourceId: '', segmentId: '', positionMs: 0, playing: false } })
    .reply('Player.Load', { result: null })
    .reply('Player.Stop', { result: null })
    .reply('Player.Pause', { result: null })
    .reply('Player.VideoURL', { result: '' });
  const infos: string[] = [];
  const storage = memoryStorage();
  const deps: WorkspaceDeps = {
    api: createApi(bridge),
    events: createEvents(bridge),
    reportError: () => undefined,
    info: (text) => infos.push(text),
    mediaUrl: (u) => bridge.mediaUrl(u),
    storage,
    captions: createCaptionsStore(storage),
    recent: { open: () => undefined },
    lastSegments: { set: () => undefined },
    navigate: (path) => void (window.location.hash = path),
  };
  window.location.hash = start;
  const keymap = createKeymap({ storage: memoryStorage(), mac: false, actions: actionTable(false) });
  render(
    <KeyboardProvider keymap={keymap}>
      <Routed deps={deps} />
    </KeyboardProvider>,
  );
  return { bridge, infos };
}

// Hash changes reach the route a task later.
async function settled() {
  for (let i = 0; i < 8; i++) {
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
  }
}

const chip = () => document.querySelector('.drill-chip .badge')?.textContent ?? null;
const seg = () => document.querySelector('.probe-seg')?.textContent;
const hasNext = () => document.querySelector('.probe-drill')?.textContent;
const pressNext = async (checked = true) => {
  if (checked) fireEvent.click(screen.getByText('probe check'));
  await act(async () => fireEvent.click(screen.getByText('probe next')));
  await settled();
};

beforeEach(() => {
  panelViews.practice = () => <Probe />;
  drills.clear();
});

afterEach(() => {
  cleanup();
  drills.clear();
  window.location.hash = '';
});

describe('a mistake drill in the workspace', () => {
  test('walks three sources and ends on the Mistakes screen with the count', async () => {
    drills.start(['a1', 'b1', 'c1'], 'Small words vanish');
    const { infos } = await mount('/library/src1?panel=practice&seg=a1');
    await settled();
    expect(chip()).toBe('Drill · 1 of 3');
    expect(hasNext()).toBe('more');
    await pressNext();
    expect(window.location.hash).toBe('#/library/src2?panel=practice&seg=b1');
    expect(seg()).toBe('b1');
    expect(chip()).toBe('Drill · 2 of 3');
    await pressNext();
    expect(seg()).toBe('c1');
    expect(chip()).toBe('Drill · 3 of 3');
    expect(hasNext()).toBe('last');
    await pressNext();
    expect(infos).toEqual(['Practised 3 sentences']);
    expect(window.location.hash).toBe('#/mistakes');
    expect(drills.read()).toBeNull();
  });

  test('sentences whose answer was only shown or passed over are not counted as practised', async () => {
    drills.start(['a1', 'a2'], 'Mistakes');
    const { infos } = await mount('/library/src1?panel=practice&seg=a1');
    await settled();
    await pressNext(false);
    await pressNext(false);
    expect(infos).toEqual(['Drill finished: no answer was checked, so nothing was practised']);
    expect(window.location.hash).toBe('#/mistakes');
  });

  test('a sentence no source holds any more is skipped and not counted', async () => {
    drills.start(['a1', 'gone', 'a2'], 'Mistakes');
    const { infos } = await mount('/library/src1?panel=practice&seg=a1');
    await settled();
    await pressNext();
    // The next sentence found is in this source: no route change, the practice segment moves.
    expect(window.location.hash).toBe('#/library/src1?panel=practice&seg=a2');
    expect(seg()).toBe('a2');
    expect(chip()).toBe('Drill · 3 of 3');
    expect(drills.read()?.skipped).toEqual(['gone']);
    await pressNext();
    expect(infos).toEqual(['Practised 2 sentences']);
    expect(window.location.hash).toBe('#/mistakes');
  });

  test('Leave ends the drill, and a look-up answered after it no longer moves the page', async () => {
    drills.start(['a1', 'b1'], 'Mistakes');
    const { bridge } = await mount('/library/src1?panel=practice&seg=a1');
    await settled();
    bridge.hold('Library.SegmentSource');
    await act(async () => fireEvent.click(screen.getByText('probe next')));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Leave' })));
    expect(chip()).toBeNull();
    expect(drills.read()).toBeNull();
    bridge.reply('Library.SegmentSource', holderOf);
    expect(bridge.pending.map((p) => p.name)).toEqual(['Library.SegmentSource']);
    await act(async () => bridge.pending.forEach((p) => p.resolve(holderOf(p.args[0]))));
    await settled();
    expect(window.location.hash).toBe('#/library/src1?panel=practice&seg=a1');
    expect(hasNext()).toBe('none');
  });

  test('practising a sentence outside the drill ends it; a Today session leaves the drill alone', async () => {
    drills.start(['a1', 'b1'], 'Mistakes');
    await mount('/library/src1?panel=practice&seg=a2');
    await settled();
    expect(chip()).toBeNull();
    expect(drills.read()).toBeNull();
    cleanup();

    drills.start(['a1', 'b1'], 'Mistakes');
    await mount('/library/src1?panel=practice&seg=a1&session=plan1');
    await settled();
    expect(chip()).toBeNull();
    await pressNext();
    // Next follows the session, and the drill is still there for later.
    expect(seg()).toBe('a2');
    expect(drills.read()?.ids).toEqual(['a1', 'b1']);
  });
});
