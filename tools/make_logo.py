#!/usr/bin/env python3
"""Draws the application logo (a rounded tile with a waveform) as PNG files at 64 and 128 px."""
import struct, sys, zlib

def png(size):
    bg, fg, sig = (0x2a, 0x4d, 0x9b), (0xf4, 0xee, 0xe2), (0xff, 0x48, 0xb0)
    bars = [0.30, 0.55, 0.85, 0.45, 0.70, 0.35]
    r = size * 0.22
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            cx, cy = x + 0.5, y + 0.5
            dx = max(r - cx, 0, cx - (size - r))
            dy = max(r - cy, 0, cy - (size - r))
            inside = dx * dx + dy * dy <= r * r
            if not inside:
                row += bytes(4)
                continue
            colour = bg
            n = len(bars)
            left = size * 0.2
            step = size * 0.6 / n
            i = int((cx - left) // step)
            if 0 <= i < n and (cx - left) - i * step < step * 0.6:
                h = bars[i] * size * 0.6
                if abs(cy - size / 2) <= h / 2:
                    colour = sig if i == 2 else fg
            row += bytes(colour) + b'\xff'
        rows.append(bytes(row))
    raw = b''.join(rows)
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))

out = sys.argv[1]
for s in (64, 128):
    with open(f'{out}/logo-{s}.png', 'wb') as f:
        f.write(png(s))
