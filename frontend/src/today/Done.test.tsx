import { afterEach, describe, expect, test } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { createApi, createEvents } from '../api/api';
import { playerTopic, type TopicFailure } from '../stores/errors';
import { FakeBridge, memoryStorage } from '../test/fakeBridge';
import { DoneView, printedKey, shouldPrint, spentText, trippedRows } from './Done';
import { hardestParts, paceChange, paceChart, type DoneDeps } from './DoneCards';
import type { Day } from './day';
import { KeyboardProvider } from '../keys/keyboard';
import { actionTable, createKeymap } from '../keys/keymap';
import type { ReactNode } from 'react';

const keys = createKeymap({ storage: memoryStorage(), mac: false, actions: actionTable(false) });
const withKeys = (node: ReactNode) => <KeyboardProvider keymap={keys}>{node}</KeyboardProvider>;

function doneDeps(bridge: FakeBridge): DoneDeps {
  return {
    api: createApi(bridge),
    events: createEvents(bridge),
    attempt: async (p) => {
      try {
        return await p;
      } catch {
        return undefined;
      }
    },
  };
}

async function settled() {
  for (let i = 0; i < 6; i++) await act(async () => {});
}

afterEach(cleanup);

describe('printing the receipt once', () => {
  test('once per plan and window session, decided once per page, never under reduced motion', () => {
    const storage = memoryStorage();
    const cache = new Map<string, boolean>();
    expect(shouldPrint('p1', storage, false, cache)).toBe(true);
    expect(shouldPrint('p1', storage, false, cache)).toBe(true);
    // A new page of the same window session: already printed.
    expect(shouldPrint('p1', storage, false, new Map())).toBe(false);
    expect(storage.map.get(printedKey)).toBe('p1');
    const calm = memoryStorage();
    expect(shouldPrint('p2', calm, true, new Map())).toBe(false);
    expect(calm.map.get(printedKey)).toBe('p2');
    expect(shouldPrint('p3', null, false, new Map())).toBe(false);
    expect(shouldPrint('', memoryStorage(), false, new Map())).toBe(false);
  });
});

describe('the receipt', () => {
  test('trip-up rows by habit in order, only those with misses', () => {
    expect(trippedRows([{ type: 'homophone', count: 2 }, { type: 'spelling', count: 1 }, { type: 'missing_function', count: 3 }]))
      .toEqual([{ habit: 'small', count: 3 }, { habit: 'sounds', count: 2 }, { habit: 'other', count: 1 }]);
    expect(trippedRows('nope')).toEqual([]);
  });

  test.each([[45_000, 'under a minute'], [90_000, '2 minutes'], [60_000, '1 minute']])('%d ms spent reads %s', (ms, want) => {
    expect(spentText(ms)).toBe(want);
  });

  test('19 misses show 12 blocks and the number; the last 14 days end with today', () => {
    const day: Day = {
      plan: { id: 'p9', day: '2026-12-14', estimatedMs: 0, budgetMs: null, cutNew: 2 },
      item: { segmentId: '', done: true },
      summary: { completed: 4, reviewCount: 1, newCount: 3, accuracy: 0.756, durationMs: 45_000, items: [{ clean: true }, { clean: false, hintsUsed: 2 }], mistakes: [{ type: 'split', count: 19 }], tomorrowDue: 0 },
    };
    const daily = Array.from({ length: 20 }, (_, i) => ({ day: `2026-11-${String(i + 11).padStart(2, '0')}`, sentences: i === 19 ? 0 : i, accuracy: 0.5 }));
    const bridge = new FakeBridge().fail('Stats.Pace', 'internal: no').fail('Settings.Get', 'internal: no');
    render(<DoneView day={day} date={new Date(2026, 11, 14)} dayStartHour={4} deps={doneDeps(bridge)} streak={0} daily={daily} pending={false} onBringBack={() => {}} />);
    expect(document.querySelector('.receipt-blocks')!.textContent).toBe('▮'.repeat(12));
    expect(screen.getByText('19 misses')).toBeTruthy();
    expect(screen.getByText('76%')).toBeTruthy();
    expect(screen.getByText('under a minute')).toBeTruthy();
    expect(screen.getByText('Nothing is due tomorrow.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Bring back 2 sentences' })).toBeTruthy();
    const squares = document.querySelectorAll('.done-day');
    expect(squares).toHaveLength(14);
    expect(squares[13].getAttribute('aria-label')).toBe('today · not yet');
    // One bar per sentence, tall when clean.
    expect([...document.querySelectorAll('.barcode .bar')].map((b) => b.className)).toEqual(['bar is-clean', 'bar']);
    expect(screen.getByText('1 of 2 sentences clean on the first try')).toBeTruthy();
  });
});

