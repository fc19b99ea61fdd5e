#!/usr/bin/env python3
"""Draws the program's icon, icon.png (512 by 512, RGBA), with the standard library alone.

A rounded square with a diagonal gradient, a bright "Q" ring with its tail, and a small
isometric block inside the ring. Edges are smoothed from signed distances, so the drawing
comes out sharp at any size: given a size and a file, it is drawn at that size instead (the
build makes the icon theme's smaller icons so).

Run from this folder: python3 make_icon.py [SIZE FILE]
"""

import math
import struct
import sys
import zlib

# The drawing's own units; a pixel of a smaller icon covers several of them.
SIZE = 512
units_per_pixel = 1.0


def clamp(value, low=0.0, high=1.0):
    return max(low, min(high, value))


def coverage(distance):
    """Share of a pixel inside a shape whose signed distance (negative inside) is given."""
    return clamp(0.5 - distance / units_per_pixel)


def rounded_square(x, y, margin, radius):
    half = SIZE / 2 - margin
    qx = abs(x - SIZE / 2) - (half - radius)
    qy = abs(y - SIZE / 2) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def ring(x, y, cx, cy, radius, width):
    return abs(math.hypot(x - cx, y - cy) - radius) - width / 2


def capsule(x, y, ax, ay, bx, by, width):
    px, py, dx, dy = x - ax, y - ay, bx - ax, by - ay
    t = clamp((px * dx + py * dy) / (dx * dx + dy * dy))
    return math.hypot(px - t * dx, py - t * dy) - width / 2


def convex(x, y, points):
    """Signed distance to a convex polygon given clockwise in screen coordinates."""
    distance = -math.inf
    for (ax, ay), (bx, by) in zip(points, points[1:] + points[:1]):
        ex, ey = bx - ax, by - ay
        length = math.hypot(ex, ey)
        distance = max(distance, ((x - ax) * ey - (y - ay) * ex) / length)
    return distance


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(len(a)))


def over(base, color, alpha):
    """Paints an opaque colour with the given alpha over a premultiplied RGBA pixel."""
    r, g, b, a = base
    return (r + (color[0] - r) * alpha, g + (color[1] - g) * alpha,
            b + (color[2] - b) * alpha, a + (1.0 - a) * alpha)


TOP_LEFT = (58, 44, 140)
BOTTOM_RIGHT = (22, 160, 140)
INK = (247, 244, 234)
SHADOW = (16, 20, 48)
CUBE_TOP = (255, 209, 102)
CUBE_LEFT = (239, 131, 84)
CUBE_RIGHT = (200, 85, 61)

CX, CY, RADIUS, WIDTH = 250, 238, 132, 46
TAIL = (314, 302, 396, 392)
CUBE = 62  # half the width of the block's top face
TOP_FACE = [(CX, CY - CUBE), (CX + CUBE, CY - CUBE / 2), (CX, CY), (CX - CUBE, CY - CUBE / 2)]
LEFT_FACE = [(CX - CUBE, CY - CUBE / 2), (CX, CY), (CX, CY + CUBE), (CX - CUBE, CY + CUBE / 2)]
RIGHT_FACE = [(CX, CY), (CX + CUBE, CY - CUBE / 2), (CX + CUBE, CY + CUBE / 2), (CX, CY + CUBE)]


def letter(x, y):
    return min(ring(x, y, CX, CY, RADIUS, WIDTH), capsule(x, y, *TAIL, WIDTH))


def pixel(x, y):
    background = coverage(rounded_square(x, y, 20, 104))
    if background == 0.0:
        return (0, 0, 0, 0)
    t = clamp((x + y) / (2 * SIZE))
    shade = mix(TOP_LEFT, BOTTOM_RIGHT, t)
    # A soft light from the top left.
    glow = clamp(1.0 - math.hypot(x - 150, y - 120) / 420) * 0.18
    shade = mix(shade, (255, 255, 255), glow)
    color = (shade[0], shade[1], shade[2], 1.0)
    color = over(color, SHADOW, 0.28 * coverage(letter(x - 8, y - 10) - 4))
    color = over(color, INK, coverage(letter(x, y)))
    for face, tint in ((TOP_FACE, CUBE_TOP), (LEFT_FACE, CUBE_LEFT), (RIGHT_FACE, CUBE_RIGHT)):
        color = over(color, tint, coverage(convex(x, y, face)))
    r, g, b, a = color
    a *= background
    return (round(r), round(g), round(b), round(a * 255))


def png(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\0" + bytes(v for p in row for v in p) for row in rows)
    header = struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    global units_per_pixel
    size, name = (int(sys.argv[1]), sys.argv[2]) if len(sys.argv) == 3 else (SIZE, "icon.png")
    units_per_pixel = SIZE / size
    rows = [[pixel((x + 0.5) * units_per_pixel, (y + 0.5) * units_per_pixel) for x in range(size)]
            for y in range(size)]
    with open(name, "wb") as out:
        out.write(png(rows))


if __name__ == "__main__":
    main()
