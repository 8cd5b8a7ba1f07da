import { afterEach, describe, expect, test } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/react';
import { Cassette, SourceImage } from './pictures';

afterEach(cleanup);

describe('source pictures', () => {
  test('a broken thumbnail falls back once and never asks for the image again', () => {
    const { container, rerender } = render(
      <SourceImage src="http://media.test/thumb/1" className="thumb" fallback={<span className="thumb-dots" />} lazy />,
    );
    const img = container.querySelector('img')!;
    expect(img.getAttribute('loading')).toBe('lazy');
    fireEvent.error(img);
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('.thumb-dots')).not.toBeNull();
    rerender(<SourceImage src="http://media.test/thumb/1" className="thumb" fallback={<span className="thumb-dots" />} />);
    expect(container.querySelector('img')).toBeNull();
  });

  test('a new address after a failed one is asked for', () => {
    const fallback = <span className="thumb-dots" />;
    const { container, rerender } = render(<SourceImage src="http://media.test/thumb/1" className="thumb" fallback={fallback} />);
    fireEvent.error(container.querySelector('img')!);
    rerender(<SourceImage src="http://media.test/thumb/2" className="thumb" fallback={fallback} />);
    expect(container.querySelector('img')!.getAttribute('src')).toBe('http://media.test/thumb/2');
    expect(container.querySelector('.thumb-dots')).toBeNull();
    // The failed address, given again, is still not asked for.
    rerender(<SourceImage src="http://media.test/thumb/1" className="thumb" fallback={fallback} />);
    expect(container.querySelector('img')).toBeNull();
  });

  test('the cassette winds its tape by the progress and names itself only when labelled', () => {
    const { container } = render(
      <>
        <Cassette progress={0.25} label="A talk" ariaLabel="A talk, a quarter heard" labelColor="tape-2" />
        <Cassette progress={7} label="B" />
      </>,
    );
    const [a, b] = [...container.querySelectorAll('svg.cassette')];
    expect(a.getAttribute('role')).toBe('img');
    expect(a.getAttribute('class')).toContain('is-shelf');
    const tapes = [...a.querySelectorAll('.cs-tape')].map((c) => Number(c.getAttribute('r')));
    expect(tapes).toEqual([14 + 24 * 0.75, 14 + 24 * 0.25]);
    expect(b.getAttribute('aria-hidden')).toBe('true');
    // Clamped to 1; each drawing has its own clip path.
    expect([...b.querySelectorAll('.cs-tape')].map((c) => Number(c.getAttribute('r')))).toEqual([14, 38]);
    expect(a.querySelector('clipPath')!.id).not.toBe(b.querySelector('clipPath')!.id);
  });
});
