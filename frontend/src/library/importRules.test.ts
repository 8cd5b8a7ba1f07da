import { describe, expect, test } from 'vitest';
import {
  baseName, classifyPaths, heightChoices, importOptions, noFiles, speechReadiness, validAddress, type ASRModel, type ToolStatus,
} from './importRules';

describe('link check', () => {
  const host = 'https://example.com/';
  test.each([
    ['https://www.youtube.com/watch?v=abc', true],
    ['  http://example.com/a  ', true],
    ['http://example.com/a b', false],
    ['mailto:someone@example.com', false],
    ['https://user@example.com/', false],
    ['https://:secret@example.com/', false],
    ['ftp://example.com/', false],
    ['http:example.com', false],
    ['example.com/watch', false],
    ['https://', false],
    ['', false],
    [host + 'a'.repeat(8192 - host.length), true],
    [host + 'a'.repeat(8193 - host.length), false],
  ])('%j → %s', (text, ok) => {
    expect(validAddress(text)).toBe(ok);
  });
});

describe('sorting picked and dropped files', () => {
  test('a second audio is ignored and a later subtitle drop fills the empty place', () => {
    const first = classifyPaths(noFiles, ['/m/talk.MP3']);
    expect(first).toEqual({ audio: '/m/talk.MP3', subtitle: '', ignored: false });
    const second = classifyPaths(first, ['/m/other.wav']);
    expect(second).toEqual({ audio: '/m/talk.MP3', subtitle: '', ignored: true });
    expect(classifyPaths(second, ['/m/talk.srt'])).toEqual({ audio: '/m/talk.MP3', subtitle: '/m/talk.srt', ignored: true });
  });

  test.each([
    [['/m/.srt', '/m/.mp3'], { audio: '', subtitle: '', ignored: true }],
    [['C:\\Users\\me\\clip.vtt', 'C:\\Users\\me\\clip.opus'], { audio: 'C:\\Users\\me\\clip.opus', subtitle: 'C:\\Users\\me\\clip.vtt', ignored: false }],
    [['/m/notes.txt', '/m/a.srt', '/m/b.vtt'], { audio: '', subtitle: '/m/a.srt', ignored: true }],
    [['/m/folder/', '/m/x.tar.webm'], { audio: '/m/x.tar.webm', subtitle: '', ignored: true }],
  ])('%j', (paths, want) => {
    expect(classifyPaths(noFiles, paths)).toEqual(want);
  });

  test('base names split at either separator and skip empty parts', () => {
    expect(baseName('C:\\a/b\\c.srt')).toBe('c.srt');
    expect(baseName('/m/dir/')).toBe('dir');
  });
});

describe('speech readiness', () => {
  const whisper = (found: boolean, ok: boolean): ToolStatus[] => [{ name: 'ffmpeg', found: true, ok: true }, { name: 'whisper', found, ok }];
  const models = (state: string, selected = true): ASRModel[] => [{ id: 'base.en', state, selected }, { id: 'small.en', state: 'missing' }];
  test.each([
    ['nothing loaded yet', undefined, models('present'), {}, 'unknown'],
    ['settings not loaded', whisper(true, true), models('present'), undefined, 'unknown'],
    ['no whisper', whisper(false, false), models('present'), {}, 'toolMissing'],
    ['whisper too old', whisper(true, false), models('present'), {}, 'toolProblem'],
    ['selected model present', whisper(true, true), models('present'), {}, 'ready'],
    ['verified', whisper(true, true), models('verified'), { asrModel: 'base.en' }, 'ready'],
    ['corrupt', whisper(true, true), models('corrupt'), {}, 'modelCorrupt'],
    ['downloading reads as missing', whisper(true, true), models('missing'), {}, 'modelMissing'],
    ['settings name a model the list lacks', whisper(true, true), models('present'), { asrModel: 'tiny' }, 'modelMissing'],
    ['settings win over the marked model', whisper(true, true), models('present'), { asrModel: 'small.en' }, 'modelMissing'],
    ['no model chosen anywhere', whisper(true, true), models('present', false), {}, 'modelMissing'],
  ] as const)('%s', (_name, tools, list, settings, want) => {
    expect(speechReadiness(tools, list, settings)).toBe(want);
  });
});

test('options and heights: the user, then the settings, then the defaults', () => {
  expect(importOptions({}, undefined)).toEqual({ downloadVideo: true, maxHeight: 720 });
  expect(importOptions({}, { downloadVideo: false, maxHeight: 1440 })).toEqual({ downloadVideo: false, maxHeight: 1440 });
  expect(importOptions({ downloadVideo: true, maxHeight: 360 }, { downloadVideo: false, maxHeight: 1440 })).toEqual({ downloadVideo: true, maxHeight: 360 });
  expect(heightChoices(1440)).toEqual([360, 480, 720, 1080, 1440]);
  expect(heightChoices(240)).toEqual([240, 360, 480, 720, 1080]);
  expect(heightChoices(720)).toEqual([360, 480, 720, 1080]);
});
