#!/usr/bin/python3
"""Draws the entrance tablet's icons: src/ingressi/kiosk/icon-192.png and icon-512.png.

A teal pulse line over a faint grid on a dark rounded square. Plain Python (zlib only), so the
output is the same on every machine. Run it again after changing the drawing:
    tools/make-kiosk-icons.py
"""
import math
import pathlib
import struct
import zlib

root = pathlib.Path(__file__).resolve().parents[1]
out_dir = root / "src" / "ingressi" / "kiosk"

BACK = (18, 24, 30)
GRID = (36, 48, 56)
TEAL = (20, 184, 166)

# The pulse line in unit coordinates (0..1 on both axes, y downwards).
PULSE = [(0.12, 0.55), (0.36, 0.55), (0.44, 0.36), (0.52, 0.72), (0.60, 0.28), (0.68, 0.55), (0.88, 0.55)]


def seg_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def inside_rounded(x, y, size, radius):
    cx = min(max(x, radius), size - radius)
    cy = min(max(y, radius), size - radius)
    return math.hypot(x - cx, y - cy) <= radius


def draw(size):
    radius = size * 0.18
    stroke = size * 0.035
    step = size / 8
    pts = [(x * size, y * size) for x, y in PULSE]
    rows = []
    for y in range(size):
        row = bytearray([0])  # filter: none
        for x in range(size):
            px, py = x + 0.5, y + 0.5
            if not inside_rounded(px, py, size, radius):
                row += bytes((0, 0, 0, 0))
                continue
            colour = BACK
            if min(px % step, py % step) < max(1.0, size / 256):
                colour = GRID
            d = min(seg_distance(px, py, *pts[i], *pts[i + 1]) for i in range(len(pts) - 1))
            if d < stroke:
                a = min(1.0, stroke - d)
                colour = tuple(round(c * (1 - a) + t * a) for c, t in zip(colour, TEAL))
            row += bytes((*colour, 255))
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


for size in (192, 512):
    (out_dir / f"icon-{size}.png").write_bytes(draw(size))
