#!/usr/bin/env python3
"""Draws the router's icon and writes vyr.svg, vyr-<size>.png and vyr.ico (128, 64, 32, 16 px, 32-bit).

The artwork is a rounded tile with a 3 by 3 crossbar grid and one lit crosspoint: a matrix with a
route set. Both the SVG and the bitmaps come from the shape list below, so they always agree.
Run it from any folder; it writes next to itself. Needs only the Python standard library.
"""
import math
import os
import struct
import zlib

VIEW = 128.0
TILE = (8.0, 8.0, 112.0, 112.0, 22.0)  # x, y, width, height, corner radius
TILE_COLOUR = (0x1F, 0x3B, 0x5C, 0xFF)
BAR_COLOUR = (0xD8, 0xE4, 0xF0, 0xFF)
LIVE_COLOUR = (0xFF, 0x30, 0x30, 0xFF)
BAR_POSITIONS = (38.0, 64.0, 90.0)
BAR_HALF_WIDTH = 5.0
BAR_SPAN = (24.0, 104.0)
LIVE_CENTRE = (90.0, 38.0)
LIVE_RADIUS = 14.0
SIZES = (128, 64, 32, 16)
SAMPLES = 4


def in_tile(x, y):
    tx, ty, tw, th, r = TILE
    cx = min(max(x, tx + r), tx + tw - r)
    cy = min(max(y, ty + r), ty + th - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_bars(x, y):
    lo, hi = BAR_SPAN
    for p in BAR_POSITIONS:
        if abs(x - p) <= BAR_HALF_WIDTH and lo <= y <= hi:
            return True
        if abs(y - p) <= BAR_HALF_WIDTH and lo <= x <= hi:
            return True
    return False


def in_live(x, y):
    return math.hypot(x - LIVE_CENTRE[0], y - LIVE_CENTRE[1]) <= LIVE_RADIUS


def colour_at(x, y):
    if not in_tile(x, y):
        return (0, 0, 0, 0)
    if in_live(x, y):
        return LIVE_COLOUR
    if in_bars(x, y):
        return BAR_COLOUR
    return TILE_COLOUR


def render(size):
    """Returns size*size RGBA tuples, top row first, anti-aliased by supersampling."""
    scale = VIEW / size
    pixels = []
    for row in range(size):
        for col in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (col + (sx + 0.5) / SAMPLES) * scale
                    y = (row + (sy + 0.5) / SAMPLES) * scale
                    r, g, b, a = colour_at(x, y)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SAMPLES * SAMPLES
            alpha = acc[3] / n
            if alpha == 0:
                pixels.append((0, 0, 0, 0))
                continue
            pixels.append(tuple(round(c / acc[3]) for c in acc[:3]) + (round(alpha),))
    return pixels


def png(size, pixels):
    raw = b"".join(
        b"\x00" + bytes(c for p in pixels[row * size:(row + 1) * size] for c in p) for row in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def dib(size, pixels):
    """A 32-bit BGRA device-independent bitmap as an icon image: bottom-up rows, then the AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for row in reversed(range(size)):
        rows.append(bytes(c for r, g, b, a in pixels[row * size:(row + 1) * size] for c in (b, g, r, a)))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(range(size)):
        bits = bytearray(mask_stride)
        for col in range(size):
            if pixels[row * size + col][3] == 0:
                bits[col // 8] |= 0x80 >> (col % 8)
        mask += bits
    return header + b"".join(rows) + bytes(mask)


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    blobs = []
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs.append(data)
    return out + b"".join(blobs)


def rgba(c):
    return "#%02X%02X%02X" % c[:3]


def svg():
    tx, ty, tw, th, r = TILE
    lo, hi = BAR_SPAN
    w = BAR_HALF_WIDTH * 2
    bars = []
    for p in BAR_POSITIONS:
        bars.append(f'<rect x="{p - BAR_HALF_WIDTH:g}" y="{lo:g}" width="{w:g}" height="{hi - lo:g}"/>')
        bars.append(f'<rect x="{lo:g}" y="{p - BAR_HALF_WIDTH:g}" width="{hi - lo:g}" height="{w:g}"/>')
    return (
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{VIEW:g}" height="{VIEW:g}" viewBox="0 0 {VIEW:g} {VIEW:g}">\n'
        f'  <rect x="{tx:g}" y="{ty:g}" width="{tw:g}" height="{th:g}" rx="{r:g}" fill="{rgba(TILE_COLOUR)}"/>\n'
        f'  <g fill="{rgba(BAR_COLOUR)}">\n    ' + "\n    ".join(bars) + "\n  </g>\n"
        f'  <circle cx="{LIVE_CENTRE[0]:g}" cy="{LIVE_CENTRE[1]:g}" r="{LIVE_RADIUS:g}" fill="{rgba(LIVE_COLOUR)}"/>\n'
        "</svg>\n")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "vyr.svg"), "w", encoding="utf-8") as f:
        f.write(svg())
    images = []
    for size in SIZES:
        pixels = render(size)
        with open(os.path.join(here, f"vyr-{size}.png"), "wb") as f:
            f.write(png(size, pixels))
        images.append((size, dib(size, pixels)))
    with open(os.path.join(here, "vyr.ico"), "wb") as f:
        f.write(ico(images))


if __name__ == "__main__":
    main()
