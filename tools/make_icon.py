#!/usr/bin/env python3
"""Draws the windowed program's icon (three white nodes joined as one network on the
window's dark blue) and writes it as a square RGBA PNG. The icons in
app/src/gui/resources/ are this script's output; run it again after changing the drawing:

    python3 tools/make_icon.py 48 app/src/gui/resources/pelto-gui-48.png
    python3 tools/make_icon.py 256 app/src/gui/resources/pelto-gui-256.png
"""

import math
import struct
import sys
import zlib

BACKGROUND = (0x1f, 0x3b, 0x5a)   # the login window's background
LINK = (119, 166, 204)            # the register button's colour
NODE = (255, 255, 255)
# In units of the icon's side: the rounded square, the nodes and the links between them.
MARGIN = 0.06
CORNER = 0.2
NODES = [(0.5, 0.28), (0.27, 0.68), (0.73, 0.68)]
NODE_RADIUS = 0.1
LINK_WIDTH = 0.05
SAMPLES = 4                       # per axis and pixel, for smooth edges


def inside_rounded_square(x, y):
    lo, hi = MARGIN + CORNER, 1 - MARGIN - CORNER
    dx = max(lo - x, 0, x - hi)
    dy = max(lo - y, 0, y - hi)
    return dx * dx + dy * dy <= CORNER * CORNER


def near_segment(x, y, a, b, half_width):
    (ax, ay), (bx, by) = a, b
    vx, vy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy)))
    return math.hypot(x - ax - t * vx, y - ay - t * vy) <= half_width


def colour_at(x, y):
    """The colour of one point of the unit square, None outside the icon."""
    if any(math.hypot(x - nx, y - ny) <= NODE_RADIUS for nx, ny in NODES):
        return NODE
    for i in range(len(NODES)):
        if near_segment(x, y, NODES[i], NODES[(i + 1) % len(NODES)], LINK_WIDTH / 2):
            return LINK
    return BACKGROUND if inside_rounded_square(x, y) else None


def pixels(size):
    """Rows of RGBA bytes: each pixel the mean of SAMPLES x SAMPLES points, with the points
    outside the icon transparent."""
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = covered = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour_at((px + (sx + 0.5) / SAMPLES) / size,
                                  (py + (sy + 0.5) / SAMPLES) / size)
                    if c is not None:
                        r, g, b, covered = r + c[0], g + c[1], b + c[2], covered + 1
            if covered:
                row += bytes((r // covered, g // covered, b // covered,
                              255 * covered // (SAMPLES * SAMPLES)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(size):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    raw = b"".join(b"\x00" + row for row in pixels(size))   # filter type 0 on every row
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


USAGE = """usage: tools/make_icon.py SIZE OUT.png
Writes the windowed program's icon, SIZE pixels square (16 to 1024), to OUT.png.
"""


def main(argv):
    if argv in (["--help"], ["-h"]):
        sys.stdout.write(USAGE)
        return 0
    if (len(argv) != 2 or not argv[0].isdigit() or not 16 <= int(argv[0]) <= 1024
            or argv[1].startswith("-")):
        sys.stderr.write(USAGE)
        return 2
    with open(argv[1], "wb") as f:
        f.write(png(int(argv[0])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
