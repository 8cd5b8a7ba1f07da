import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState, type ReactNode } from 'react';
import type { Segment } from '../api/types';
import { hasMessage } from '../i18n/i18n';
import { KeyboardProvider, useScope } from '../keys/keyboard';
import { actionTable, createKeymap } from '../keys/keymap';
import { createStore } from '../stores/store';
import { FakeBridge, memoryStorage } from '../test/fakeBridge';
import type { WorkspaceContext } from '../workspace/Workspace';
import type { CheckedResult } from './cards';
import type { Outcome } from './result';

const h = vi.hoisted(() => ({ bridge: null as unknown as FakeBridge, failures: [] as unknown[] }));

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
      } catch (e) {
        h.failures.push(e);
        return undefined;
      }
    },
  };
});

const { ResultView, TEST_gradeKeys, wordStretch } = await import('./ResultView');
const { WorkspaceCtx } = await import('../workspace/Workspace');
const { resultCards } = await import('./cards');

const day = 86_400_000;
const segment: Segment = {
  id: 'seg2', startMs: 1000, endMs: 4000, text: 'We sat by the sea.',
  words: [
    { text: 'We', startMs: 1000, endMs: 1200 },
    { text: 'sat', startMs: 1200, endMs: 1500 },
    { text: 'by', startMs: 1500, endMs: 1700 },
    { text: 'the', startMs: 1700, endMs: 1800 },
    { text: 'sea', startMs: 1800, endMs: 2400 },
  ],
};
const words = ['We', 'sat', 'by', 'the', 'sea'];
const op = (kind: string, expected: string, got: string, expectedIdx: number, mistakeType = '') => ({ kind, expected, got, expectedIdx, mistakeType });
const perfectOps = words.map((w, i) => op('equal', w, w.toLowerCase(), i));

function checked(over: Partial<CheckedResult> = {}): CheckedResult {
  return { attemptId: 'att1', accuracy: 1, suggestedGrade: 3, dueAt: Date.now() + 20 * day, ops: perfectOps, ...over };
}

interface FakeWs {
  next: ReturnType<typeof vi.fn>;
  playPart: ReturnType<typeof vi.fn>;
  playSentence: ReturnType<typeof vi.fn>;
}

function fakeWorkspace(over: Partial<WorkspaceContext> = {}, sourceSegments: Segment[] = [segment, { id: 'seg3' }]) {
  const fake: FakeWs = {
    next: vi.fn(async () => undefined),
    playPart: vi.fn(async () => true),
    playSentence: vi.fn(async () => true),
  };
  const ctx = {
    controller: { view: createStore({ segments: sourceSegments }), playPart: fake.playPart, playSentence: fake.playSentence },
    session: '',
    readout: null,
    drill: null,
    next: fake.next,
    ...over,
  } as unknown as WorkspaceContext;
  return { ctx, fake };
}

function InResult({ children }: { children: ReactNode }) {
  useScope('result');
  return <>{children}</>;
}

interface Mount {
  segment?: Segment;
  result?: CheckedResult | null;
  outcome?: Outcome;
  revealed?: number[];
  manual?: boolean;
  savedGrade?: number | null;
  ws?: Partial<WorkspaceContext>;
  sourceSegments?: Segment[];
  onTryAgain?: () => void;
  hold?: boolean;
  words?: string[];
}

function mount(m: Mount = {}) {
  const { ctx, fake } = fakeWorkspace(m.ws, m.sourceSegments);
  const keymap = createKeymap({ storage: memoryStorage(), mac: false, actions: actionTable(false) });
  const result = m.result === undefined ? checked() : m.result;
  const props = {
    segment: m.segment ?? segment,
    words: m.words ?? words,
    result,
    outcome: m.outcome ?? { kind: 'clean' as const },
    revealed: new Set(m.revealed ?? []),
    manualGrading: m.manual ?? false,
    savedGrade: m.savedGrade === undefined ? (m.manual ? null : 3) : m.savedGrade,
    attempt: 1,
    onTryAgain: m.onTryAgain ?? (() => undefined),
    holdContinue: m.hold,
  };
  const view = (p: typeof props) => (
    <KeyboardProvider keymap={keymap}>
      <WorkspaceCtx.Provider value={ctx}>
        <InResult>
          <ResultView {...p} />
        </InResult>
      </WorkspaceCtx.Provider>
    </KeyboardProvider>
  );
  const r = render(view(props));
  return { ...fake, rerender: (over: Partial<typeof props>) => r.rerender(view({ ...props, ...over })) };
}

