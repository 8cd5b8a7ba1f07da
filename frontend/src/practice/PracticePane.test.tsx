import { afterEach, describe, expect, test, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { createLeaving } from '../stores/leaving';
import { createApi, createEvents } from '../api/api';
import { KeyboardProvider } from '../keys/keyboard';
import { actionTable, createKeymap } from '../keys/keymap';
import { FakeBridge, memoryStorage } from '../test/fakeBridge';
import { createCaptionsStore } from '../workspace/captions';
import { panelViews, Workspace, type WorkspaceDeps, type WorkspaceParams } from '../workspace/Workspace';
import { PracticePanel, type PracticeDeps } from './PracticePanel';
import { createPracticePrefs } from './prefs';
import { drills } from '../mistakes/drills';
import type { ResultViewProps } from './ResultView';

// How long a cue may take to sound: a limit that only turns a hang into a failure, far past
// what a loaded machine needs (vi.waitFor's own second is not).
const cueWait = { timeout: 20_000 };

// The result view is built beside this pane; a probe shows what the pane hands it.
vi.mock('./ResultView', () => ({
  ResultView: (p: ResultViewProps) => (
    <div className="probe-result">
      <output className="probe-outcome">{p.outcome.kind + ('count' in p.outcome ? ':' + p.outcome.count : '')}</output>
      <output className="probe-saved">{String(p.savedGrade)}</output>
      <output className="probe-due">{p.result ? String(p.result.dueAt) : 'none'}</output>
      <output className="probe-revealed">{[...p.revealed].join(',')}</output>
      <output className="probe-hold">{String(p.holdContinue === true)}</output>
      <output className="probe-where">{p.result ? `${String(p.result.sessionId)} ${String(p.result.day)}` : 'none'}</output>
      <button type="button" onClick={p.onTryAgain}>probe again</button>
    </div>
  ),
}));

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  window.location.hash = '';
});

const texts = ['The quick brown fox.', 'A lazy dog sleeps here.', 'Third line now.'];
const segments = texts.map((text, i) => ({ id: 's' + i, startMs: i * 3000, endMs: i * 3000 + 2000, text }));

