import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { page } from './testing';
import {
  acceptableHtml, classifyLookup, htmlHead, newRequestId, reflowPlainText, sentenceMark, type DictEntry, type DictGroup, type MeaningBase,
} from './meanings';

vi.mock('../page', () => import('./testing').then((m) => m.fakePage()));

const { MeaningsView, MeaningsSection, WordMeaningBlock } = await import('./Meanings');
const { forgetAISetup } = await import('../page');
const bridge = page.bridge;
const flush = () => act(async () => {});

const plain = (id: string, content: string, over: Partial<DictEntry> = {}): DictEntry => ({
  entryId: id, headword: 'sea', relatedHeadwords: [], document: { documentType: 'plain-text', content }, html: null, ...over,
});
const html = (content: string, version = 2) => ({ documentType: 'sandboxed-html', sanitizationVersion: version, content });

beforeEach(() => {
  bridge.calls = [];
  bridge.pending = [];
  forgetAISetup();
});

afterEach(cleanup);

describe('dictionary meanings', () => {
  test('classifyLookup', () => {
    const empty: DictGroup = { installId: 'd1', title: 'A', entries: [] };
    const failed: DictGroup = { installId: 'd2', title: 'B', entries: [], error: { code: 'dict.io' } };
    const full: DictGroup = { installId: 'd3', title: 'C', entries: [plain('e', 'x')] };
    const cases: [DictGroup[] | undefined, number, string][] = [
      [[], 0, 'none'],
      [undefined, 0, 'none'],
      [[], 2, 'noEntry'],
      [[empty], 1, 'noEntry'],
      [[empty, failed], 1, 'groups'],
      [[empty, full], 1, 'groups'],
    ];
    for (const [groups, enabled, kind] of cases) expect(classifyLookup({ groups }, enabled).kind, JSON.stringify([groups, enabled])).toBe(kind);
    const both = classifyLookup({ groups: [empty, full] }, 1);
    expect(both.kind === 'groups' && both.groups.map((g) => g.installId)).toEqual(['d1', 'd3']);
  });

  test('only version-2 sandboxed HTML with the exact head is accepted', () => {
    const body = '<body><p>sea</p></body></html>';
    const cases: [unknown, boolean][] = [
      [html(htmlHead + body), true],
      [html(htmlHead.replace("img-src data:", "img-src data: ") + body), false],
      [html(htmlHead.slice(0, -1) + body), false],
      [html(htmlHead.replace('<!doctype', '<!DOCTYPE') + body), false],
      [html(htmlHead + body, 1), false],
      [{ ...html(htmlHead + body), documentType: 'html' }, false],
      [null, false],
    ];
    for (const [h, ok] of cases) expect(acceptableHtml(plain('e', 'x', { html: h as DictEntry['html'] })), JSON.stringify(h)).toBe(ok);
  });

  test('groups: the toggle only for a group with acceptable HTML, each group its own choice, outside text as text', () => {
    const markup = '<b onclick="x()">bold</b>';
    const groups: DictGroup[] = [
      { installId: 'd1', title: 'Wordbook', entries: [plain('a', markup, { html: html(htmlHead + '<p>sea</p>'), attribution: 'CC BY' })] },
      { installId: 'd2', title: 'Other', entries: [plain('b', 'a body of water', { html: html(htmlHead + '<p>x</p>', 1) })], truncated: true },
      { installId: 'd3', title: 'Broken', entries: [], error: { code: 'dict.io' } },
    ];
    render(<MeaningsView meanings={{ kind: 'groups', groups }} query="sea" />);
    const [first, second, third] = screen.getAllByRole('region');
    expect(within(second).queryByRole('group')).toBeNull();
    expect(second.textContent).toContain('a body of water');
    expect(second.textContent).toContain('More entries not shown');
    expect(third.querySelector('.dict-error')!.textContent).toBe('Dictionary data could not be read or saved.');

    const frame = first.querySelector('iframe')!;
    expect(frame.getAttribute('sandbox')).toBe('');
    expect(frame.getAttribute('referrerpolicy')).toBe('no-referrer');
    expect(frame.getAttribute('srcdoc')).toBe(htmlHead + '<p>sea</p>');
    expect(frame.title).toBe('Dictionary entry — Wordbook');
    expect(first.textContent).toContain('Showing a cleaned copy');
    expect(first.textContent).toContain('CC BY');

    fireEvent.click(within(first).getByRole('button', { name: 'Plain text' }));
    expect(first.querySelector('iframe')).toBeNull();
    expect(first.textContent).not.toContain('Showing a cleaned copy');
    // The markup in a plain document stays literal text.
    expect(first.querySelector('.dict-text')!.textContent).toBe(markup);
    expect(first.querySelector('b')).toBeNull();
    expect(within(first).getByRole('button', { name: 'Plain text' }).getAttribute('aria-pressed')).toBe('true');
  });

  // Entries hard-wrapped by their makers, as they come from StarDict text, CSV fields and the
  // sanitiser's rendering of HTML source.
  test.each([
    ['a wrapped paragraph becomes one line; the paragraph break stays',
      'The fleshy pome or fruit of a rosaceous tree cultivated in numberless\nvarieties in the temperate zones, eaten raw or cooked.\n\nAn apple tree.',
      'The fleshy pome or fruit of a rosaceous tree cultivated in numberless varieties in the temperate zones, eaten raw or cooked.\n\nAn apple tree.'],
    ['numbered senses keep their own lines; their indented continuations join',
      'n 1: fruit with red or yellow or green skin and sweet to tart\n     crisp whitish flesh\n  2: native Eurasian tree widely cultivated in many varieties for\n     its firm rounded edible fruits',
      'n 1: fruit with red or yellow or green skin and sweet to tart crisp whitish flesh\n  2: native Eurasian tree widely cultivated in many varieties for its firm rounded edible fruits'],
    ['labelled lines of a CSV record stay apart, long or short',
      'n. the round fruit of a tree of the rose family, which typically has thin red or green skin\nn. the tree which bears apples\nvt. to pick apples',
      'n. the round fruit of a tree of the rose family, which typically has thin red or green skin\nn. the tree which bears apples\nvt. to pick apples'],
    ['short lines stay as they are', 'n. 苹果, 家伙\nvt. 摘苹果', 'n. 苹果, 家伙\nvt. 摘苹果'],
    ['bullets and lettered senses stay apart; blank runs and CR LF fold',
      '• a fruit that grows on a tree and is round with a firm white flesh and\r\n• the tree itself, which is often grown in orchards for its fruit crop\r\n\r\n\r\n(a) one\n(b) two',
      '• a fruit that grows on a tree and is round with a firm white flesh and\n• the tree itself, which is often grown in orchards for its fruit crop\n\n(a) one\n(b) two'],
    ['a hyphen at a wrap joins; CJK joins without a space',
      'a widely grown and well-known fruit of the temperate world, the well-\nknown apple\n苹果是一种落叶乔木的果实，在世界各地的温带地区都有广泛的种植和栽培，果肉清脆香甜多汁，营养非常丰富\n可以生吃',
      'a widely grown and well-known fruit of the temperate world, the well-known apple\n苹果是一种落叶乔木的果实，在世界各地的温带地区都有广泛的种植和栽培，果肉清脆香甜多汁，营养非常丰富可以生吃'],
    ['empty', '', ''],
  ])('reflowing plain text: %s', (_name, text, want) => expect(reflowPlainText(text)).toBe(want));

  test('plain entries show reflowed', () => {
    const groups: DictGroup[] = [{ installId: 'd1', title: 'Book', entries: [plain('a', 'The fleshy pome or fruit of a rosaceous tree cultivated in numberless\nvarieties in the temperate zones.')] }];
    render(<MeaningsView meanings={{ kind: 'groups', groups }} query="apple" />);
    expect(document.querySelector('.dict-text')!.textContent).toBe('The fleshy pome or fruit of a rosaceous tree cultivated in numberless varieties in the temperate zones.');
  });

  test('no dictionary enabled points to the settings; enabled but empty says no entry', async () => {
    bridge.reply('Dictionary.Lookup', () => ({ groups: [] }));
    bridge.reply('Dictionary.List', () => []);
    const { rerender } = render(<MeaningsSection item={{ id: 'w1', surface: 'sea', language: 'en' }} />);
    await flush();
    expect(screen.getByRole('link', { name: 'Settings › Dictionaries' }).getAttribute('href')).toBe('#/settings?section=dictionaries');
    expect(bridge.callsOf('Dictionary.Lookup')).toEqual([[{ query: 'sea', sourceLang: 'en' }]]);
    bridge.reply('Dictionary.List', () => [{ id: 'd1', enabled: true }]);
    rerender(<MeaningsSection item={{ id: 'w2', surface: 'tide', language: 'en' }} />);
    await flush();
    expect(screen.getByText('No entry in your dictionaries')).toBeTruthy();

    bridge.fail('Dictionary.List', 'dict.io: broken');
    rerender(<MeaningsSection item={{ id: 'w3', surface: 'wave', language: 'en' }} />);
    await flush();
    expect(screen.getByRole('alert').textContent).toBe("Couldn't load the meanings.");
    bridge.reply('Dictionary.List', () => [{ id: 'd1', enabled: true }]);
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await flush();
    expect(screen.getByText('No entry in your dictionaries')).toBeTruthy();
  });
});

