#!/usr/bin/env python3
"""Draws the logging-in animation of the windowed program (a ring of twelve dots whose
bright spot goes round) and writes it as an animated GIF89a. The GIF in
app/src/gui/resources/ is this script's output; run it again after changing the drawing:

    python3 tools/make_loading_gif.py app/src/gui/resources/logining_loading.gif
"""

import math
import struct
import sys

SIZE = 64           # pixels, square
DOTS = 12           # dots on the ring, also the number of frames
RING = 22.0         # radius of the ring's centre line
DOT = 4.6           # radius of one dot
DELAY = 8           # hundredths of a second per frame
# Index 0 is transparent; 1..8 go from the dim tail to the bright head (white on the
# overlay's dark blue).
PALETTE = [(0, 0, 0)] + [(int(70 + 185 * k / 7), int(100 + 155 * k / 7), int(140 + 115 * k / 7))
                         for k in range(8)]


def frame(step):
    """One frame as rows of palette indices: dot i gets brighter the closer it is behind
    the head at position step."""
    px = [[0] * SIZE for _ in range(SIZE)]
    c = (SIZE - 1) / 2.0
    for i in range(DOTS):
        behind = (step - i) % DOTS
        shade = max(1, 8 - behind)
        a = 2 * math.pi * i / DOTS - math.pi / 2
        cx, cy = c + RING * math.cos(a), c + RING * math.sin(a)
        for y in range(int(cy - DOT) - 1, int(cy + DOT) + 2):
            for x in range(int(cx - DOT) - 1, int(cx + DOT) + 2):
                if (x - cx) ** 2 + (y - cy) ** 2 <= DOT * DOT:
                    px[y][x] = shade
    return px


def lzw(indices, min_size):
    """GIF's variable-width LZW, packed least significant bit first."""
    clear, end = 1 << min_size, (1 << min_size) + 1
    out, acc, nbits = bytearray(), 0, 0

    def put(code, width):
        nonlocal acc, nbits
        acc |= code << nbits
        nbits += width
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8

    table = {(i,): i for i in range(clear)}
    width, nxt = min_size + 1, end + 1
    put(clear, width)
    cur = ()
    for v in indices:
        cand = cur + (v,)
        if cand in table:
            cur = cand
            continue
        put(table[cur], width)
        if nxt < 4096:
            table[cand] = nxt
            nxt += 1
            if nxt > (1 << width) and width < 12:
                width += 1
        else:
            put(clear, width)
            table = {(i,): i for i in range(clear)}
            width, nxt = min_size + 1, end + 1
        cur = (v,)
    if cur:
        put(table[cur], width)
    put(end, width)
    if nbits:
        out.append(acc & 0xFF)
    return bytes(out)


def gif():
    depth = 4                                       # 16 colour table entries
    colours = PALETTE + [(0, 0, 0)] * ((1 << depth) - len(PALETTE))
    data = bytearray(b"GIF89a")
    data += struct.pack("<HHBBB", SIZE, SIZE, 0x80 | (depth - 1) << 4 | (depth - 1), 0, 0)
    for r, g, b in colours:
        data += bytes((r, g, b))
    data += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"     # loop for ever
    for step in range(DOTS):
        # Graphic control: dispose to background, transparent index 0.
        data += b"\x21\xf9\x04" + struct.pack("<BHBB", 0x09, DELAY, 0, 0)
        data += b"\x2c" + struct.pack("<HHHHB", 0, 0, SIZE, SIZE, 0)
        pixels = [v for row in frame(step) for v in row]
        packed = lzw(pixels, depth)
        data.append(depth)
        for i in range(0, len(packed), 255):
            chunk = packed[i:i + 255]
            data.append(len(chunk))
            data += chunk
        data.append(0)
    data += b"\x3b"
    return bytes(data)


USAGE = """usage: tools/make_loading_gif.py OUT.gif
Writes the logging-in animation of the windowed program to OUT.gif.
"""


def main(argv):
    if argv in (["--help"], ["-h"]):
        sys.stdout.write(USAGE)
        return 0
    if len(argv) != 1 or argv[0].startswith("-"):
        sys.stderr.write(USAGE)
        return 2
    with open(argv[0], "wb") as f:
        f.write(gif())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
