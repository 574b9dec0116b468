#!/usr/bin/python3
"""Draws the product wordmark (2048 x 420 RGBA) as a PNG file, which the build embeds in the program.

Run from this folder: /usr/bin/python3 make_wordmark.py > wordmark.png
The picture: "MORVANE LOOMHALL" in tall block letters, coloured along the brand gradient.
"""
import struct
import sys
import zlib

W, H = 2048, 420
GLYPHS = {
    "M": ["10001", "11011", "10101", "10101", "10001", "10001", "10001"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "V": ["10001", "10001", "10001", "10001", "10001", "01010", "00100"],
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "N": ["10001", "11001", "10101", "10101", "10011", "10001", "10001"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
    "H": ["10001", "10001", "10001", "11111", "10001", "10001", "10001"],
    " ": ["00000"] * 7,
}
STOPS = [(0x2D, 0x7A, 0xFF), (0x60, 0x54, 0xF6), (0xB6, 0x53, 0xFF), (0xE2, 0x3E, 0xE0), (0xFF, 0x4A, 0xC4)]


def brand(t):
    t = min(max(t, 0.0), 1.0) * 4
    k = min(int(t), 3)
    f = t - k
    a, b = STOPS[k], STOPS[k + 1]
    return tuple(round(a[i] + (b[i] - a[i]) * f) for i in range(3))


def draw():
    text = "MORVANE LOOMHALL"
    cell_w, cell_h, gap = 21, 40, 3
    columns = len(text) * 6 - 1
    left = (W - columns * cell_w) // 2
    top = (H - 7 * cell_h) // 2
    pixels = bytearray(W * H * 4)
    for index, ch in enumerate(text):
        for row, bits in enumerate(GLYPHS[ch]):
            for col, bit in enumerate(bits):
                if bit != "1":
                    continue
                x0 = left + (index * 6 + col) * cell_w
                y0 = top + row * cell_h
                for y in range(y0, y0 + cell_h - gap):
                    for x in range(x0, x0 + cell_w - gap):
                        r, g, b = brand(x / (W - 1))
                        at = (y * W + x) * 4
                        pixels[at:at + 4] = bytes((r, g, b, 255))
    return pixels


def png(pixels):
    raw = b"".join(b"\x00" + bytes(pixels[y * W * 4:(y + 1) * W * 4]) for y in range(H))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    sys.stdout.buffer.write(png(draw()))


if __name__ == "__main__":
    main()