describe('what the finished day still holds', () => {
  const finished = (summary: Record<string, unknown>): Day => ({
    plan: { id: 'p7', day: '2026-12-14', estimatedMs: 60_000, budgetMs: null },
    item: { segmentId: '', done: true },
    summary: { completed: 4, items: [], mistakes: [], ...summary },
  });
  const bridge = () => new FakeBridge().fail('Stats.Pace', 'internal: no').fail('Settings.Get', 'internal: no');

  test('sentences due again today count as today\'s and are offered; tomorrow counts only tomorrow', () => {
    let offered = 0;
    render(withKeys(<DoneView day={finished({ todayDue: 4, newWaiting: 2, cameIn: 2, tomorrowDue: 1 })} date={new Date(2026, 11, 14)} dayStartHour={4}
      deps={doneDeps(bridge())} pending={false} onBringBack={() => {}} onTakeIn={() => offered++} />));
    expect(screen.getByText('Still today: 4 sentences are due.')).toBeTruthy();
    expect(screen.getByText('2 new sentences came in after today’s plan was made.')).toBeTruthy();
    expect(screen.getByText('Tomorrow: 1 sentence comes back.')).toBeTruthy();
    const row = screen.getByText('Still today').closest('div')!;
    expect(row.querySelector('dd')!.textContent).toBe('4 due');
    fireEvent.click(screen.getByRole('button', { name: /Practise them now/ }));
    expect(offered).toBe(1);
  });

  // A day whose session passed over a source that cannot be played looks finished: the receipt
  // says how many of its sentences wait, and for which sources; a day without them says nothing.
  test.each([
    ['two of one source, one of another', [
      { segmentId: 'a0', sourceTitle: 'Sea', waiting: true }, { segmentId: 'a1', sourceTitle: 'Sea', waiting: true },
      { segmentId: 'b0', sourceTitle: 'Port', waiting: true }, { segmentId: 'c0', sourceTitle: 'Home', done: true },
    ], '3 sentences of the day were passed over: the audio of “Sea”, “Port” cannot be played now.'],
    ['one', [{ segmentId: 'a0', sourceTitle: 'Sea', waiting: true }], '1 sentence of the day was passed over: the audio of “Sea” cannot be played now.'],
    ['none', [{ segmentId: 'c0', sourceTitle: 'Home', done: true }], null],
  ])('sentences waiting for their source are said: %s', (_, items, line) => {
    const dayItems = items.map((i) => ({ sourceId: 's', index: 1, kind: 'new' as const, durationMs: 1000, done: false, state: 'planned' as const, ...i }));
    render(withKeys(<DoneView day={finished({})} dayItems={dayItems} date={new Date(2026, 11, 14)} dayStartHour={4}
      deps={doneDeps(bridge())} pending={false} onBringBack={() => {}} />));
    const note = document.querySelector('.done-waiting');
    if (line === null) {
      expect(note).toBeNull();
      return;
    }
    expect(note!.textContent).toContain(line);
    expect(note!.querySelector('a')!.getAttribute('href')).toBe('#/tasks');
  });

  test('new sentences that did not all come in after the plan are said to be addable', () => {
    render(withKeys(<DoneView day={finished({ newWaiting: 3, cameIn: 1 })} date={new Date(2026, 11, 14)} dayStartHour={4}
      deps={doneDeps(bridge())} pending={false} onBringBack={() => {}} onTakeIn={() => {}} />));
    expect(screen.getByText('3 new sentences can still be added to today.')).toBeTruthy();
    expect(screen.queryByText(/came in after/)).toBeNull();
  });

  test('new sentences alone are offered; a day with nothing left offers nothing', () => {
    render(withKeys(<DoneView day={finished({ newWaiting: 1 })} date={new Date(2026, 11, 14)} dayStartHour={4}
      deps={doneDeps(bridge())} pending onBringBack={() => {}} onTakeIn={() => {}} />));
    expect(screen.queryByText(/Still today/)).toBeNull();
    expect((screen.getByRole('button', { name: /Practise it now/ }) as HTMLButtonElement).disabled).toBe(true);
    cleanup();
    render(withKeys(<DoneView day={finished({ todayDue: 0, newWaiting: 0 })} date={new Date(2026, 11, 14)} dayStartHour={4}
      deps={doneDeps(bridge())} pending={false} onBringBack={() => {}} onTakeIn={() => {}} />));
    expect(screen.queryByRole('button', { name: /Practise them now/ })).toBeNull();
  });
});

