#!/usr/bin/env python3
"""Draws the program's icon: a database drum with an arrow going into it.

Writes dbloader.ico (32x32 and 16x16, 16 colours each), icon32.png and icon16.png (the same
pictures, 16-colour palette PNGs for the Qt window) and dbloader.png (128x128, smoothed, for the
desktop entry). Run it from anywhere; the files land beside this script.
"""
import os
import struct
import zlib

# The classic 16-colour palette, so the small icons look the same everywhere.
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, NAVY, TEAL, SILVER, GRAY, LIME, YELLOW, AQUA, WHITE, GREEN = 0, 4, 6, 7, 8, 10, 11, 14, 15, 2
CLEAR = None

# The drum: a cylinder from y=TOP to y=BOTTOM, x in [LEFT, RIGHT], ellipses of half-height RY.
LEFT, RIGHT, TOP, BOTTOM, RY = 0.14, 0.86, 0.42, 0.86, 0.10


def in_ellipse(x, y, cy):
    cx, rx = (LEFT + RIGHT) / 2, (RIGHT - LEFT) / 2
    return ((x - cx) / rx) ** 2 + ((y - cy) / RY) ** 2 <= 1.0


def drum(x, y):
    """The drum's colour at (x, y), or None outside it."""
    if LEFT <= x <= RIGHT and TOP <= y <= BOTTOM or in_ellipse(x, y, BOTTOM):
        # Two bands mark the drum's stacked records.
        for band in (0.58, 0.72):
            if in_ellipse(x, y, band) and not in_ellipse(x, y - 0.035, band):
                return NAVY
        # A lighter stripe on the left gives it roundness.
        return SILVER if x < LEFT + 0.12 else TEAL
    return None


def arrow(x, y):
    """The arrow pointing down into the lid, or None."""
    if 0.40 <= x <= 0.60 and 0.02 <= y <= 0.26:
        return YELLOW
    if 0.24 <= y <= 0.46:
        half = (0.46 - y) / (0.46 - 0.24) * 0.26
        if abs(x - 0.5) <= half:
            return YELLOW
    return None


def shape(x, y):
    a = arrow(x, y)
    if a is not None:
        return ("arrow", a)
    if in_ellipse(x, y, TOP):
        return ("lid", AQUA)
    d = drum(x, y)
    if d is not None:
        return ("drum", d)
    return (None, CLEAR)


def render(n):
    """n x n palette indices (None where transparent), outlined in black."""
    part = [[shape((i + 0.5) / n, (j + 0.5) / n) for i in range(n)] for j in range(n)]
    t = max(1, n // 32)  # outline thickness: one pixel of the 32-pixel icon
    out = [[p[1] for p in row] for row in part]
    for j in range(n):
        for i in range(n):
            name = part[j][i][0]
            if name is None:
                continue
            for di, dj in ((t, 0), (-t, 0), (0, t), (0, -t)):
                ii, jj = i + di, j + dj
                outside = not (0 <= ii < n and 0 <= jj < n) or part[jj][ii][0] != name
                # The arrow's tip sits on the lid: outline the arrow, not the lid under it.
                if outside and not (name != "arrow" and part[jj][ii][0] == "arrow") and \
                        not (name == "drum" and part[jj][ii][0] == "lid"):
                    out[j][i] = BLACK
                    break
    return out


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(
        ">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def write_palette_png(path, pixels):
    n = len(pixels)
    plte = b"".join(bytes(c) for c in PALETTE) + bytes(3)  # index 16: transparent
    trns = bytes([255] * 16 + [0])
    raw = bytearray()
    for row in pixels:
        raw.append(0)
        raw.extend(16 if p is None else p for p in row)
    ihdr = struct.pack(">IIBBBBB", n, n, 8, 3, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"PLTE", plte) +
                png_chunk(b"tRNS", trns) + png_chunk(b"IDAT", zlib.compress(bytes(raw), 9)) +
                png_chunk(b"IEND", b""))


def write_rgba_png(path, n, supersample=4):
    big = render(n * supersample)
    raw = bytearray()
    for j in range(n):
        raw.append(0)
        for i in range(n):
            acc = [0, 0, 0, 0]
            for dj in range(supersample):
                for di in range(supersample):
                    p = big[j * supersample + dj][i * supersample + di]
                    if p is not None:
                        r, g, b = PALETTE[p]
                        acc[0] += r
                        acc[1] += g
                        acc[2] += b
                        acc[3] += 1
            k = supersample * supersample
            if acc[3]:
                raw.extend((acc[0] // acc[3], acc[1] // acc[3], acc[2] // acc[3],
                            255 * acc[3] // k))
            else:
                raw.extend((0, 0, 0, 0))
    ihdr = struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) +
                png_chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + png_chunk(b"IEND", b""))


def ico_image(pixels):
    """One 4-bit icon image: header, palette, colour rows and mask rows, bottom-up."""
    n = len(pixels)
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b"".join(bytes((b, g, r, 0)) for r, g, b in PALETTE)
    xor = bytearray()
    mask = bytearray()
    for row in reversed(pixels):
        line = bytearray()
        for i in range(0, n, 2):
            hi = 0 if row[i] is None else row[i]
            lo = 0 if row[i + 1] is None else row[i + 1]
            line.append(hi << 4 | lo)
        line.extend(bytes(-len(line) % 4))
        xor.extend(line)
        bits = bytearray()
        for i in range(0, n, 8):
            byte = 0
            for k in range(8):
                if row[i + k] is None:
                    byte |= 0x80 >> k
            bits.append(byte)
        bits.extend(bytes(-len(bits) % 4))
        mask.extend(bits)
    return header + palette + bytes(xor) + bytes(mask)


def write_ico(path, images):
    entries = b""
    data = b""
    offset = 6 + 16 * len(images)
    for pixels in images:
        n = len(pixels)
        blob = ico_image(pixels)
        entries += struct.pack("<BBBBHHII", n, n, 16, 0, 1, 4, len(blob), offset + len(data))
        data += blob
    with open(path, "wb") as f:
        f.write(struct.pack("<HHH", 0, 1, len(images)) + entries + data)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    icon32, icon16 = render(32), render(16)
    write_ico(os.path.join(here, "dbloader.ico"), [icon32, icon16])
    write_palette_png(os.path.join(here, "icon32.png"), icon32)
    write_palette_png(os.path.join(here, "icon16.png"), icon16)
    write_rgba_png(os.path.join(here, "dbloader.png"), 128)


if __name__ == "__main__":
    main()