function layoutOf(text: string, mask: number[] = []) {
  const words: { before: string; text: string }[] = [];
  let last = 0;
  for (const m of text.matchAll(/[\p{L}']+/gu)) {
    words.push({ before: text.slice(last, m.index), text: m[0] });
    last = m.index + m[0].length;
  }
  return { words, tail: text.slice(last), mask };
}

interface Options {
  params?: Partial<WorkspaceParams>;
  settings?: Record<string, unknown>;
  prefs?: Record<string, unknown>;
  mask?: number[];
  draft?: Record<string, unknown>;
  hold?: string[];
}

function mount(o: Options = {}) {
  const bridge = new FakeBridge()
    .reply('Settings.Get', { result: { padMs: 0, rate: 1, dayStartHour: 4, ...o.settings } })
    .reply('Library.Get', { result: { id: 'src', title: 'A talk', durationMs: 10_000, status: 'ready' } })
    .reply('Library.Segments', { result: segments })
    .reply('Player.SeekTo', { result: null })
    .reply('Player.State', { result: { sourceId: '', positionMs: 0, playing: false } })
    .reply('Player.Load', { result: null })
    .reply('Player.Stop', { result: null })
    .reply('Player.VideoURL', { result: '' })
    .reply('Player.PlaySource', { result: null })
    .reply('Player.PlaySegment', { result: null })
    .reply('Player.Pause', { result: null })
    .reply('Player.SetRate', { result: null })
    .fail('Media.Peaks', 'internal')
    .reply('Practice.Cloze', (id, ratio) => layoutOf(segments.find((s) => s.id === id)!.text, ratio === 0.3 ? (o.mask ?? [1]) : []))
    .reply('Practice.Submit', { result: { attemptId: 'a1', accuracy: 1, suggestedGrade: 3, dueAt: 5_000, ops: [] } })
    .reply('Practice.SetGrade', { result: { dueAt: 9_000 } })
    .reply('Today.Plan', { result: { id: 'plan1', plannedReview: 2, plannedNew: 1 } })
    .reply('Today.Next', { result: { segmentId: 's0', kind: 'review', done: false } })
    .reply('Today.Summary', { result: { completed: 0 } })
    .reply('Today.Resume', { result: o.draft ?? {} })
    .reply('Today.Items', { result: [] })
    .reply('Today.SaveDraft', { result: null });
  for (const name of o.hold ?? []) bridge.hold(name);
  const storage = memoryStorage(o.prefs ? { 'dovira.practice.v1': JSON.stringify(o.prefs) } : {});
  const api = createApi(bridge);
  const leaving = createLeaving();
  const errors: unknown[] = [];
  const cues: string[] = [];
  let clock = 1_000_000;
  const deps: PracticeDeps = {
    api,
    reportError: (e) => errors.push(e),
    attempt: async (work) => {
      try {
        return await work;
      } catch (e) {
        errors.push(e);
        return undefined;
      }
    },
    storage,
    leaving,
    prefs: createPracticePrefs(storage),
    sounds: { play: (cue) => void cues.push(cue) },
    now: () => clock,
  };
  panelViews.practice = () => <PracticePanel deps={deps} />;
  const wsDeps: WorkspaceDeps = {
    api,
    events: createEvents(bridge),
    reportError: (e) => errors.push(e),
    info: () => undefined,
    mediaUrl: (u) => u,
    storage,
    captions: createCaptionsStore(storage),
    recent: { open: () => undefined },
    lastSegments: { set: () => undefined },
    navigate: (path) => void (window.location.hash = path),
  };
  const keymap = createKeymap({ storage: memoryStorage(), mac: false, actions: actionTable(false) });
  render(
    <KeyboardProvider keymap={keymap}>
      <Workspace params={{ id: 'src', panel: 'practice', seg: 's0', ...o.params }} deps={wsDeps} />
    </KeyboardProvider>,
  );
  return { bridge, errors, cues, storage, leaving, tick: (ms: number) => (clock += ms) };
}

async function settled() {
  for (let i = 0; i < 8; i++) await act(async () => {});
}

const field = () => screen.getByRole('textbox', { name: 'What did you hear?' }) as HTMLInputElement;
const slots = () => [...document.querySelectorAll('.word-slots .slot')].map((el) => el.className.replace('slot slot-', ''));
const type = async (text: string, el: HTMLInputElement = field()) => {
  await act(async () => fireEvent.change(el, { target: { value: text } }));
};
const press = async (key: string, init: Partial<KeyboardEventInit> = {}) => {
  await act(async () => {
    fireEvent.keyDown(document.activeElement ?? window, { key, ...init });
  });
  await settled();
};
const outcome = () => document.querySelector('.probe-outcome')?.textContent;

describe('answering in full', () => {
  test('the sentence plays once on open, slots follow the typing, and a perfect check finishes and saves the suggested grade', async () => {
    const { bridge, cues, tick } = mount();
    await settled();
    expect(bridge.callsOf('Practice.Cloze')).toEqual([['s0', 0]]);
    expect(bridge.callsOf('Player.PlaySegment')).toEqual([['s0', { rate: 1, padMs: 0, loop: false, tailMs: 0 }]]);
    expect(document.activeElement).toBe(field());
    await type('the qui');
    expect(slots()).toEqual(['filled', 'typing', 'empty', 'empty']);
    await type('the qui ');
    expect(slots()).toEqual(['filled', 'filled', 'empty', 'empty']);
    tick(4_321);
    await type('The quick brown fox');
    await press('Enter');
    expect(bridge.callsOf('Practice.Submit')).toEqual([
      ['s0', { mode: 'full', input: 'The quick brown fox', replays: 0, hintsUsed: 0, rate: 1, durationMs: 4_321, clozeMask: [] }],
    ]);
    expect(bridge.callsOf('Practice.SetGrade')).toEqual([['a1', 3]]);
    expect(bridge.callsOf('Player.Pause')).toHaveLength(1);
    expect(outcome()).toBe('clean');
    expect(document.querySelector('.probe-saved')?.textContent).toBe('3');
    expect(document.querySelector('.probe-due')?.textContent).toBe('9000');
    // Finished by the check key itself: the next press may move on.
    expect(document.querySelector('.probe-hold')?.textContent).toBe('false');
    expect(document.querySelector('.combo-x')?.textContent).toBe('×1');
    await vi.waitFor(() => expect(cues).toContain('stamp'), cueWait);
  });

  // The time sent is the time worked on the answer: a page left alone counts a minute after the
  // last key or play, a hidden page nothing, and time counts again from the next key.
  test.each([
    ['left open over a meal', false, 60_000 + 3_000 + 2_000],
    ['hidden over a meal', true, 3_000 + 2_000],
  ])('a sentence %s sends only the time spent on the answer', async (_, hide, want) => {
    let state: DocumentVisibilityState = 'visible';
    const visibility = vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => state);
    try {
      const { bridge, tick } = mount();
      await settled();
      tick(3_000);
      await type('the');
      if (hide) {
        state = 'hidden';
        await act(async () => void document.dispatchEvent(new Event('visibilitychange')));
      }
      tick(45 * 60_000);
      if (hide) {
        state = 'visible';
        await act(async () => void document.dispatchEvent(new Event('visibilitychange')));
      }
      await type('The quick');
      tick(2_000);
      await type('The quick brown fox');
      await press('Enter');
      expect(bridge.callsOf('Practice.Submit').map((c) => (c[1] as { durationMs: number }).durationMs)).toEqual([want]);
    } finally {
      visibility.mockRestore();
    }
  });

  test('a wrong check marks the slots, says what is left, and correcting the last word finishes without a second submit', async () => {
    const { bridge, cues } = mount();
    bridge.reply('Practice.Submit', { result: { attemptId: 'a1', accuracy: 0.5, suggestedGrade: 1, dueAt: 5_000, ops: [] } });
    await settled();
    await type('the quack brawn fox');
    expect(slots()).toEqual(['filled', 'filled', 'filled', 'filled']);
    await press('Enter');
    expect(slots()).toEqual(['correct', 'wrong', 'wrong', 'correct']);
    // The two words found light up with their notes.
    await vi.waitFor(() => expect([...cues].sort()).toEqual(['word', 'word', 'wrong']), cueWait);
    cues.length = 0;
    // The line says what the check key does now: no second submit, only the miss sound.
    expect(document.querySelector('.practice-fix')?.textContent).toBe(
      '2 words are not right yet. Correct the answer: it is accepted as soon as it is right. '
      + 'Press Enter to check again; the miss sound means it is not right yet.',
    );
    expect([...document.querySelectorAll('.bracket')].map((b) => b.getAttribute('aria-label'))).toEqual(['Replay words 2–3 slower']);
    await press('Enter');
    expect(cues).toEqual(['wrong']);
    expect(bridge.callsOf('Practice.Submit')).toHaveLength(1);
    await type('the quick brawn fox');
    await type('the quick brown fox');
    expect(bridge.callsOf('Practice.Submit')).toHaveLength(1);
    expect(outcome()).toBe('fixed');
    // Accepted while typing: the check key pressed out of habit must not skip the result.
    expect(document.querySelector('.probe-hold')?.textContent).toBe('true');
    expect(document.querySelector('.combo-x')?.textContent).toBe('×0');
  });

  test('99.6 % rounds to 100 and finishes at the first check', async () => {
    const { bridge } = mount();
    bridge.reply('Practice.Submit', { result: { attemptId: 'a1', accuracy: 0.996, suggestedGrade: 9, dueAt: 0, ops: [] } });
    await settled();
    await type('the quick brown fax');
    await press('Enter');
    expect(outcome()).toBe('clean');
    expect(bridge.callsOf('Practice.SetGrade')).toEqual([['a1', 3]]);
  });

  test('a failed submit leaves the pane unchecked so the user can check again', async () => {
    const { bridge, errors } = mount();
    bridge.fail('Practice.Submit', 'internal');
    await settled();
    await type('the quick');
    await press('Enter');
    expect(errors).toHaveLength(1);
    expect(slots()).toEqual(['filled', 'filled', 'empty', 'empty']);
    expect(document.querySelector('.probe-result')).toBeNull();
    bridge.reply('Practice.Submit', { result: { attemptId: 'a2', accuracy: 1, suggestedGrade: 4, dueAt: 1, ops: [] } });
    await press('Enter');
    expect(outcome()).toBe('clean');
  });

  test('checking nothing asks for an answer and sends nothing', async () => {
    const { bridge } = mount();
    await settled();
    await type('   ');
    await press('Enter');
    expect(screen.getByRole('alert').textContent).toBe('Type your answer first.');
    expect(bridge.callsOf('Practice.Submit')).toEqual([]);
  });

  test('with manual grading nothing is saved after the check', async () => {
    const { bridge } = mount({ prefs: { manualGrade: true } });
    await settled();
    await type('the quick brown fox');
    await press('Enter');
    expect(outcome()).toBe('clean');
    expect(bridge.callsOf('Practice.SetGrade')).toEqual([]);
    expect(document.querySelector('.probe-saved')?.textContent).toBe('null');
    expect(document.querySelector('.probe-due')?.textContent).toBe('5000');
  });
});

// On a busy machine the layout can answer after the user has already gone elsewhere.
describe('a layout that answers late', () => {
  test.each([
    ['a click elsewhere moved the focus there, and it stays', 'elsewhere', 'tab'],
    ['a click inside the pane still hands the focus to the answer', 'inside', 'answer'],
    ['nothing done meanwhile: the focus goes to the answer', 'none', 'answer'],
    ['a click on the page\'s empty space moves the focus nowhere: it goes to the answer', 'body', 'answer'],
  ] as const)('%s', async (_, acted, want) => {
    const { bridge } = mount({ hold: ['Practice.Cloze'] });
    await settled();
    const tab = document.getElementById('ws-tab-transcript')!;
    if (acted === 'elsewhere') {
      await act(async () => {
        fireEvent.pointerDown(tab);
        tab.focus();
      });
    } else if (acted === 'body') {
      await act(async () => {
        fireEvent.pointerDown(document.body);
        (document.activeElement as HTMLElement | null)?.blur();
      });
    } else if (acted === 'inside') {
      await act(async () => {
        fireEvent.pointerDown(document.querySelector('.practice-pane')!);
        tab.focus();
      });
    }
    const held = bridge.pending.find((p) => p.name === 'Practice.Cloze')!;
    await act(async () => held.resolve(layoutOf(texts[0])));
    await settled();
    expect(document.activeElement).toBe(want === 'tab' ? tab : field());
  });
});

describe('reveals and showing the answer', () => {
  test('hints reveal the first word not yet right, count before the check, and stamp the hints outcome', async () => {
    const { bridge, cues } = mount();
    await settled();
    await press('h', { ctrlKey: true });
    expect(slots()).toEqual(['revealed', 'empty', 'empty', 'empty']);
    expect(cues).toEqual(['hint']);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Word 3, hidden. Reveal it' })));
    expect(slots()).toEqual(['revealed', 'empty', 'revealed', 'empty']);
    await type('the quick brown fox');
    await press('Enter');
    expect(bridge.callsOf('Practice.Submit')[0][1]).toMatchObject({ hintsUsed: 2 });
    expect(outcome()).toBe('hints:2');
    expect(document.querySelector('.probe-revealed')?.textContent).toBe('0,2');
  });

  test('hard hides the slots and refuses hints until the first check', async () => {
    const { bridge, cues } = mount({ prefs: { level: 'hard' } });
    bridge.reply('Practice.Submit', { result: { attemptId: 'a1', accuracy: 0.25, suggestedGrade: 1, dueAt: 1, ops: [] } });
    await settled();
    await type('the');
    expect(document.querySelector('.word-slots')).toBeNull();
    await press('h', { ctrlKey: true });
    expect(cues).toEqual([]);
    // The greyed button and its key say why.
    const revealButton = screen.getByRole('button', { name: /Reveal a word/ }) as HTMLButtonElement;
    expect(revealButton.disabled).toBe(true);
    expect(revealButton.title).toBe('At Hard, words can be revealed after the first check.');
    expect(document.querySelector('.practice-note[role="status"]')?.textContent).toBe('At Hard, words can be revealed after the first check.');
    await press('Enter');
    expect(slots()).toEqual(['correct', 'empty', 'empty', 'empty']);
    expect(revealButton.title).toBe('');
    expect(screen.queryByText('At Hard, words can be revealed after the first check.')).toBeNull();
    await press('h', { ctrlKey: true });
    expect(slots()).toEqual(['correct', 'revealed', 'empty', 'empty']);
  });

  // Revealed words go out as nothing typed, so the back end counts them as missed.
  const missedAll = (n: number) => ({
    attemptId: 'a1', accuracy: 0, suggestedGrade: 1, dueAt: 1,
    ops: texts[0].replace('.', '').split(' ').slice(0, n).map((w, i) => ({ kind: 'missing', expected: w, got: '', expectedIdx: i })),
  });
  test.each([
    ['easy: every blank', 'easy', [1, 3], { mode: 'cloze', input: '["",""]', hintsUsed: 2, clozeMask: [1, 3] }, 'hints:2'],
    ['normal: every word', 'normal', [], { mode: 'full', input: '', hintsUsed: 4, clozeMask: [] }, 'hints:4'],
  ])('%s revealed and nothing typed: Check submits and ends the sentence as hinted', async (_, level, mask, sent, stamp) => {
    const { bridge, cues } = mount({ prefs: { level }, mask });
    bridge.reply('Practice.Submit', { result: missedAll(4) });
    await settled();
    for (let i = 0; i < 4; i++) await press('h', { ctrlKey: true });
    expect(screen.queryAllByRole('textbox').filter((el) => el.classList.contains('slot-blank'))).toEqual([]);
    await press('Enter');
    expect(screen.queryByText('Type your answer first.')).toBeNull();
    expect(bridge.callsOf('Practice.Submit')).toHaveLength(1);
    expect(bridge.callsOf('Practice.Submit')[0][1]).toMatchObject(sent);
    expect(outcome()).toBe(stamp);
    // Ended by the check key itself, and nothing typed was wrong.
    expect(document.querySelector('.probe-hold')?.textContent).toBe('false');
    expect(cues).not.toContain('wrong');
  });

  test.each([
    ['only the revealed word missed: ended as hinted at once', { kind: 'missing', expected: 'quick', got: '', expectedIdx: 1 }, 'hints:1', false],
    ['another word wrong: a wrong check to correct', { kind: 'sub', expected: 'brown', got: 'brawn', expectedIdx: 2 }, '', true],
  ])('a check with a revealed word, %s', async (_, miss, stamp, wrong) => {
    const { bridge, cues } = mount();
    const ops = ['The', 'quick', 'brown', 'fox'].map((w, i) => ({ kind: 'equal', expected: w, got: w, expectedIdx: i }));
    ops[miss.expectedIdx] = miss;
    bridge.reply('Practice.Submit', { result: { attemptId: 'a1', accuracy: 0.75, suggestedGrade: 2, dueAt: 1, ops } });
    await settled();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Word 2, hidden. Reveal it' })));
    await type(wrong ? 'the brawn fox' : 'the brown fox');
    await press('Enter');
    expect(outcome() ?? '').toBe(stamp);
    expect(cues.includes('wrong')).toBe(wrong);
    expect(document.querySelector('.practice-fix') !== null).toBe(wrong);
  });

  test('a reveal at easy keeps the typing in the next open blank, and the pane once none is left', async () => {
    mount({ prefs: { level: 'easy' }, mask: [0, 1, 3] });
    await settled();
    const blank = (n: number) => screen.getByRole('textbox', { name: `Missing word ${n}` });
    expect(document.activeElement).toBe(blank(1));
    await press('h', { ctrlKey: true });
    expect(document.activeElement).toBe(blank(2));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: /Reveal a word/ })));
    expect(document.activeElement).toBe(blank(3));
    await press('h', { ctrlKey: true });
    expect(document.activeElement?.className).toBe('practice-pane');
  });

  test.each([
    ['nothing typed: no attempt is recorded', '', 0],
    ['a typed answer is submitted first', 'the quick', 1],
  ])('show answer, %s', async (_, typed, submits) => {
    const { bridge } = mount();
    await settled();
    await type(typed);
    await press('H', { ctrlKey: true, shiftKey: true });
    expect(bridge.callsOf('Practice.Submit')).toHaveLength(submits);
    expect(outcome()).toBe('shown');
    expect(document.querySelector('.probe-due')?.textContent).toBe(submits ? '9000' : 'none');
  });
});