describe('the hardest sentence', () => {
  test.each([
    ['We sat by the sea.', 'sea', ['We sat by the ', 'sea', '.']],
    ['The sea, the sea!', 'sea', undefined],
    ['We sat by the sea.', 'by the', ['We sat ', 'by the', ' sea.']],
    ['I don\u2019t know.', "don't", ['I ', 'don\u2019t', ' know.']],
    ['Seaside towns.', 'sea', undefined],
    ['Anything.', '', undefined],
  ])('%s underlines %s', (text, word, want) => {
    const got = hardestParts(text, word);
    expect(got ? [got.before, got.word, got.after] : undefined).toEqual(want);
  });

  const summary = (over: Record<string, unknown> = {}): Day => ({
    plan: { id: 'p1', day: '2026-12-14', estimatedMs: 0, budgetMs: null },
    item: { segmentId: '', done: true },
    summary: { completed: 1, items: [{ clean: false }], hardest: { segmentId: 'h1', text: 'We sat by the sea.', word: 'sea', got: 'see', checks: 3, dueAt: 0, ...over } },
  });
  const segments = [{ id: 'h0', startMs: 0, endMs: 900, text: 'Before.' }, { id: 'h1', startMs: 1000, endMs: 2600, text: 'We sat by the sea.' }];
  const bridge = () =>
    new FakeBridge()
      .hold('Stats.Pace')
      .reply('Settings.Get', { result: { rate: 0.9, padMs: 200 } })
      .reply('Library.List', { result: [{ id: 'src' }] })
      .reply('Library.SegmentSource', { result: 'src' })
      .reply('Library.Get', { result: { id: 'src' } })
      .reply('Library.Segments', { result: segments })
      .reply('Player.State', { result: { sourceId: 'src' } })
      .reply('Player.PlaySegment', { result: null })
      .reply('Player.SeekTo', { result: null })
      .reply('Player.Pause', { result: null });

  test('plays the sentence once from its start to its end, and stops being pressed at the end', async () => {
    // The day's list names the sentence's source: the library is not walked for it.
    const b = bridge().reply('Today.Items', { result: [{ segmentId: 'h1', sourceId: 'src' }] }).reply('Library.Get', { result: { id: 'src' } });
    render(<DoneView day={summary()} date={new Date(2026, 11, 14)} dayStartHour={4} deps={doneDeps(b)} pending={false} onBringBack={() => {}} />);
    expect(document.querySelector('.done-hardest-text u')?.textContent).toBe('sea');
    expect(screen.getByText('3 tries · you kept hearing “see”')).toBeTruthy();
    const hear = screen.getByRole('button', { name: /Hear it once more/ });
    await act(async () => fireEvent.click(hear));
    await settled();
    expect(hear.getAttribute('aria-pressed')).toBe('true');
    expect(b.callsOf('Player.PlaySegment')).toEqual([['h1', { rate: 0.9, padMs: 200, tailMs: 0, loop: false }]]);
    expect(b.callsOf('Player.SeekTo')).toEqual([[1000]]);
    expect(b.callsOf('Today.Items')).toEqual([['p1']]);
    expect(b.callsOf('Library.List')).toEqual([]);
    await act(async () => b.emit('PlayerPosition', { positionMs: 2600, playing: true, segmentId: 'h1' }));
    expect(hear.getAttribute('aria-pressed')).toBe('false');
    expect(b.callsOf('Player.Pause')).toHaveLength(1);
    // Pressed again while playing: stops.
    await act(async () => fireEvent.click(hear));
    await settled();
    await act(async () => fireEvent.click(hear));
    expect(hear.getAttribute('aria-pressed')).toBe('false');
    expect(b.callsOf('Player.Pause')).toHaveLength(2);
  });

  // The due time is the program's, and so is the day it is counted from: the page's clock, years
  // away here, has no say.
  test.each([
    ['later that day', new Date(2031, 4, 11, 2), 'back later today'],
    ['the next day', new Date(2031, 4, 11, 9), 'back tomorrow'],
    ['nine days on', new Date(2031, 4, 19, 9), 'back in 9 days'],
  ])('the hardest sentence due %s counts from the program\'s day', (_, due, back) => {
    const day = summary({ dueAt: due.getTime() });
    render(<DoneView day={{ ...day, plan: { ...day.plan, day: '2031-05-10' } }} date={new Date(2031, 4, 10)} dayStartHour={4} deps={doneDeps(bridge())} pending={false} onBringBack={() => {}} />);
    expect(screen.getByText(`3 tries · you kept hearing “see” · ${back}`)).toBeTruthy();
  });

  test('a sentence no source holds ends the pressed state without sound; the meta line without a word', async () => {
    const b = bridge().reply('Library.Segments', { result: [] });
    render(<DoneView day={summary({ word: '', dueAt: new Date(2026, 11, 17, 9).getTime() })} date={new Date(2026, 11, 14)} dayStartHour={4} deps={doneDeps(b)} pending={false} onBringBack={() => {}} />);
    expect(screen.getByText('3 tries · back in 3 days')).toBeTruthy();
    const hear = screen.getByRole('button', { name: /Hear it once more/ });
    await act(async () => fireEvent.click(hear));
    await settled();
    expect(hear.getAttribute('aria-pressed')).toBe('false');
    expect(b.callsOf('Player.PlaySegment')).toEqual([]);
  });

  test('a sound device that stops while the sentence plays ends the press and is reported as the player\'s', async () => {
    const b = bridge();
    const failures: unknown[] = [];
    const deps: DoneDeps = {
      ...doneDeps(b),
      attempt: async (p) => {
        try {
          return await p;
        } catch (err) {
          failures.push(err);
          return undefined;
        }
      },
    };
    render(<DoneView day={summary()} date={new Date(2026, 11, 14)} dayStartHour={4} deps={deps} pending={false} onBringBack={() => {}} />);
    const hear = screen.getByRole('button', { name: /Hear it once more/ });
    await act(async () => fireEvent.click(hear));
    await settled();
    expect(failures).toEqual([]);
    await act(async () => b.emit('PlayerError', { code: 'audio.output', message: 'No sound output could be opened.' }));
    await settled();
    expect(hear.getAttribute('aria-pressed')).toBe('false');
    expect(failures.map((f) => [(f as TopicFailure).topic, (f as Error).message])).toEqual([[playerTopic, 'audio.output: No sound output could be opened.']]);
  });
});