async function settled() {
  for (let i = 0; i < 4; i++) await act(async () => {});
}

const grades = () => h.bridge.callsOf('Practice.SetGrade');
const continueButton = () => document.querySelector('.result-continue') as HTMLButtonElement;
const press = (key: string) => act(async () => void fireEvent.keyDown(document.body, { key, code: /^\d$/.test(key) ? 'Digit' + key : key }));
const picked = () => document.querySelector('.grade.is-picked')?.textContent;

beforeEach(() => {
  h.bridge.calls = [];
  h.bridge.pending = [];
  h.failures = [];
  h.bridge.reply('Settings.Get', { result: { dayStartHour: 4 } });
  h.bridge.reply('Practice.SetGrade', (_id, grade) => ({ dueAt: Date.now() + (grade === 4 ? 40 : 20) * day }));
});

afterEach(() => {
  cleanup();
  delete resultCards.keepWords;
  delete resultCards.translation;
  delete resultCards.ai;
});

describe('grading', () => {
  test('without manual grading the grade saved after the check stands: Continue only moves on', async () => {
    const { next } = mount({ manual: false, savedGrade: 3 });
    await settled();
    expect(document.querySelector('.grade-row')).toBeNull();
    await press('4');
    await act(async () => fireEvent.click(continueButton()));
    expect(grades()).toEqual([]);
    expect(next).toHaveBeenCalledTimes(1);
  });

  test('without manual grading a save the pane could not make is made on Continue', async () => {
    const { next } = mount({ manual: false, savedGrade: null, result: checked({ suggestedGrade: 2 }) });
    await settled();
    await act(async () => fireEvent.click(continueButton()));
    expect(grades()).toEqual([['att1', 2]]);
    expect(next).toHaveBeenCalledTimes(1);
  });

  test('with manual grading an untouched suggested grade is saved on Continue, before moving on', async () => {
    const order: string[] = [];
    h.bridge.reply('Practice.SetGrade', () => {
      order.push('grade');
      return { dueAt: Date.now() + day };
    });
    const { next } = mount({ manual: true, result: checked({ suggestedGrade: 2 }) });
    next.mockImplementation(async () => void order.push('next'));
    await settled();
    expect(picked()).toContain('Hard');
    expect(grades()).toEqual([]);
    await press('Enter');
    expect(grades()).toEqual([['att1', 2]]);
    expect(order).toEqual(['grade', 'next']);
  });

  test('a suggested grade outside 1 to 4 starts the row at Good', async () => {
    mount({ manual: true, result: checked({ suggestedGrade: 7 }) });
    await settled();
    expect(picked()).toContain('Good');
  });

  test('picking Easy saves it at once, moves the due time, and Continue sends nothing more', async () => {
    const { next } = mount({ manual: true });
    await settled();
    expect(document.querySelector('.comes-back-when')?.textContent).toContain('in 20 days');
    await act(async () => fireEvent.click(screen.getByRole('radio', { name: /Easy/ })));
    await settled();
    expect(grades()).toEqual([['att1', 4]]);
    expect(picked()).toContain('Easy');
    expect(screen.getByRole('radio', { name: /Easy/ }).getAttribute('aria-checked')).toBe('true');
    expect(document.querySelector('.comes-back-when')?.textContent).toContain('in 40 days');
    await press('Enter');
    expect(grades()).toEqual([['att1', 4]]);
    expect(next).toHaveBeenCalledTimes(1);
  });

  // The reason beside the time follows the grade the time was worked out for: "Right first
  // time, so the gap grows" beside "later today" was untrue after the user picked Again.
  test('a picked grade other than the suggested one is the reason given; back to the suggested, the finish is', async () => {
    h.bridge.reply('Practice.SetGrade', (_id, grade) => ({ dueAt: Date.now() + (grade === 1 ? 10 * 60_000 : 20 * day) }));
    mount({ manual: true });
    await settled();
    const why = () => document.querySelector('.comes-back-why')?.textContent;
    expect(why()).toBe('Right first time, so the gap grows.');
    await press('1');
    await settled();
    expect(why()).toBe('You graded it Again, and your grade sets when it comes back.');
    await press('3');
    await settled();
    expect(why()).toBe('Right first time, so the gap grows.');
  });

  test('number keys pick grades; picking the grade already saved sends nothing', async () => {
    mount({ manual: true });
    await settled();
    await press('2');
    await press('2');
    await press('1');
    expect(grades()).toEqual([['att1', 2], ['att1', 1]]);
    expect(picked()).toContain('Again');
  });

  test('a failed save keeps the result and the picked grade; Continue retries it', async () => {
    h.bridge.fail('Practice.SetGrade', 'internal: disk full');
    const { next } = mount({ manual: true });
    await settled();
    await act(async () => fireEvent.click(screen.getByRole('radio', { name: /Easy/ })));
    await settled();
    expect(h.failures).toHaveLength(1);
    expect(picked()).toContain('Easy');
    await press('Enter');
    expect(grades()).toHaveLength(2);
    expect(next).not.toHaveBeenCalled();
    expect(document.querySelector('.practice-done')).not.toBeNull();
    expect(continueButton().disabled).toBe(false);

    h.bridge.reply('Practice.SetGrade', { result: { dueAt: Date.now() + day } });
    await press('Enter');
    expect(grades()).toEqual([['att1', 4], ['att1', 4], ['att1', 4]]);
    expect(next).toHaveBeenCalledTimes(1);
  });

  test('Continue is ignored while a save runs, so one press moves on once', async () => {
    h.bridge.hold('Practice.SetGrade');
    const { next } = mount({ manual: true });
    await settled();
    await press('Enter');
    await press('Enter');
    await act(async () => fireEvent.click(continueButton()));
    expect(continueButton().disabled).toBe(true);
    expect((screen.getByText('Try this sentence again') as HTMLButtonElement).disabled).toBe(true);
    expect(grades()).toHaveLength(1);
    await act(async () => h.bridge.pending[0].resolve({ dueAt: 0 }));
    await settled();
    expect(next).toHaveBeenCalledTimes(1);
    // A zero due time keeps the one already known.
    expect(document.querySelector('.comes-back')).not.toBeNull();
  });

  test('Continue takes the focus when the result appears', async () => {
    mount();
    await settled();
    expect(document.activeElement).toBe(continueButton());
  });

  // A sentence accepted while the user corrected it: the check key pressed out of habit must not
  // skip the view. (Enter on a focused Continue would press it natively, past the key map.)
  test('after a sentence accepted without a check, the first Enter only brings the user to Continue', async () => {
    const field = document.body.appendChild(document.createElement('input'));
    field.focus();
    const { next } = mount({ hold: true });
    await settled();
    expect(document.activeElement).toBe(field);
    await press('Enter');
    expect(next).not.toHaveBeenCalled();
    expect(document.activeElement).toBe(continueButton());
    await press('Enter');
    expect(next).toHaveBeenCalledTimes(1);
    field.remove();
  });

  test('when the field typed in went away with the answer, the held view itself takes the focus', async () => {
    const { next } = mount({ hold: true });
    await settled();
    expect(document.activeElement).toBe(document.querySelector('.practice-done'));
    await press('Enter');
    expect(next).not.toHaveBeenCalled();
    expect(document.activeElement).toBe(continueButton());
  });

  test('once the user has gone into the held view, Enter moves on at once', async () => {
    const { next } = mount({ hold: true });
    await settled();
    act(() => screen.getByText('Try this sentence again').focus());
    act(() => (document.activeElement as HTMLElement).blur());
    await press('Enter');
    expect(next).toHaveBeenCalledTimes(1);
  });
});