describe('cloze', () => {
  test('blanks in mask order are sent as a JSON array; a correct blank turns into the word after the check', async () => {
    const { bridge } = mount({ prefs: { level: 'easy' }, mask: [3, 1] });
    bridge.reply('Practice.Submit', { result: { attemptId: 'a1', accuracy: 0.5, suggestedGrade: 2, dueAt: 1, ops: [] } });
    await settled();
    expect(bridge.callsOf('Practice.Cloze')).toEqual([['s0', 0.3]]);
    const blanks = screen.getAllByRole('textbox') as HTMLInputElement[];
    expect(blanks.map((b) => b.getAttribute('aria-label'))).toEqual(['Missing word 2', 'Missing word 1']);
    expect(document.activeElement).toBe(blanks[0]);
    await type('quick', blanks[0]);
    await press('Enter');
    expect(bridge.callsOf('Practice.Submit')[0][1]).toMatchObject({ mode: 'cloze', input: '["",\"quick\"]', clozeMask: [3, 1] });
    expect(blanks[1].className).toBe('slot slot-blank slot-wrong');
    expect(blanks[0].className).toBe('slot slot-blank slot-correct');
    await type('Fox', screen.getByRole('textbox', { name: 'Missing word 1' }) as HTMLInputElement);
    expect(outcome()).toBe('fixed');
  });

  test('an empty mask offers the full sentence, which switches the level to normal', async () => {
    const { storage } = mount({ prefs: { level: 'easy' }, mask: [] });
    await settled();
    expect(screen.getByText('No word in this sentence can be hidden.')).toBeTruthy();
    expect((screen.getByRole('button', { name: /^Check/ }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Use the full sentence' })));
    await settled();
    expect(JSON.parse(storage.map.get('dovira.practice.v1')!).level).toBe('normal');
    expect(field()).toBeTruthy();
  });

  test('blanks that cannot be loaded offer to try again; a full sentence splits the text itself', async () => {
    const { bridge, errors } = mount({ prefs: { level: 'easy' } });
    bridge.fail('Practice.Cloze', 'internal');
    await settled();
    expect(errors).toHaveLength(1);
    expect(screen.getByText(/The blanks could not be loaded/)).toBeTruthy();
    bridge.reply('Practice.Cloze', () => layoutOf(texts[0], [0]));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Try again' })));
    await settled();
    expect(screen.getAllByRole('textbox')).toHaveLength(1);
    bridge.fail('Practice.Cloze', 'internal');
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Normal' })));
    await settled();
    await type('the quick');
    expect(slots()).toEqual(['filled', 'filled', 'empty', 'empty']);
  });
});

describe('Today drafts', () => {
  const session = { params: { session: 'plan1' } };
  test.each([
    ['a full draft fills the answer', {}, { mode: 'full', input: 'the qu' }, 'the qu'],
    ['a draft of the other mode is ignored', {}, { mode: 'cloze', input: '["the"]', clozeMask: [0] }, ''],
    ['a draft of another sentence is ignored', {}, { segmentId: 's1', mode: 'full', input: 'x' }, ''],
  ])('%s', async (_, prefs, draft, expected) => {
    mount({ ...session, prefs, draft: { segmentId: 's0', durationMs: 0, ...draft } });
    await settled();
    expect(field().value).toBe(expected);
  });

  test.each([
    ['the same mask and length', [1, 3], '["quick",""]', ['quick', '']],
    ['another mask', [1, 2], '["quick",""]', ['', '']],
    ['an array of another length', [1, 3], '["quick"]', ['', '']],
    ['not an array', [1, 3], '{"a":1}', ['', '']],
  ])('a cloze draft is restored only with %s', async (_, clozeMask, input, values) => {
    mount({ ...session, prefs: { level: 'easy' }, mask: [1, 3], draft: { segmentId: 's0', mode: 'cloze', input, clozeMask } });
    await settled();
    expect((screen.getAllByRole('textbox') as HTMLInputElement[]).map((b) => b.value)).toEqual(values);
  });

  // Where the program counted the answer reaches the result as it said it: the session it joined
  // (or none) and the day it is stored under.
  test.each([
    [{ sessionId: 'plan1', day: '2026-12-16' }, 'plan1 2026-12-16'],
    [{ sessionId: null, day: '2026-12-16' }, 'null 2026-12-16'],
    [{}, 'null undefined'],
  ])('the check\'s answer %o reaches the result', async (where, shown) => {
    const { bridge } = mount(session);
    bridge.reply('Practice.Submit', { result: { attemptId: 'a1', accuracy: 1, suggestedGrade: 3, dueAt: 5_000, ops: [], ...where } });
    await settled();
    await type('The quick brown fox');
    await press('Enter');
    expect(document.querySelector('.probe-where')?.textContent).toBe(shown);
  });

  test('typing saves a draft 600 ms later whose time includes the resumed draft', async () => {
    const { bridge, tick } = mount({ ...session, draft: { segmentId: 's0', mode: 'full', input: 'the', durationMs: 10_000 } });
    await settled();
    expect(document.querySelector('.practice-position')?.textContent).toBe('Today · 1 of 3 · Review');
    tick(2_000);
    vi.useFakeTimers();
    await type('the quick');
    await act(async () => vi.advanceTimersByTime(599));
    expect(bridge.callsOf('Today.SaveDraft')).toEqual([]);
    await act(async () => vi.advanceTimersByTime(1));
    expect(bridge.callsOf('Today.SaveDraft')).toEqual([
      ['plan1', { segmentId: 's0', mode: 'full', input: 'the quick', replays: 0, hintsUsed: 0, rate: 1, durationMs: 12_000, clozeMask: [] }],
    ]);
  });

  // The page goes away (a closed tab, a reload, the window's quit) before the pause is over: the
  // draft goes at once, and only once.
  test('a draft still waiting for its pause is saved as the page goes away', async () => {
    const { bridge, leaving } = mount(session);
    await settled();
    vi.useFakeTimers();
    await type('the quick');
    await act(async () => vi.advanceTimersByTime(300));
    expect(bridge.callsOf('Today.SaveDraft')).toEqual([]);
    await act(async () => leaving.saveAll());
    expect(bridge.callsOf('Today.SaveDraft').map((c) => (c[1] as { input: string }).input)).toEqual(['the quick']);
    await act(async () => vi.advanceTimersByTime(600));
    expect(bridge.callsOf('Today.SaveDraft')).toHaveLength(1);
  });
});

describe('stage, keys and streak', () => {
  test('Tab replays (counted), Shift+Tab plays the last words, Escape leaves the field, a bracket plays slower', async () => {
    const { bridge } = mount();
    bridge.reply('Practice.Submit', { result: { attemptId: 'a1', accuracy: 0.5, suggestedGrade: 1, dueAt: 1, ops: [] } });
    await settled();
    await press('Tab');
    expect(bridge.callsOf('Player.PlaySegment')).toHaveLength(2);
    await press('Tab', { shiftKey: true });
    expect(bridge.callsOf('Player.SeekTo').at(-1)).toEqual([1300]);
    await press('Escape');
    expect(document.activeElement?.className).toBe('practice-pane');
    await type('the fox');
    await act(async () => fireEvent.click(screen.getByRole('button', { name: /^Check/ })));
    await settled();
    expect(bridge.callsOf('Practice.Submit')[0][1]).toMatchObject({ replays: 2 });
    await press('r', { altKey: true });
    expect(bridge.callsOf('Player.PlaySegment').at(-1)).toEqual(['s0', { rate: 0.7, padMs: 0, loop: false, tailMs: 0 }]);
    expect(document.querySelector('.bracket.is-playing')?.getAttribute('aria-label')).toBe('Replay words 2–3 slower');
  });

  test('the stage shows the keys that act: the answer keys while answering, the result key after', async () => {
    mount();
    await settled();
    const hints = () => [...document.querySelectorAll('.practice-controls .btn')].map((b) => b.querySelector('.key-hint')?.textContent ?? '');
    expect(hints()).toEqual(['Tab', 'Shift+Tab']);
    await type(texts[0]);
    await press('Enter');
    expect(outcome()).toBe('clean');
    expect(hints()).toEqual(['R', '']);
  });

  test('the play head stands where the player is inside the sentence, and goes at its end', async () => {
    const { bridge } = mount();
    await settled();
    const head = () => document.querySelector<HTMLElement>('.wave-head');
    const at = async (positionMs: number, playing: boolean) => {
      await act(async () => bridge.emit('PlayerPosition', { sourceId: 'src', segmentId: 's0', positionMs, playing, rate: 1 }));
    };
    await at(500, true);
    expect(head()?.style.left).toBe('25%');
    await at(1500, true);
    expect(head()?.style.left).toBe('75%');
    await at(2000, false);
    expect(head()).toBeNull();
  });

  test('three clean finishes enter the zone: fanfare, the chip and the marked stage; a shown answer resets', async () => {
    const { cues } = mount();
    await settled();
    for (let i = 0; i < 3; i++) {
      await type(texts[0]);
      await press('Enter');
      await vi.waitFor(() => expect(cues.filter((c) => c === 'stamp' || c === 'fanfare')).toHaveLength(i + 1), cueWait);
      if (i < 2) await act(async () => fireEvent.click(screen.getByText('probe again')));
      await settled();
    }
    expect(cues.filter((c) => c === 'stamp' || c === 'fanfare')).toEqual(['stamp', 'stamp', 'fanfare']);
    expect(screen.getByText('IN THE ZONE')).toBeTruthy();
    expect(document.querySelector('.ws-stage')?.classList.contains('is-zone')).toBe(true);
    expect(document.querySelector('.combo')?.classList.contains('is-zone')).toBe(true);
    await act(async () => fireEvent.click(screen.getByText('probe again')));
    await settled();
    await press('H', { ctrlKey: true, shiftKey: true });
    expect(screen.queryByText('IN THE ZONE')).toBeNull();
    expect(document.querySelector('.combo-best')?.textContent).toBe('best today ×3');
  });
});

describe('in a mistake drill', () => {
  afterEach(() => drills.clear());

  test('a checked answer counts as practised; an answer only shown does not', async () => {
    drills.start(['s0'], 'Mistakes');
    mount();
    await settled();
    await press('H', { ctrlKey: true, shiftKey: true });
    await settled();
    expect(drills.doneCount()).toBe(0);
    await act(async () => fireEvent.click(screen.getByText('probe again')));
    await settled();
    await type(texts[0]);
    await press('Enter');
    expect(drills.doneCount()).toBe(1);
  });
});

describe('automatic replays', () => {
  test('after the sentence ends it plays again after the gap, without counting a replay', async () => {
    const { bridge } = mount({ prefs: { autoReplay: 1, replayGapMs: 500 } });
    bridge.reply('Player.State', { result: { sourceId: 'src', segmentId: 's0', positionMs: 2000, playing: false } });
    await settled();
    vi.useFakeTimers();
    const ended = async () => {
      await act(async () => bridge.emit('PlayerSegmentEnded', { segmentId: 's0', loopCount: 0 }));
      await act(async () => {});
    };
    await ended();
    await act(async () => vi.advanceTimersByTime(499));
    expect(bridge.callsOf('Player.PlaySegment')).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(1));
    expect(bridge.callsOf('Player.PlaySegment')).toHaveLength(2);
    await ended();
    await act(async () => vi.advanceTimersByTime(2_000));
    expect(bridge.callsOf('Player.PlaySegment')).toHaveLength(2);
    vi.useRealTimers();
    await type('the quick brown fox');
    await press('Enter');
    expect(bridge.callsOf('Practice.Submit')[0][1]).toMatchObject({ replays: 0 });
  });
});