describe('the pace card', () => {
  const weeks = (...wpm: (number | null)[]) => wpm.map((v, i) => ({ week: `2026-10-${String(5 + 7 * i).padStart(2, '0')}`, wpm: v }));

  test('140, none, 160: two single points on a 130 to 190 scale, up 20 since the first week\u2019s month', () => {
    const c = paceChart(weeks(140, null, 160))!;
    expect([c.low, c.high]).toEqual([130, 190]);
    expect(c.lines).toEqual([]);
    expect(c.dots.map((d) => [d.x, d.y, d.r])).toEqual([[6, 18 + (50 / 60) * 76, 2.5], [240, 18 + (30 / 60) * 76, 4.5]]);
    expect(paceChange(c.change, c.first.week)).toBe('↑ 20 since Oct');
  });

  test.each([
    [[150, 160, 170, null, 165], 1, 'Oct', '↑ 15 since Oct'],
    [[200, 210], 1, 'Oct', '↑ 10 since Oct'],
    [[170, 160], 1, 'Oct', '↓ 10 since Oct'],
    [[155, null, 155], 0, 'Oct', 'steady since Oct'],
  ])('%j draws %d line(s) and reads %s', (values, lines, _month, change) => {
    const c = paceChart(weeks(...values))!;
    expect(c.lines).toHaveLength(lines);
    expect(c.high).toBeGreaterThanOrEqual(Math.max(...values.filter((v): v is number => v !== null)) + 10);
    expect(paceChange(c.change, c.first.week)).toBe(change);
  });

  test('fewer than two known weeks: only the encouragement; a failed answer: no card', async () => {
    expect(paceChart(weeks(null, 150, null))).toBeUndefined();
    const day: Day = { plan: { id: 'p1', day: '2026-12-14', estimatedMs: 0, budgetMs: null }, item: { segmentId: '', done: true }, summary: { completed: 0 } };
    const ok = new FakeBridge().reply('Stats.Pace', { result: weeks(null, 150) });
    render(<DoneView day={day} date={new Date(2026, 11, 14)} dayStartHour={4} deps={doneDeps(ok)} pending={false} onBringBack={() => {}} />);
    await settled();
    expect(screen.getByText('Practise a few more days to see your speed.')).toBeTruthy();
    expect(ok.callsOf('Stats.Pace')).toEqual([[10]]);
    cleanup();
    const failing = new FakeBridge().fail('Stats.Pace', 'internal: broken');
    render(<DoneView day={day} date={new Date(2026, 11, 14)} dayStartHour={4} deps={doneDeps(failing)} pending={false} onBringBack={() => {}} />);
    await settled();
    expect(screen.queryByText('Speed you can follow')).toBeNull();
  });
});
