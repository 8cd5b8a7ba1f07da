// @vitest-environment jsdom
// A keystroke in the practice answer field up to the painted slots: the pane with live
// alignment of a 150-token answer against a 100-word sentence, against a plain controlled
// field of the same size with no alignment (the peer). Each pass types one key (alternating
// answers that differ in their last token). Run:
//   cd frontend && npx vitest bench --run --config vitest.bench.config.ts practice
import { bench, describe } from 'vitest';
import { createElement, useState, act } from 'react';
import { createRoot } from 'react-dom/client';
import { createApi, createEvents } from '../../frontend/src/api/api';
import { KeyboardProvider } from '../../frontend/src/keys/keyboard';
import { actionTable, createKeymap } from '../../frontend/src/keys/keymap';
import { FakeBridge, memoryStorage } from '../../frontend/src/test/fakeBridge';
import { createCaptionsStore } from '../../frontend/src/workspace/captions';
import { panelViews, Workspace, type WorkspaceDeps } from '../../frontend/src/workspace/Workspace';
import { PracticePanel, type PracticeDeps } from '../../frontend/src/practice/PracticePanel';
import { createPracticePrefs } from '../../frontend/src/practice/prefs';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const vocabulary = ['river', 'stone', 'quiet', 'morning', 'light', 'window', 'garden', 'letter', 'travel', 'orange'];
const sentence = Array.from({ length: 100 }, (_, i) => vocabulary[(i * 7) % vocabulary.length]).join(' ') + '.';
// 150 tokens: the sentence with every other word doubled by a wrong one, then typing on.
const typed = Array.from({ length: 150 }, (_, i) => (i % 3 === 2 ? 'wrang' : vocabulary[(Math.floor((i * 2) / 3) * 7) % vocabulary.length])).join(' ');
const answers = [typed + ' ri', typed + ' riv'];

function setValue(input: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
  setter.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

async function mountPane() {
  const storage = memoryStorage();
  const bridge = new FakeBridge()
    .reply('Settings.Get', { result: { padMs: 0, rate: 1 } })
    .reply('Library.Get', { result: { id: 'src', title: 'Bench', durationMs: 60_000, status: 'ready' } })
    .reply('Library.Segments', { result: [{ id: 's0', startMs: 0, endMs: 40_000, text: sentence }] })
    .reply('Player.State', { result: { sourceId: '', positionMs: 0, playing: false } })
    .reply('Player.Load', { result: null })
    .reply('Player.Stop', { result: null })
    .reply('Player.VideoURL', { result: '' })
    .reply('Player.PlaySegment', { result: null })
    .fail('Media.Peaks', 'internal')
    .fail('Practice.Cloze', 'internal');
  const api = createApi(bridge);
  const deps: PracticeDeps = {
    api,
    reportError: () => undefined,
    attempt: (work) => work.catch(() => undefined),
    storage,
    prefs: createPracticePrefs(storage),
    sounds: { play: () => undefined },
  };
  panelViews.practice = () => createElement(PracticePanel, { deps });
  const wsDeps: WorkspaceDeps = {
    api,
    events: createEvents(bridge),
    reportError: () => undefined,
    info: () => undefined,
    mediaUrl: (u) => u,
    storage,
    captions: createCaptionsStore(storage),
    recent: { open: () => undefined },
    lastSegments: { set: () => undefined },
    navigate: () => undefined,
  };
  const keymap = createKeymap({ storage: memoryStorage(), mac: false, actions: actionTable(false) });
  const host = document.createElement('div');
  document.body.appendChild(host);
  await act(async () => {
    createRoot(host).render(createElement(KeyboardProvider, { keymap },
      createElement(Workspace, { params: { id: 'src', panel: 'practice', seg: 's0' }, deps: wsDeps })));
  });
  for (let i = 0; i < 10 && !host.querySelector('input.answer'); i++) await act(async () => {});
  return host.querySelector<HTMLInputElement>('input.answer')!;
}

function PlainField() {
  const [value, setValue] = useState('');
  return createElement('input', { className: 'answer', value, onChange: (e: { currentTarget: HTMLInputElement }) => setValue(e.currentTarget.value) });
}

async function mountPlain() {
  const host = document.createElement('div');
  document.body.appendChild(host);
  await act(async () => createRoot(host).render(createElement(PlainField)));
  return host.querySelector<HTMLInputElement>('input.answer')!;
}

const pane = await mountPane();
const plain = await mountPlain();
let k = 0;

describe('one keystroke in the answer field (100 words, 150 typed tokens)', () => {
  bench('with live alignment', async () => {
    await act(async () => setValue(pane, answers[k++ % 2]));
  });
  bench('plain field (peer)', async () => {
    await act(async () => setValue(plain, answers[k++ % 2]));
  });
});