describe('sentence mark', () => {
  test.each([
    ['letter case differs', 'We sat by the Sea.', 4, 5, 'sea', 'Sea'],
    ['a phrase', 'Put it off until later.', 1, 3, 'it off', 'it off'],
    ['curly against straight apostrophe', 'I don\u2019t know.', 1, 2, "don't", null],
    ['range out of bounds', 'We sat.', 1, 3, 'sat', null],
    ['an emoji: the unique whole word', 'The sea 🌊 is calm, seas are not.', 0, 1, 'sea', 'sea'],
    ['an emoji: two whole words', 'The sea 🌊 meets the sea.', 0, 1, 'sea', null],
    ['an emoji: no match inside a word', 'Seasons 🌊 change.', 0, 1, 'sea', null],
  ])('%s', (_name, sentence, start, end, surface, marked) => {
    const mark = sentenceMark(sentence, start, end, surface);
    expect(mark?.text ?? null).toBe(marked);
    if (mark) expect(mark.before + mark.text + mark.after).toBe(sentence);
  });
});

describe('word-meaning block', () => {
  const base: MeaningBase = {
    vocabId: 'w1', occurrenceId: 'o1', segmentId: 's1', checkedAttemptId: '', segmentTextHash: 'a'.repeat(64),
    segmentTextHashVersion: 1, tokenizationVersion: 1, tokenStart: 4, tokenEnd: 5,
  };

  test('request ids are "r" and 32 hex digits of 16 random bytes', () => {
    expect(newRequestId((b) => b.fill(0xab))).toBe('r' + 'ab'.repeat(16));
    expect(newRequestId()).toMatch(/^r[0-9a-f]{32}$/);
  });

  test('a reply for another range returns to ready; a matching one shows with its provider and cache mark', async () => {
    bridge.reply('AI.Status', () => ({ configured: true, provider: 'anthropic' }));
    bridge.reply('Settings.Get', () => ({ translation: { targetLang: 'de' } }));
    bridge.reply('Vocabulary.Explain', (req: unknown) => ({ ...(req as object), tokenEnd: 6, content: { meaning: 'M', usage: 'U' } }));
    render(<WordMeaningBlock base={base} place="result" />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Explain in this sentence' }));
    await flush();
    expect((bridge.callsOf('Vocabulary.Explain')[0][0] as { targetLang: string }).targetLang).toBe('de');
    expect(screen.getByRole('button', { name: 'Explain in this sentence' })).toBeTruthy();
    expect(screen.queryByText('M')).toBeNull();

    bridge.reply('Vocabulary.Explain', (req: unknown) => ({ ...(req as object), cacheHit: true, content: { meaning: '<i>M</i>', usage: 'U' } }));
    const button = screen.getByRole('button', { name: 'Explain in this sentence' });
    button.focus();
    fireEvent.click(button);
    await flush();
    const answer = document.querySelector('.wm-answer')!;
    expect(answer.getAttribute('lang')).toBe('de');
    expect(answer.textContent).toContain('<i>M</i>');
    expect(answer.textContent).toContain('AI-generated · may be wrong · Anthropic · cached');
    // The removed button handed the focus to the block.
    expect(document.activeElement).toBe(document.querySelector('.wm-block'));
  });

  test('outside the words screen an unchecked sentence shows the code text; a failed set-up offers a retry', async () => {
    bridge.fail('AI.Status', 'internal: down');
    bridge.reply('Settings.Get', () => ({}));
    render(<WordMeaningBlock base={base} place="result" autoStart />);
    await flush();
    expect(screen.getByRole('alert').textContent).toBe("Couldn't check the AI setup.");
    bridge.reply('AI.Status', () => ({ configured: true, provider: 'codex-cli' }));
    bridge.fail('Vocabulary.Explain', 'word_meaning.not_checked: no');
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await flush();
    // Automatic start once the set-up is known.
    expect(bridge.callsOf('Vocabulary.Explain')).toHaveLength(1);
    expect(screen.getByRole('alert').textContent).toBe('Check this sentence before requesting its word meaning.');
  });
});
