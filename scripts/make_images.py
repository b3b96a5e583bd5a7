#!/usr/bin/env python3
"""Draws the program's images, frontend/public/icon.png (256x256) and frontend/public/logo.png
(256x171): a "C" ring with a rising chart line running out of its opening.

Plain Python (zlib and struct write the PNG); every pixel is sampled 4x4 times for smooth edges.
Run from anywhere: python3 scripts/make_images.py
"""

import math
import os
import struct
import zlib

SS = 4  # samples per pixel along each axis

TEAL = (0x4F, 0xC3, 0xA1)
AMBER = (0xE0, 0xA8, 0x4F)
INK_TOP = (0x1D, 0x28, 0x38)
INK_BOTTOM = (0x12, 0x18, 0x22)
EDGE = (0x33, 0x44, 0x5C)


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def polyline_dist(px, py, pts):
    return min(seg_dist(px, py, *pts[i], *pts[i + 1]) for i in range(len(pts) - 1))


def arc_dist(px, py, cx, cy, r, gap_deg):
    """Distance to a circle of radius r around (cx, cy) whose opening of gap_deg faces right
    (round ends)."""
    a = math.degrees(math.atan2(py - cy, px - cx))
    half = gap_deg / 2
    if abs(a) >= half:
        return abs(math.hypot(px - cx, py - cy) - r)
    ends = [(cx + r * math.cos(math.radians(s * half)), cy + r * math.sin(math.radians(s * half))) for s in (-1, 1)]
    return min(math.hypot(px - ex, py - ey) for ex, ey in ends)


def round_rect_inside(px, py, x0, y0, x1, y1, radius):
    qx = max(x0 + radius - px, 0, px - (x1 - radius))
    qy = max(y0 + radius - py, 0, py - (y1 - radius))
    return qx * qx + qy * qy <= radius * radius and x0 <= px <= x1 and y0 <= py <= y1


def over(dst, src, alpha):
    """Source colour `src` with coverage `alpha` over the straight-alpha pixel `dst`."""
    r, g, b, a = dst
    out_a = alpha + a * (1 - alpha)
    if out_a <= 0:
        return (0.0, 0.0, 0.0, 0.0)
    mix = lambda s, d: (s * alpha + d * a * (1 - alpha)) / out_a
    return (mix(src[0], r), mix(src[1], g), mix(src[2], b), out_a)


def render(width, height, layers):
    """Each layer is (inside(x, y) -> bool, colour(x, y) -> rgb); drawn in order."""
    rows = []
    n = SS * SS
    for y in range(height):
        row = bytearray([0])  # filter type: none
        for x in range(width):
            px = (0.0, 0.0, 0.0, 0.0)
            for inside, colour in layers:
                hits = 0
                for sy in range(SS):
                    for sx in range(SS):
                        if inside(x + (sx + 0.5) / SS, y + (sy + 0.5) / SS):
                            hits += 1
                if hits:
                    px = over(px, colour(x + 0.5, y + 0.5), hits / n)
            r, g, b, a = px
            row += bytes((round(r), round(g), round(b), round(a * 255)))
        rows.append(bytes(row))
    return b"".join(rows)


def png(width, height, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def lerp(c0, c1, t):
    return tuple(a + (b - a) * t for a, b in zip(c0, c1))


def mark_layers(cx, cy, r, ring, line_pts, line_w, dot_r, tick_pts):
    """The mark: the ring, the chart line with its end dot and small ticks on the line's corners."""
    end = line_pts[-1]
    return [
        (lambda x, y: arc_dist(x, y, cx, cy, r, 70) <= ring / 2, lambda x, y: TEAL),
        (lambda x, y: polyline_dist(x, y, line_pts) <= line_w / 2, lambda x, y: AMBER),
        (lambda x, y: math.hypot(x - end[0], y - end[1]) <= dot_r, lambda x, y: AMBER),
        (lambda x, y: any(math.hypot(x - tx, y - ty) <= line_w * 0.9 for tx, ty in tick_pts), lambda x, y: AMBER),
    ]


def icon():
    w = h = 256
    background = [
        (lambda x, y: round_rect_inside(x, y, 8, 8, 248, 248, 52), lambda x, y: EDGE),
        (lambda x, y: round_rect_inside(x, y, 12, 12, 244, 244, 48), lambda x, y: lerp(INK_TOP, INK_BOTTOM, y / h)),
    ]
    line = [(58, 176), (98, 146), (128, 160), (170, 110), (214, 78)]
    return w, h, render(w, h, background + mark_layers(126, 128, 78, 24, line, 12, 14, line[1:4]))


def logo():
    w, h = 256, 171
    line = [(34, 126), (70, 100), (98, 112), (138, 70), (178, 86), (226, 38)]
    return w, h, render(w, h, mark_layers(96, 86, 64, 20, line, 10, 11, line[1:5]))


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "frontend", "public")
    for name, (w, h, raw) in (("icon.png", icon()), ("logo.png", logo())):
        with open(os.path.join(out, name), "wb") as f:
            f.write(png(w, h, raw))


if __name__ == "__main__":
    main()
