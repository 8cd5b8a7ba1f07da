// @vitest-environment jsdom
// The Library's first render and one search keystroke with 1,000 sources, against the same with
// 10 (the ratio is what matters). Run: cd frontend && npx vitest bench --run --config vitest.bench.config.ts library
import { bench, describe } from 'vitest';
import type { Source } from '../../frontend/src/api/types';
import { mountLibrary } from '../../frontend/src/library/testing';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const words = ['news', 'evening', 'science', 'daily', 'podcast', 'history', 'talk', 'english', 'world', 'report'];
function sources(n: number): Source[] {
  return Array.from({ length: n }, (_, i) => ({
    id: `src-${i}`,
    title: `${words[i % 10]} ${words[(i * 7) % 10]} episode ${i}`,
    channel: i % 3 ? 'BBC' : 'NPR',
    status: i % 17 ? 'ready' : 'failed',
    hasVideo: i % 2 === 0,
    thumbUrl: i % 2 === 0 ? `dovira://thumb/${i}` : '',
    durationMs: 60_000 + i * 1000,
    segmentCount: 40,
    learnedCount: i % 40,
  }));
}

for (const n of [10, 1000]) {
  const list = sources(n);
  describe(`library with ${n} sources`, () => {
    bench('first render', async () => {
      (await mountLibrary(list)).unmount();
    }, { iterations: 10 });
    // One view kept across iterations; each iteration is one keystroke more or less.
    let view: Awaited<ReturnType<typeof mountLibrary>> | null = null;
    let typed = 'evening n';
    bench('one search keystroke', async () => {
      view ??= await mountLibrary(list);
      typed = typed === 'evening n' ? 'evening ne' : 'evening n';
      view.type(typed);
    }, { iterations: 50, teardown: () => { view?.unmount(); view = null; } });
  });
}
