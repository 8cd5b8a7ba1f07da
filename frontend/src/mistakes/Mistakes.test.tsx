import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { FakeBridge } from '../test/fakeBridge';
import type { MistakeItem } from './model';

const h = vi.hoisted(() => ({ bridge: null as unknown as FakeBridge }));

vi.mock('../page', async () => {
  const { FakeBridge: Fake } = await import('../test/fakeBridge');
  const { createApi, createEvents } = await import('../api/api');
  const { createCommands } = await import('../palette/commands');
  h.bridge = new Fake();
  return {
    api: createApi(h.bridge),
    events: createEvents(h.bridge),
    commands: createCommands(),
    attempt: async <T,>(p: Promise<T>) => {
      try {
        return await p;
      } catch {
        return undefined;
      }
    },
    reportError: () => '',
  };
});

const { MistakesScreen, filterDelayMs } = await import('./Mistakes');
const { drills } = await import('./drills');

let n = 0;
function item(over: Partial<MistakeItem>): MistakeItem {
  n++;
  return { id: 'm' + n, segmentId: 's' + n, text: 'We sat by the sea.', pos: 4, expected: 'sea', got: 'see', type: 'homophone', nearSound: false, fixed: false, at: 1000 - n, ...over };
}

const items = [
  item({ expected: 'the', got: '', type: 'missing_function', pos: 3, segmentId: 'a' }),
  item({ expected: 'sea', got: 'see', type: 'homophone', segmentId: 'b', sourceId: 'src-b' }),
  item({ expected: 'sea', got: 'she', type: 'spelling', nearSound: true, segmentId: 'c', fixed: true }),
  item({ expected: 'walk', got: 'work', type: 'spelling', segmentId: 'd', text: 'They walk home.', pos: 1 }),
];

const noVoice = { soundPairs: () => Promise.resolve([]), synth: undefined, commands: { register: () => () => {} } as never };

