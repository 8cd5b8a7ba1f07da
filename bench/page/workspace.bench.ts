// @vitest-environment jsdom
// The source workspace with 2,000 sentences against the same screen with 20: the first render
// up to the ready controls, and following playback (positions crossing sentences, each moving
// the transcript's current line and its scroll). Run:
//   cd frontend && npx vitest bench --run --config vitest.bench.config.ts workspace
import { bench, describe } from 'vitest';
import { createElement } from 'react';
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { createApi, createEvents } from '../../frontend/src/api/api';
import { KeyboardProvider } from '../../frontend/src/keys/keyboard';
import { actionTable, createKeymap } from '../../frontend/src/keys/keymap';
import { FakeBridge, memoryStorage } from '../../frontend/src/test/fakeBridge';
import { createCaptionsStore } from '../../frontend/src/workspace/captions';
import { Workspace, type WorkspaceDeps } from '../../frontend/src/workspace/Workspace';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function source(n: number) {
  const segments = Array.from({ length: n }, (_, i) => ({
    id: 's' + i, startMs: i * 3000, endMs: i * 3000 + 2800, text: `This is sentence number ${i} of the story we listen to.`,
  }));
  const bridge = new FakeBridge()
    .reply('Settings.Get', { result: { padMs: 150, rate: 1 } })
    .reply('Library.Get', { result: { id: 'src', title: 'Bench', durationMs: n * 3000, status: 'ready', transcriptOrigin: 'file' } })
    .reply('Library.Segments', { result: segments })
    .reply('Player.State', { result: { sourceId: '', segmentId: '', positionMs: 0, playing: false } })
    .reply('Player.Load', { result: null })
    .reply('Player.Stop', { result: null })
    .reply('Player.VideoURL', { result: '' })
    .reply('Player.PlaySource', { result: null });
  const storage = memoryStorage();
  const deps: WorkspaceDeps = {
    api: createApi(bridge),
    events: createEvents(bridge),
    reportError: () => undefined,
    info: () => undefined,
    mediaUrl: (u) => u,
    storage,
    captions: createCaptionsStore(storage),
    recent: { open: () => undefined },
    lastSegments: { set: () => undefined },
    navigate: (path) => void (window.location.hash = path),
  };
  return { bridge, deps };
}

const keymap = createKeymap({ storage: memoryStorage(), mac: false, actions: actionTable(false) });

async function mount(n: number) {
  const { bridge, deps } = source(n);
  const host = document.createElement('div');
  document.body.appendChild(host);
  const root = createRoot(host);
  await act(async () => {
    root.render(createElement(KeyboardProvider, { keymap }, createElement(Workspace, { params: { id: 'src' }, deps })));
  });
  for (let i = 0; i < 4 && !host.querySelector('.ws-controls'); i++) await act(async () => {});
  return { bridge, root, host };
}

async function unmount(m: { root: ReturnType<typeof createRoot>; host: HTMLElement }) {
  await act(async () => m.root.unmount());
  m.host.remove();
}

describe('first render up to the ready controls', () => {
  for (const n of [20, 2000]) {
    bench(`${n} sentences`, async () => {
      await unmount(await mount(n));
    });
  }
});

// Both screens stay mounted and playing; each pass pushes 60 positions crossing 20 sentences.
const playing = new Map<number, Awaited<ReturnType<typeof mount>>>();
for (const n of [20, 2000]) {
  const m = await mount(n);
  await act(async () => {
    (m.host.querySelector('.ws-play') as HTMLButtonElement).click();
  });
  playing.set(n, m);
}

describe('following playback: 60 positions across 20 sentences', () => {
  for (const n of [20, 2000]) {
    bench(`${n} sentences`, async () => {
      const { bridge } = playing.get(n)!;
      await act(async () => {
        for (let i = 0; i < 60; i++) {
          bridge.emit('PlayerPosition', { positionMs: i * 1000, playing: true, rate: 1, segmentId: '' });
        }
      });
    });
  }
});