// What a browser does to a focused button that turns disabled: it drops the focus to the page
// body. The test DOM neither does that nor blurs a disabled element, hence the detour.
function dropFocus() {
  const el = document.activeElement as HTMLButtonElement;
  expect(el.disabled).toBe(true);
  act(() => {
    el.disabled = false;
    el.blur();
    el.disabled = true;
  });
  expect(document.activeElement).toBe(document.body);
}

describe('the focus stays in the view', () => {
  test.each([
    ['a grade key pressed on Continue', () => press('2'), () => continueButton()],
    ['a grade clicked', async () => {
      const easy = screen.getByRole('radio', { name: /Easy/ });
      act(() => easy.focus());
      await act(async () => fireEvent.click(easy));
    }, () => screen.getByRole('radio', { name: /Easy/ })],
  ])('%s: after the save the focus is back where it was', async (_, pick, where) => {
    h.bridge.hold('Practice.SetGrade');
    mount({ manual: true });
    await settled();
    await pick();
    dropFocus();
    await act(async () => h.bridge.pending[0].resolve({ dueAt: 0 }));
    await settled();
    expect(document.activeElement).toBe(where());
  });

  test('a card button that turns disabled while it works hands the focus to the control before it', async () => {
    function Card() {
      const [busy, setBusy] = useState(false);
      return (
        <section>
          <button type="button" tabIndex={-1}>one</button>
          <button type="button">two</button>
          <button type="button" disabled={busy} onClick={() => setBusy(true)}>Keep</button>
        </section>
      );
    }
    resultCards.keepWords = () => <Card />;
    mount();
    await settled();
    const keep = screen.getByRole('button', { name: 'Keep' });
    act(() => keep.focus());
    await act(async () => fireEvent.click(keep));
    dropFocus();
    await settled();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'two' }));
  });

  test('a card whose work is done hands the focus to Continue, held or not', async () => {
    resultCards.keepWords = ({ toContinue }) => <button type="button" onClick={toContinue}>Keep</button>;
    mount({ hold: true });
    await settled();
    const keep = screen.getByRole('button', { name: 'Keep' });
    act(() => keep.focus());
    await act(async () => fireEvent.click(keep));
    expect(document.activeElement).toBe(continueButton());
  });

  test('a click outside the view leaves the focus where the user put it', async () => {
    mount();
    await settled();
    act(() => continueButton().blur());
    await settled();
    expect(document.activeElement).toBe(document.body);
  });
});