beforeEach(() => {
  h.bridge.calls = [];
  h.bridge.reply('Mistakes.List', (filter: unknown) => {
    const word = (filter as { word: string }).word;
    return word ? items.filter((i) => i.expected.toLowerCase() === word) : items;
  });
  window.location.hash = '';
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('mistakes screen', () => {
  test('habits from the unfiltered list, the wall, and a habit filter that dims the rest', async () => {
    drills.start(['zz'], 'old');
    render(<MistakesScreen ear={noVoice} />);
    await act(async () => {});
    expect(drills.read()).toBeNull();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Mistakes4');
    expect(screen.getByText('4 misses in 4 sentences')).toBeTruthy();
    const sounds = document.querySelector('.habit-sounds')!;
    expect(within(sounds as HTMLElement).getByRole('button', { pressed: false }).textContent).toContain('2misses');
    expect(document.querySelector('.habit-split')!.className).toContain('is-empty');
    expect(screen.getByRole('button', { name: 'Everything else · 1' })).toBeTruthy();
    expect(screen.getByText('Showing 3 of 3 words')).toBeTruthy();
    // The underlined word is the one at the item's position.
    expect([...document.querySelectorAll('.wall-sentence u')].map((u) => u.textContent)).toContain('walk');

    fireEvent.click(within(sounds as HTMLElement).getByRole('button', { pressed: false }));
    expect(screen.getByText('Showing 1 of 3 words')).toBeTruthy();
    expect(document.querySelectorAll('.wall-card.is-dim')).toHaveLength(2);
    fireEvent.click(screen.getByRole('button', { name: /Practise these 2 sentences/ }));
    // The drill knows where its sentences are, where the list said it: none is searched for.
    expect(drills.read()).toEqual({ ids: ['b', 'c'], label: 'Similar sounds swap', sources: { b: 'src-b' } });
    expect(window.location.hash).toBe('#/practice/b');
    // A card's own link names its sentence's source where the list did, so the sentence opens
    // without searching the library.
    const links = screen.getAllByRole('link', { name: 'Practise this sentence' }).map((a) => a.getAttribute('href'));
    expect(links).toContain('#/practice/b?source=src-b');
  });

  test('a card names the mistake by its type, as the result view does, while its habit still lights it', async () => {
    const { mistakeType } = await import('../practice/result');
    h.bridge.reply('Mistakes.List', { result: [
      item({ expected: 'three', got: 'tree', type: 'spelling', nearSound: true, text: 'I saw three ships.', pos: 2, segmentId: 't' }),
      item({ expected: 'the', got: '', type: 'missing_function', pos: 3, segmentId: 'a' }),
      item({ expected: 'into', got: 'in', type: 'split', text: 'Go into it.', pos: 1, segmentId: 'x' }),
    ] });
    render(<MistakesScreen ear={noVoice} />);
    await act(async () => {});
    const tagOf = (word: string) => [...document.querySelectorAll('.wall-card')]
      .find((c) => c.querySelector('.wall-word')!.textContent === word)!.querySelector('.wall-tag')!.textContent;
    expect(tagOf('three')).toBe(mistakeType('spelling').label);
    expect(tagOf('three')).toBe('Spelling');
    expect(tagOf('the')).toBe('Missing small word');
    expect(tagOf('into')).toBe('Word split');
    // The near sound still counts under the sound habit.
    fireEvent.click(within(document.querySelector('.habit-sounds') as HTMLElement).getByRole('button', { pressed: false }));
    const lit = [...document.querySelectorAll('.wall-card:not(.is-dim) .wall-word')].map((w) => w.textContent);
    expect(lit).toEqual(['three']);
  });

  test('the word filter waits 250 ms; clearing applies at once', async () => {
    vi.useFakeTimers();
    render(<MistakesScreen ear={noVoice} />);
    await act(async () => {});
    const field = screen.getByRole('searchbox');
    fireEvent.change(field, { target: { value: '  SEA ' } });
    await act(async () => vi.advanceTimersByTime(filterDelayMs - 10));
    expect(h.bridge.callsOf('Mistakes.List').map((a) => (a[0] as { word: string }).word)).not.toContain('sea');
    await act(async () => vi.advanceTimersByTime(20));
    expect(h.bridge.callsOf('Mistakes.List').map((a) => (a[0] as { word: string }).word)).toContain('sea');
    expect(screen.getByText('Showing 1 of 1 word')).toBeTruthy();
    // Habit totals still read the whole list.
    expect(screen.getByText('4 misses in 4 sentences')).toBeTruthy();
    fireEvent.change(field, { target: { value: '' } });
    await act(async () => {});
    expect(screen.getByText('Showing 3 of 3 words')).toBeTruthy();
  });

  test('the whole list is asked once, on opening, on clearing the word and on a retry', async () => {
    vi.useFakeTimers();
    const words = () => h.bridge.callsOf('Mistakes.List').map((a) => (a[0] as { word: string }).word);
    render(<MistakesScreen ear={noVoice} />);
    await act(async () => {});
    expect(words()).toEqual(['']);
    const field = screen.getByRole('searchbox');
    fireEvent.change(field, { target: { value: 'sea' } });
    await act(async () => vi.advanceTimersByTime(filterDelayMs));
    fireEvent.change(field, { target: { value: '' } });
    await act(async () => {});
    expect(screen.getByText('Showing 3 of 3 words')).toBeTruthy();
    expect(words()).toEqual(['', 'sea']);
    cleanup();
    h.bridge.calls = [];
    h.bridge.fail('Mistakes.List', 'store.io: disk');
    render(<MistakesScreen ear={noVoice} />);
    await act(async () => {});
    h.bridge.reply('Mistakes.List', { result: items });
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await act(async () => {});
    expect(screen.getByText('Showing 3 of 3 words')).toBeTruthy();
    expect(words()).toEqual(['', '']);
  });

  test('no items: the empty state; a failed list: retry', async () => {
    h.bridge.reply('Mistakes.List', { result: [] });
    render(<MistakesScreen ear={noVoice} />);
    await act(async () => {});
    expect(screen.getByRole('heading', { name: 'No mistakes recorded' })).toBeTruthy();
    cleanup();
    h.bridge.fail('Mistakes.List', 'store.io: disk');
    render(<MistakesScreen ear={noVoice} />);
    await act(async () => {});
    h.bridge.reply('Mistakes.List', { result: items });
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await act(async () => {});
    expect(screen.getByText('Showing 3 of 3 words')).toBeTruthy();
  });
});
