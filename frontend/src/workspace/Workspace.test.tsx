import { afterEach, describe, expect, test } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { createApi, createEvents } from '../api/api';
import { hasMessage } from '../i18n/i18n';
import { KeyboardProvider } from '../keys/keyboard';
import { actionTable, createKeymap } from '../keys/keymap';
import { FakeBridge, memoryStorage } from '../test/fakeBridge';
import { createCaptionsStore } from './captions';
import { TEST_labelKeys, TEST_renders, Workspace, type WorkspaceDeps } from './Workspace';

afterEach(() => {
  cleanup();
  window.location.hash = '';
});

const segments = Array.from({ length: 5 }, (_, i) => ({
  id: 's' + i, startMs: i * 2000, endMs: i * 2000 + 1800, text: `Sentence number ${i}.`,
}));

function mount(source: Record<string, unknown> = {}) {
  const bridge = new FakeBridge()
    .reply('Settings.Get', { result: { padMs: 150, rate: 1 } })
    .reply('Library.Get', { result: { id: 'src', title: 'A talk', durationMs: 10_000, status: 'ready', transcriptOrigin: 'file', ...source } })
    .reply('Library.Segments', { result: segments })
    .reply('Player.State', { result: { sourceId: '', segmentId: '', positionMs: 0, playing: false } })
    .reply('Player.Load', { result: null })
    .reply('Player.Stop', { result: null })
    .reply('Player.VideoURL', { result: source.video ?? '' })
    .reply('Player.PlaySource', { result: null })
    .reply('Player.PlaySegment', { result: null })
    .reply('Player.Pause', { result: null });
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
  };
  const keymap = createKeymap({ storage: memoryStorage(), mac: false, actions: actionTable(false) });
  render(
    <KeyboardProvider keymap={keymap}>
      <Workspace params={{ id: 'src' }} deps={deps} />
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

  test('a source that is not ready shows its status and no controls', async () => {
    mount({ status: 'importing' });
    await settled();
    expect(screen.getByText('This source is not ready to watch yet.')).toBeTruthy();
    expect(screen.getByText('Importing')).toBeTruthy();
    expect(screen.queryByRole('slider')).toBeNull();
  });

  test('every transcript origin and source status has its text in the catalog', () => {
    for (const key of [...Object.values(TEST_labelKeys.originKeys), ...Object.values(TEST_labelKeys.statusKeys)]) {
      expect(hasMessage(key), key).toBe(true);
    }
  });
});