describe('stamp, status and slips', () => {
  const fixedOps = [
    op('equal', 'We', 'we', 0), op('equal', 'sat', 'sat', 1), op('equal', 'by', 'by', 2),
    op('missing', 'the', '', 3, 'missing_function'), op('sub', 'sea', 'see', 4, 'homophone'), op('extra', '', 'now', -1, 'extra'),
  ];
  test.each([
    {
      name: 'a clean first check',
      m: { outcome: { kind: 'clean' } as Outcome },
      status: 'First try: 100% · Every word right on the first try.', stamp: 'stamp stamp-clean', stampText: 'CLEAN',
      slips: null, saved: false, comesBack: true,
    },
    {
      name: 'a perfect check with one reveal',
      m: { outcome: { kind: 'hints', count: 1 } as Outcome, revealed: [1] },
      status: 'First try: 100% · Every word right on the first try.', stamp: 'stamp stamp-hints', stampText: '1 HINT',
      slips: [['sat', 'you needed a hint']], saved: false, comesBack: true,
    },
    {
      name: 'a wrong check fixed afterwards',
      m: { outcome: { kind: 'fixed' } as Outcome, result: checked({ accuracy: 0.6, ops: fixedOps }) },
      status: 'First try: 60% · 3 correct, 1 wrong, 1 missing, 1 extra', stamp: 'stamp stamp-fixed', stampText: 'FIXED',
      slips: [['the', 'you left it out'], ['sea', 'you typed “see” · sounds alike']], saved: true, comesBack: true,
    },
    {
      name: 'three reveals after a wrong check',
      m: { outcome: { kind: 'hints', count: 3 } as Outcome, revealed: [3, 4], result: checked({ accuracy: 0.6, ops: fixedOps }) },
      status: 'First try: 60% · 3 correct, 1 wrong, 1 missing, 1 extra', stamp: 'stamp stamp-hints', stampText: '3 HINTS',
      slips: [['the', 'you needed a hint'], ['sea', 'you needed a hint']], saved: true, comesBack: true,
    },
    {
      name: 'the answer shown before any check',
      m: { outcome: { kind: 'shown' } as Outcome, result: null },
      status: 'Answer shown.', stamp: null, stampText: null,
      slips: [], saved: false, comesBack: false,
    },
  ])('$name', async ({ m, status, stamp, stampText, slips, saved, comesBack }) => {
    const cardMounts: string[] = [];
    resultCards.keepWords = ({ attemptId }) => <p className="probe-keep">{attemptId}</p>;
    resultCards.ai = ({ attemptId }) => {
      cardMounts.push(attemptId);
      return <p className="probe-ai">{attemptId}</p>;
    };
    mount(m);
    await settled();
    expect(document.querySelector('.practice-done-status')?.textContent).toBe(status);
    const s = document.querySelector('.stamp');
    expect(s?.className ?? null).toBe(stamp);
    expect(s?.textContent ?? null).toBe(stampText);
    const section = document.querySelector('.slips');
    if (slips === null) {
      expect(section).toBeNull();
    } else {
      expect(section?.querySelector('.slips-title')?.textContent).toBe('Where it slipped');
      const rows = [...document.querySelectorAll('.slip')].map((r) => [r.querySelector('.slip-word')?.textContent, r.querySelector('.slip-reason')?.textContent]);
      expect(rows).toEqual(slips);
    }
    expect(!!document.querySelector('.slips-saved a[href="#/mistakes"]')).toBe(saved);
    expect(!!document.querySelector('.comes-back')).toBe(comesBack);
    const withResult = m.result !== null;
    expect(document.querySelector('.probe-keep')?.textContent ?? null).toBe(withResult ? 'att1' : null);
    expect(document.querySelector('.probe-ai')?.textContent ?? null).toBe(withResult ? 'att1' : null);
    if (!withResult) expect(document.querySelector('.slip-none')?.textContent).toBe('The answer was shown before a check, so nothing was scored.');
    // The diff belongs to the slips, which a clean finish leaves out.
    expect(document.querySelector('.diff') !== null).toBe(withResult && slips !== null);
  });

  // Answers are matched in one spelling; the row names the word as the sentence has it.
  // The sentence line above the rows too, seen and read aloud.
  test('a slip and the sentence line name the words in the sentence\'s own spelling', async () => {
    mount({
      words: ['My', 'neighbour', 'has', 'a', 'red', 'car.'],
      result: checked({
        accuracy: 0.6,
        ops: [op('equal', 'my', 'my', 0), op('missing', 'neighbor', '', 1, 'missing_word'), op('equal', 'has', 'has', 2),
          op('equal', 'a', 'a', 3), op('sub', 'red', 'bed', 4, 'spelling'), op('equal', 'car', 'car', 5)],
      }),
      outcome: { kind: 'fixed' },
    });
    await settled();
    expect([...document.querySelectorAll('.slip-word')].map((w) => w.textContent)).toEqual(['neighbour', 'red']);
    expect(screen.getByRole('button', { name: /neighbour/ })).toBeTruthy();
    const line = document.querySelector('.diff')!;
    expect([...line.querySelectorAll('.diff-token > [aria-hidden]')].map((x) => x.textContent)).toEqual(
      ['My', expect.stringMatching(/^___neighbour/), 'has', 'a', expect.stringMatching(/^bedred/), 'car.'],
    );
    expect([...line.querySelectorAll('.visually-hidden')].map((x) => x.textContent)).toEqual([
      'Correct: My', expect.stringMatching(/^Missing: neighbour/), 'Correct: has', 'Correct: a',
      expect.stringMatching(/^Wrong: you wrote bed, expected red/), 'Correct: car.',
    ]);
  });

  test('a shown answer after a check keeps its diff and cards but has no stamp', async () => {
    resultCards.translation = ({ attemptId }) => <p className="probe-tr">{attemptId}</p>;
    mount({ outcome: { kind: 'shown' }, result: checked({ accuracy: 0.2, ops: [op('sub', 'We', 'be', 0, 'spelling')] }) });
    await settled();
    expect(document.querySelector('.stamp')).toBeNull();
    expect(document.querySelector('.diff')).not.toBeNull();
    expect(document.querySelector('.probe-tr')?.textContent).toBe('att1');
    // Due in 20 days: the check's grade holds, and the reason does not promise "soon".
    expect(document.querySelector('.comes-back-why')?.textContent).toBe('You looked at the answer; the grade of what you typed sets when it comes back.');
  });

  test('a new attempt makes new cards and a fresh grade row', async () => {
    let mounts = 0;
    function Probe({ id }: { id: string }) {
      const [n] = useState(() => ++mounts);
      return <p className="probe-keep">{`${id}#${n}`}</p>;
    }
    resultCards.keepWords = ({ attemptId }) => <Probe id={attemptId} />;
    const { rerender } = mount({ manual: true });
    await settled();
    await press('1');
    expect(picked()).toContain('Again');
    rerender({ attempt: 2, result: checked({ attemptId: 'att2', suggestedGrade: 3 }) });
    await settled();
    expect(document.querySelector('.probe-keep')?.textContent).toBe('att2#2');
    expect(picked()).toContain('Good');
  });

  test('Hear it plays the word from its timing, or the whole sentence when the timings do not fit the words', async () => {
    const ops = [op('sub', 'We', 'be', 0, 'spelling'), op('equal', 'sat', 'sat', 1), op('equal', 'by', 'by', 2), op('equal', 'the', 'the', 3), op('missing', 'sea', '', 4, 'missing')];
    const { playPart, playSentence } = mount({ outcome: { kind: 'fixed' }, result: checked({ accuracy: 0.8, ops }) });
    await settled();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Hear “sea”' })));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Hear “We”' })));
    expect(playPart.mock.calls).toEqual([[segment, 1720, 2480], [segment, 920, 1280]]);
    expect(playSentence).not.toHaveBeenCalled();

    expect(wordStretch(segment, 4, 0)).toBeNull();
    expect(wordStretch({ ...segment, words: [] }, 5, 0)).toBeNull();
    expect(wordStretch({ ...segment, words: [{ text: 'x', startMs: 50, endMs: 50 }] }, 1, 0)).toBeNull();
    expect(wordStretch({ ...segment, words: [{ text: 'x', startMs: 30, endMs: 90 }] }, 1, 0)).toEqual([0, 170]);
  });

  test('Hear it plays the whole sentence for a segment without word timings', async () => {
    const untimed = { ...segment, words: [] };
    const { playPart, playSentence } = mount({ segment: untimed, outcome: { kind: 'hints', count: 1 }, revealed: [2] });
    await settled();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Hear “by”' })));
    expect(playSentence).toHaveBeenCalledWith(untimed, false);
    expect(playPart).not.toHaveBeenCalled();
  });
});

