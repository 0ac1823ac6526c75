#!/usr/bin/env python3
"""Draws the updater's 128 x 128 icon (a box with a chip, and an arrow
that writes into it) as TrelixUpDateFW.png beside this script. Standard
library only; run again after a change of the picture and commit the PNG."""
import os
import struct
import zlib

SIZE = 128


def inside_rounded(x, y, left, top, right, bottom, radius):
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def colour_at(x, y):
    px, py = x + 0.5, y + 0.5
    # The arrow: a shaft and a head pointing down into the box.
    if 56 <= px <= 72 and 10 <= py <= 44:
        return (46, 180, 70, 255)
    if 34 <= py <= 62 and abs(px - 64) <= (62 - py) * 1.05:
        return (46, 180, 70, 255)
    # The box: a dark outline around a blue body.
    if inside_rounded(px, py, 14, 58, 114, 118, 12):
        if not inside_rounded(px, py, 19, 63, 109, 113, 8):
            return (24, 38, 74, 255)
        # The chip in the middle, with its pins.
        if 44 <= px <= 84 and 72 <= py <= 104:
            if 48 <= px <= 80 and 76 <= py <= 100:
                return (40, 40, 46, 255)
            return (200, 204, 210, 255)
        if (38 <= px <= 90 and 75 <= py <= 101 and int(py - 75) % 6 < 3
                and (px < 44 or px > 84)):
            return (200, 204, 210, 255)
        # A status light.
        if (px - 100) ** 2 + (py - 104) ** 2 <= 16:
            return (255, 64, 48, 255)
        return (52, 104, 196, 255)
    return (0, 0, 0, 0)


def png(pixels):
    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in pixels)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


if __name__ == "__main__":
    pixels = [[colour_at(x, y) for x in range(SIZE)] for y in range(SIZE)]
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "TrelixUpDateFW.png")
    with open(out, "wb") as f:
        f.write(png(pixels))
