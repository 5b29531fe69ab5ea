#!/usr/bin/env python3
"""Draws the settings program's icon and writes vyr.svg, vyr-<size>.png and vyr.ico
(128, 64, 32 and 16 px, 32-bit colour with alpha).

The artwork is a rounded tile with three slider tracks, each with its knob at another place: a panel
of settings. The SVG and the bitmaps are drawn from the one shape list below, so they always agree.
Needs only the Python standard library; run it from any folder, it writes next to itself.
"""
import os
import struct
import zlib

VIEW = 128.0
TILE = (8.0, 8.0, 112.0, 112.0, 24.0)  # x, y, width, height, corner radius
TILE_COLOUR = (0x2B, 0x2D, 0x42, 0xFF)
TRACK_COLOUR = (0x8D, 0x99, 0xAE, 0xFF)
KNOB_COLOUR = (0xED, 0xF2, 0xF4, 0xFF)
ACCENT_COLOUR = (0x2E, 0xC4, 0xB6, 0xFF)
TRACK_SPAN = (28.0, 100.0)  # left and right ends of each track
TRACK_HALF_HEIGHT = 4.0
# (track centre y, knob centre x, knob colour)
SLIDERS = ((38.0, 52.0, KNOB_COLOUR), (64.0, 84.0, ACCENT_COLOUR), (90.0, 44.0, KNOB_COLOUR))
KNOB_RADIUS = 11.0
SIZES = (128, 64, 32, 16)
SAMPLES = 4  # per axis, for smooth edges


def in_rounded_rect(x, y, rect):
    rx, ry, rw, rh, r = rect
    cx = min(max(x, rx + r), rx + rw - r)
    cy = min(max(y, ry + r), ry + rh - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def track_rect(cy):
    left, right = TRACK_SPAN
    h = TRACK_HALF_HEIGHT
    return (left, cy - h, right - left, 2 * h, h)


def colour_at(x, y):
    if not in_rounded_rect(x, y, TILE):
        return (0, 0, 0, 0)
    for cy, kx, colour in SLIDERS:
        if (x - kx) ** 2 + (y - cy) ** 2 <= KNOB_RADIUS ** 2:
            return colour
    for cy, _, _ in SLIDERS:
        if in_rounded_rect(x, y, track_rect(cy)):
            return TRACK_COLOUR
    return TILE_COLOUR


def render(size):
    """Rows of (r, g, b, a), top row first, straight (not premultiplied) alpha."""
    scale = VIEW / size
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) * scale
                    y = (py + (sy + 0.5) / SAMPLES) * scale
                    r, g, b, a = colour_at(x, y)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SAMPLES * SAMPLES
            alpha = acc[3] / n
            if alpha == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append(tuple(round(c / acc[3]) for c in acc[:3]) + (round(alpha),))
        rows.append(row)
    return rows


def png_bytes(rows):
    size = len(rows)
    raw = b"".join(b"\x00" + bytes(c for pixel in row for c in pixel) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def dib_bytes(rows):
    """A 32-bit icon image: BITMAPINFOHEADER (double height), BGRA rows bottom-up, then the AND mask."""
    size = len(rows)
    mask_stride = ((size + 31) // 32) * 4
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(mask_stride)
        for x, pixel in enumerate(row):
            if pixel[3] == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    return header + pixels + bytes(mask)


def ico_bytes(images):
    """images: (size, image bytes) pairs, in the order they are listed."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    data = b""
    for size, image in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset + len(data))
        data += image
    return out + data


def hex_colour(colour):
    return "#%02X%02X%02X" % colour[:3]


def svg_text():
    tx, ty, tw, th, tr = TILE
    parts = [
        '<svg xmlns="http://www.w3.org/2000/svg" width="128" height="128" viewBox="0 0 128 128">',
        '  <rect x="%g" y="%g" width="%g" height="%g" rx="%g" fill="%s"/>' % (tx, ty, tw, th, tr, hex_colour(TILE_COLOUR)),
    ]
    for cy, _, _ in SLIDERS:
        x, y, w, h, r = track_rect(cy)
        parts.append('  <rect x="%g" y="%g" width="%g" height="%g" rx="%g" fill="%s"/>' % (x, y, w, h, r, hex_colour(TRACK_COLOUR)))
    for cy, kx, colour in SLIDERS:
        parts.append('  <circle cx="%g" cy="%g" r="%g" fill="%s"/>' % (kx, cy, KNOB_RADIUS, hex_colour(colour)))
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    images = []
    for size in SIZES:
        rows = render(size)
        with open(os.path.join(here, "vyr-%d.png" % size), "wb") as f:
            f.write(png_bytes(rows))
        images.append((size, dib_bytes(rows)))
    with open(os.path.join(here, "vyr.ico"), "wb") as f:
        f.write(ico_bytes(images))
    with open(os.path.join(here, "vyr.svg"), "w") as f:
        f.write(svg_text())


if __name__ == "__main__":
    main()
