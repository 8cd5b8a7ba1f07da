// @vitest-environment jsdom
// The Mistakes screen's first render with 10,000 recorded mistakes against the same with 100, and
// finding a segment's source with `locateSegment` when it sits in the last of 200 sources of 500
// segments each against the first (the ratio says whether a back-end look-up by segment id is worth
// asking for). Run: cd frontend && npx vitest bench --run --config vitest.bench.config.ts mistakes
import { bench, describe, vi } from 'vitest';
import { createElement, act } from 'react';
import { createRoot } from 'react-dom/client';
import { FakeBridge } from '../../frontend/src/test/fakeBridge';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const h = vi.hoisted(() => ({ bridge: null as unknown as FakeBridge }));

vi.mock('../../frontend/src/page', async () => {
  const { FakeBridge: Fake } = await import('../../frontend/src/test/fakeBridge');
  const { createApi, createEvents } = await import('../../frontend/src/api/api');
  const { createCommands } = await import('../../frontend/src/palette/commands');
  h.bridge = new Fake();
  return {
    api: createApi(h.bridge),
    events: createEvents(h.bridge),
    commands: createCommands(),
    attempt: async <T,>(p: Promise<T>) => p.catch(() => undefined),
  };
});

const { MistakesScreen } = await import('../../frontend/src/mistakes/Mistakes');
const { locateSegment } = await import('../../frontend/src/routes/routes');

const words = ['the', 'sea', 'ship', 'walk', 'home', 'river', 'morning', 'their', 'to', 'of', 'weather', 'quite'];
const types = ['missing_function', 'homophone', 'spelling', 'split', 'connected_speech', 'substitution'];
function mistakes(n: number) {
  return Array.from({ length: n }, (_, i) => {
    const expected = words[i % words.length] + (i % 7 === 0 ? String(i % 300) : '');
    return {
      id: 'm' + i, segmentId: 'seg' + (i % 2000), text: `We walked by the ${expected} in the morning.`, pos: 4,
      expected, got: i % 5 === 0 ? '' : expected.slice(1), type: types[i % types.length], nearSound: i % 11 === 0,
      fixed: i % 3 === 0, at: 1_700_000_000_000 - i * 60_000,
    };
  });
}

const noVoice = { soundPairs: () => Promise.resolve([]), synth: undefined, commands: { register: () => () => {} } as never };

for (const n of [100, 10_000]) {
  const list = mistakes(n);
  describe(`mistakes screen with ${n} items`, () => {
    bench('first render', async () => {
      h.bridge.reply('Mistakes.List', { result: list });
      const host = document.createElement('div');
      document.body.appendChild(host);
      const root = createRoot(host);
      await act(async () => root.render(createElement(MistakesScreen, { ear: noVoice })));
      if (!host.querySelector('.wall-card')) throw new Error('the wall did not render');
      act(() => root.unmount());
      host.remove();
    }, { iterations: 10 });
  });
}

// A library answering at once, so the ratio measures the page's walk and not the bridge.
const sources = Array.from({ length: 200 }, (_, s) => ({ id: 'src' + s, title: 'Source ' + s }));
const segmentsOf = new Map(sources.map((src, s) => [src.id, Array.from({ length: 500 }, (_, i) => ({ id: `s${s}-${i}`, startMs: i * 1000, endMs: i * 1000 + 900, text: 'A sentence.' }))]));
const library = {
  get: async (id: string) => sources.find((x) => x.id === id)!,
  list: async () => sources,
  segments: async (id: string) => segmentsOf.get(id) ?? [],
} as unknown as Parameters<typeof locateSegment>[0];

describe('locateSegment over 200 sources of 500 segments', () => {
  bench('in the first source', async () => {
    if (!(await locateSegment(library, 's0-250'))) throw new Error('not found');
  });
  bench('in the last source', async () => {
    if (!(await locateSegment(library, 's199-250'))) throw new Error('not found');
  });
});