describe('the diff', () => {
  test('each kind shows its visible form and its screen-reader text', async () => {
    const ops = [
      op('equal', 'We', 'we', 0),
      op('sub', 'sat', '', 1, 'spelling'),
      op('replace', 'by', 'buy', 2, 'homophone'),
      op('missing', 'the', '', 3, 'missing_function'),
      op('sub', 'sea', 'see', 4, 'something_new'),
      op('extra', '', 'now', -1, 'extra'),
    ];
    mount({ outcome: { kind: 'hints', count: 1 }, revealed: [3], result: checked({ accuracy: 0.2, ops }) });
    await settled();
    const diff = screen.getByRole('group', { name: 'Your answer compared with the sentence' });
    expect(diff.getAttribute('lang')).toBe('en');
    const spans = [...diff.querySelectorAll('.diff-token')];
    const rows = spans.map((s) => [
      s.className,
      s.querySelector('[aria-hidden]')?.textContent,
      s.querySelector('.visually-hidden')?.textContent,
    ]);
    expect(rows).toEqual([
      ['diff-token diff-equal', 'We', 'Correct: We'],
      ['diff-token diff-sub', '∅satSpelling', 'Wrong: you wrote , expected sat (Spelling)'],
      ['diff-token diff-sub', 'buybyHomophone', 'Wrong: you wrote buy, expected by (Homophone)'],
      ['diff-token diff-missing is-hinted', '___theMissing small word', 'Missing: the (Missing small word), revealed by a hint'],
      ['diff-token diff-sub', 'seeseaOther', 'Wrong: you wrote see, expected sea (Other)'],
      ['diff-token diff-extra', 'nowExtra word', 'Extra: now (Extra word)'],
    ]);
    const chips = [...diff.querySelectorAll<HTMLElement>('.diff-type')].map((c) => c.style.getPropertyValue('--hue'));
    expect(chips).toEqual(['25', '285', '245', '270', '150']);
    expect(spans[1].querySelector('del')?.textContent).toBe('∅');
    expect(spans[1].querySelector('ins')?.textContent).toBe('sat');
  });

  test('an accuracy of 99.6 % reads as 100 and out-of-range accuracies are clamped', async () => {
    mount({ result: checked({ accuracy: 0.996 }) });
    await settled();
    expect(document.querySelector('.practice-done-status')?.textContent).toBe('First try: 100% · Every word right on the first try.');
    cleanup();
    mount({ outcome: { kind: 'fixed' }, result: checked({ accuracy: -2, ops: [op('sub', 'We', 'be', 0)] }) });
    await settled();
    expect(document.querySelector('.practice-done-status')?.textContent).toBe('First try: 0% · 0 correct, 1 wrong, 0 missing, 0 extra');
  });
});

