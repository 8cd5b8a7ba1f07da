import { describe, expect, test } from 'vitest';
import { memoryStorage } from '../test/fakeBridge';
import { captionWords, createCaptionsStore, readPicture, wordState, writePicture } from './captions';

describe('caption words', () => {
  test('without timings the time is spread by characters', () => {
    // n = (1+1) + (5+1) + (2+1) = 11 over 1100 ms.
    const words = captionWords({ id: 's', startMs: 1000, endMs: 2100, text: 'a  whole\tdé' });
    expect(words).toEqual([
      { text: 'a', startMs: 1000, endMs: 1200 },
      { text: 'whole', startMs: 1200, endMs: 1800 },
      { text: 'dé', startMs: 1800, endMs: 2100 },
    ]);
  });

  test('word timings are used as they are; an empty text has no words', () => {
    const words = captionWords({ id: 's', startMs: 0, endMs: 900, text: 'x', words: [{ text: 'Hi', startMs: 10, endMs: 300 }] });
    expect(words).toEqual([{ text: 'Hi', startMs: 10, endMs: 300 }]);
    expect(captionWords({ id: 's', startMs: 0, endMs: 900, text: '  ' })).toEqual([]);
  });

  test.each([
    [999, 'is-ahead'],
    [1000, 'is-current'],
    [1199, 'is-current'],
    [1200, 'is-read'],
  ])('at %s the first word is %s', (at, state) => {
    expect(wordState({ text: 'a', startMs: 1000, endMs: 1200 }, at)).toBe(state);
  });
});

describe('page storage of the stage', () => {
  test('captions are on unless "off"; turning them on removes the key', () => {
    const storage = memoryStorage({ 'dovira.watch.captions.v1': 'yes' });
    const c = createCaptionsStore(storage);
    expect(c.store.get()).toBe(true);
    c.toggle();
    expect(storage.map.get('dovira.watch.captions.v1')).toBe('off');
    c.toggle();
    expect(storage.map.has('dovira.watch.captions.v1')).toBe(false);
  });

  test('the cover choice is per source and a source without video always shows the cover', () => {
    const storage = memoryStorage();
    writePicture(storage, 'a', true, 'cover');
    writePicture(storage, 'b', false, 'video');
    expect(readPicture(storage, 'a', true)).toBe('cover');
    expect(readPicture(storage, 'c', true)).toBe('video');
    expect(readPicture(storage, 'c', false)).toBe('cover');
    expect(storage.map.has('dovira.stage.v1:b')).toBe(false);
  });
});