describe('Continue and Try again', () => {
  test.each([
    ['the last item of a Today session', { session: 'plan1', readout: { position: 5, total: 5 } }, undefined, 'Finish today'],
    ['an earlier item of a Today session', { session: 'plan1', readout: { position: 4, total: 5 } }, undefined, 'Next sentence'],
    ['a session on the source\'s last sentence', { session: 'plan1', readout: { position: 2, total: 5 } }, [{ id: 'x' }, segment], 'Next sentence'],
    ['the last sentence of a drill', { drill: { hasNext: false } }, undefined, 'Back to Mistakes'],
    ['a drill with more to come', { drill: { hasNext: true } }, [segment], 'Next sentence'],
    ['the last sentence of the source', {}, [{ id: 'x' }, segment], 'Back to watching'],
    ['a sentence with more after it', {}, [segment, { id: 'x' }], 'Next sentence'],
  ] as const)('%s', async (_name, ws, sourceSegments, label) => {
    mount({ ws: ws as unknown as Partial<WorkspaceContext>, sourceSegments: sourceSegments as Segment[] | undefined });
    await settled();
    expect(continueButton().textContent).toContain(label);
  });

  test('the last sentence of a Today session whose answer was only shown comes back, so Continue says so', async () => {
    mount({ ws: { session: 'plan1', readout: { position: 5, total: 5 } } as unknown as Partial<WorkspaceContext>,
      outcome: { kind: 'shown' } as Outcome, result: null });
    await settled();
    expect(continueButton().textContent).toContain('Start this sentence afresh');
    expect(continueButton().textContent).not.toContain('Finish today');
  });

  // Typed at 03:57, checked at 04:03 (the day starts at 04:00): the program kept the answer
  // outside the session. What the answer says decides, whatever the page's clock or zone: the
  // page's clock here says 09:00 on the session's own day.
  test.each([
    ['kept outside it after its day ended', { sessionId: null, day: '2026-12-16' }, true],
    ['counted in it', { sessionId: 'plan1', day: '2026-12-15' }, false],
    ['counted in it, though the page\'s clock is on the next day', { sessionId: 'plan1', day: '2026-12-15' }, false, new Date(2026, 11, 16, 9, 0)],
    // The session it joined decides before the day it is stored under.
    ['joined it, though stored under the next day', { sessionId: 'plan1', day: '2026-12-16' }, false],
    ['kept outside it on its own day (not in its queue)', { sessionId: null, day: '2026-12-15' }, false],
    ['from a program that does not say', {}, false],
  ] as const)('an answer of a Today session %s', async (_name, where, newDay, clock?: Date) => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(clock ?? new Date(2026, 11, 15, 9, 0));
    try {
      const { next } = mount({
        ws: { session: 'plan1', readout: { position: 5, total: 5, day: '2026-12-15' } } as unknown as Partial<WorkspaceContext>,
        result: checked(where),
      });
      await settled();
      const note = document.querySelector('.result-new-day');
      if (!newDay) {
        expect(note).toBeNull();
        expect(continueButton().textContent).toContain('Finish today');
        return;
      }
      expect(note?.getAttribute('role')).toBe('status');
      expect(note?.textContent).toBe('A new learning day began at 04:00 while this answer was checked. It is not part of the session of '
        + 'Tuesday 15 December: it counts on Wednesday 16 December in Statistics.');
      expect(continueButton().textContent).toContain('Go to the new day');
      expect(continueButton().textContent).not.toContain('Finish today');
      await press('Enter');
      expect(next).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });

  test('Try again recreates the attempt, but not while a save runs', async () => {
    const onTryAgain = vi.fn();
    h.bridge.hold('Practice.SetGrade');
    mount({ manual: true, onTryAgain });
    await settled();
    await press('4');
    await act(async () => fireEvent.click(screen.getByText('Try this sentence again')));
    expect(onTryAgain).not.toHaveBeenCalled();
    await act(async () => h.bridge.pending[0].resolve({ dueAt: 1 }));
    await settled();
    await act(async () => fireEvent.click(screen.getByText('Try this sentence again')));
    expect(onTryAgain).toHaveBeenCalledTimes(1);
  });

  test('R replays the sentence', async () => {
    const { playSentence } = mount();
    await settled();
    await press('r');
    expect(playSentence).toHaveBeenCalledWith(segment, false);
  });

  test('every grade label has its text', () => {
    for (const key of TEST_gradeKeys) expect(hasMessage(key), key).toBe(true);
  });
});

