#!/usr/bin/python3
"""Draws the campus pictures as PNG files, which the build embeds in the program.

Run from this folder:
    /usr/bin/python3 make_pictures.py robots > robots.png
    /usr/bin/python3 make_pictures.py badges > role_badges.png

robots: six robot figures side by side (1536 x 336 RGBA), each in a 256 x 336 cell laid out on a
grid of 64 x 84 units (4 pixels a unit); the head fills the top 50 units. Figures 0 and 1 are the
manager silhouettes (a crowned head and a tall antenna). The figures are drawn in light greys:
the program makes them grey and multiplies them by a tint, so shading survives the tint.

badges: the eight role badges (2048 x 256 RGBA), one 256-pixel square each in the order
Orchestrator, Planner, Builder, Writer, Reviewer, Explorer, Watcher, Advisor, each a round badge
in its role colour with a white symbol.
"""
import math
import struct
import sys
import zlib


def png(width, height, rgba):
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        raw += rgba[y * width * 4:(y + 1) * width * 4]

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(
        b"IEND", b"")


class Canvas:
    def __init__(self, width, height):
        self.w, self.h = width, height
        self.px = bytearray(width * height * 4)

    def put(self, x, y, colour, coverage=1.0):
        if not (0 <= x < self.w and 0 <= y < self.h) or coverage <= 0:
            return
        i = (y * self.w + x) * 4
        r, g, b, a = colour
        a = a * min(coverage, 1.0) / 255.0
        da = self.px[i + 3] / 255.0
        oa = a + da * (1 - a)
        if oa <= 0:
            return
        for k, c in enumerate((r, g, b)):
            self.px[i + k] = round((c * a + self.px[i + k] * da * (1 - a)) / oa)
        self.px[i + 3] = round(oa * 255)

    def shape(self, box, inside, colour, samples=3):
        """Fills every pixel of box (x0, y0, x1, y1) by the share of its samples inside."""
        x0, y0, x1, y1 = (int(math.floor(box[0])), int(math.floor(box[1])), int(math.ceil(box[2])),
                          int(math.ceil(box[3])))
        n = samples * samples
        for y in range(max(y0, 0), min(y1 + 1, self.h)):
            for x in range(max(x0, 0), min(x1 + 1, self.w)):
                hit = 0
                for sy in range(samples):
                    for sx in range(samples):
                        if inside(x + (sx + 0.5) / samples, y + (sy + 0.5) / samples):
                            hit += 1
                if hit:
                    self.put(x, y, colour(x, y) if callable(colour) else colour, hit / n)

    def rounded(self, x0, y0, x1, y1, r, colour):
        def inside(x, y):
            if x < x0 or x > x1 or y < y0 or y > y1:
                return False
            cx = min(max(x, x0 + r), x1 - r)
            cy = min(max(y, y0 + r), y1 - r)
            return (x - cx) ** 2 + (y - cy) ** 2 <= r * r

        self.shape((x0, y0, x1, y1), inside, colour)

    def circle(self, cx, cy, r, colour):
        self.shape((cx - r, cy - r, cx + r, cy + r), lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r, colour)

    def ring(self, cx, cy, r, width, colour):
        self.shape((cx - r, cy - r, cx + r, cy + r),
                   lambda x, y: (r - width) ** 2 <= (x - cx) ** 2 + (y - cy) ** 2 <= r * r, colour)

    def polygon(self, points, colour):
        xs = [p[0] for p in points]
        ys = [p[1] for p in points]

        def inside(x, y):
            c = False
            j = len(points) - 1
            for i in range(len(points)):
                xi, yi = points[i]
                xj, yj = points[j]
                if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                    c = not c
                j = i
            return c

        self.shape((min(xs), min(ys), max(xs), max(ys)), inside, colour)

    def line(self, x0, y0, x1, y1, width, colour):
        dx, dy = x1 - x0, y1 - y0
        length2 = dx * dx + dy * dy or 1.0

        def inside(x, y):
            t = min(max(((x - x0) * dx + (y - y0) * dy) / length2, 0.0), 1.0)
            return (x - x0 - t * dx) ** 2 + (y - y0 - t * dy) ** 2 <= (width / 2) ** 2

        pad = width
        self.shape((min(x0, x1) - pad, min(y0, y1) - pad, max(x0, x1) + pad, max(y0, y1) + pad), inside, colour)


# --- robots ---

U = 4  # pixels a unit
LIGHT = (236, 236, 240, 255)
MID = (188, 188, 196, 255)
DARK = (120, 120, 130, 255)
SHADE = (70, 70, 78, 255)
VISOR = (24, 24, 28, 255)
EYE = (250, 250, 252, 255)


def shaded(top, bottom, y0, y1):
    def colour(x, y):
        t = min(max((y - y0) / max(y1 - y0, 1), 0), 1)
        return tuple(round(top[k] + (bottom[k] - top[k]) * t) for k in range(3)) + (255,)

    return colour


def body(c, ox, width=30, top=52):
    # Neck, torso, arms and feet below the head.
    x = ox + 32 * U
    c.rounded(x - 4 * U, 48 * U, x + 4 * U, 54 * U, U, DARK)
    c.rounded(x - width / 2 * U, top * U, x + width / 2 * U, 74 * U, 5 * U, shaded(MID, DARK, top * U, 74 * U))
    c.rounded(x - 8 * U, (top + 5) * U, x + 8 * U, (top + 12) * U, 2 * U, SHADE)
    c.circle(x - 4 * U, (top + 8.5) * U, 1.5 * U, EYE)
    c.circle(x + 4 * U, (top + 8.5) * U, 1.5 * U, LIGHT)
    c.rounded(x - (width / 2 + 6) * U, (top + 2) * U, x - (width / 2 + 1) * U, 70 * U, 2.5 * U, DARK)
    c.rounded(x + (width / 2 + 1) * U, (top + 2) * U, x + (width / 2 + 6) * U, 70 * U, 2.5 * U, DARK)
    c.rounded(x - 11 * U, 74 * U, x - 3 * U, 83 * U, 2 * U, SHADE)
    c.rounded(x + 3 * U, 74 * U, x + 11 * U, 83 * U, 2 * U, SHADE)


def eyes(c, ox, y, gap=9, r=3.2):
    x = ox + 32 * U
    c.rounded(x - 19 * U, (y - 6) * U, x + 19 * U, (y + 6) * U, 5 * U, VISOR)
    c.circle(x - gap * U, y * U, r * U, EYE)
    c.circle(x + gap * U, y * U, r * U, EYE)


def figure0(c, ox):
    # Workspace manager: a broad head with a crown of two prongs carrying the lights.
    x = ox + 32 * U
    for lx in (22.5, 41.5):
        c.line(ox + lx * U, 8 * U, ox + lx * U, 18 * U, 3 * U, DARK)
        c.circle(ox + lx * U, 8 * U, 3.2 * U, LIGHT)
    c.polygon([(x - 6 * U, 17 * U), (x, 9 * U), (x + 6 * U, 17 * U)], MID)
    c.rounded(x - 24 * U, 16 * U, x + 24 * U, 48 * U, 9 * U, shaded(LIGHT, MID, 16 * U, 48 * U))
    eyes(c, ox, 31)
    c.rounded(x - 8 * U, 41 * U, x + 8 * U, 43 * U, U, SHADE)
    body(c, ox, width=34)


def figure1(c, ox):
    # Room manager: a tall antenna with one light.
    x = ox + 32 * U
    c.line(x, 5 * U, x, 17 * U, 2.5 * U, DARK)
    c.circle(x, 5 * U, 3.5 * U, LIGHT)
    c.rounded(x - 21 * U, 15 * U, x + 21 * U, 48 * U, 12 * U, shaded(LIGHT, MID, 15 * U, 48 * U))
    eyes(c, ox, 31, gap=8)
    c.rounded(x - 6 * U, 41 * U, x + 6 * U, 43 * U, U, SHADE)
    body(c, ox, width=30)


def figure2(c, ox):
    # Two short horns.
    x = ox + 32 * U
    for lx in (16.5, 47.5):
        c.line(ox + lx * U, 10.5 * U, ox + (lx + (6 if lx < 32 else -6)) * U, 20 * U, 3 * U, DARK)
        c.circle(ox + lx * U, 10.5 * U, 2.8 * U, LIGHT)
    c.rounded(x - 22 * U, 18 * U, x + 22 * U, 48 * U, 6 * U, shaded(LIGHT, MID, 18 * U, 48 * U))
    eyes(c, ox, 32, gap=9, r=3.6)
    body(c, ox, width=28)


def figure3(c, ox):
    # Round ear discs on both sides.
    x = ox + 32 * U
    c.rounded(x - 20 * U, 12 * U, x + 20 * U, 48 * U, 14 * U, shaded(LIGHT, MID, 12 * U, 48 * U))
    for lx in (10, 54):
        c.circle(ox + lx * U, 17 * U, 5 * U, DARK)
        c.circle(ox + lx * U, 17 * U, 2.6 * U, LIGHT)
        c.line(ox + lx * U, 17 * U, ox + (lx + (8 if lx < 32 else -8)) * U, 25 * U, 2.5 * U, DARK)
    eyes(c, ox, 30, gap=8, r=3)
    body(c, ox, width=26)


def figure4(c, ox):
    # A dome with a lamp on top.
    x = ox + 32 * U
    c.rounded(x - 5 * U, 8 * U, x + 5 * U, 16 * U, 3 * U, DARK)
    c.circle(x, 10 * U, 3.2 * U, LIGHT)
    c.rounded(x - 23 * U, 14 * U, x + 23 * U, 48 * U, 16 * U, shaded(LIGHT, MID, 14 * U, 48 * U))
    eyes(c, ox, 32, gap=10, r=3.4)
    body(c, ox, width=32)


def figure5(c, ox):
    # A wide box head with side bolts.
    x = ox + 32 * U
    c.rounded(x - 20 * U, 10 * U, x + 20 * U, 48 * U, 4 * U, shaded(LIGHT, MID, 10 * U, 48 * U))
    for lx in (9.5, 54.5):
        c.rounded(ox + (lx - 3.5) * U, 10 * U, ox + (lx + 3.5) * U, 26 * U, 2 * U, DARK)
        c.circle(ox + lx * U, 14 * U, 2.4 * U, LIGHT)
    eyes(c, ox, 29, gap=8, r=3)
    c.rounded(x - 10 * U, 40 * U, x + 10 * U, 43 * U, U, SHADE)
    body(c, ox, width=30)


def robots():
    c = Canvas(1536, 336)
    for i, draw in enumerate((figure0, figure1, figure2, figure3, figure4, figure5)):
        draw(c, i * 256)
    return c


# --- role badges ---

ROLE_COLOURS = [(167, 139, 250), (96, 165, 250), (251, 146, 60), (244, 114, 182), (52, 211, 153), (34, 211, 238),
                (129, 140, 248), (251, 191, 36)]
WHITE = (255, 255, 255, 255)


def badge(c, i):
    ox = i * 256
    cx, cy = ox + 128, 128
    colour = ROLE_COLOURS[i] + (255,)
    c.circle(cx, cy, 118, colour)
    c.ring(cx, cy, 118, 10, tuple(min(255, v + 40) for v in ROLE_COLOURS[i]) + (255,))
    if i == 0:  # Orchestrator: a hub with four satellites
        c.circle(cx, cy, 22, WHITE)
        for a in range(4):
            ang = a * math.pi / 2 + math.pi / 4
            px, py = cx + 58 * math.cos(ang), cy + 58 * math.sin(ang)
            c.line(cx, cy, px, py, 10, WHITE)
            c.circle(px, py, 16, WHITE)
    elif i == 1:  # Planner: a checklist
        for k in range(3):
            y = cy - 44 + k * 44
            c.rounded(cx - 60, y - 9, cx - 42, y + 9, 3, WHITE)
            c.rounded(cx - 28, y - 7, cx + 62, y + 7, 7, WHITE)
    elif i == 2:  # Builder: a hammer
        c.line(cx - 40, cy + 56, cx + 16, cy - 8, 20, WHITE)
        c.polygon([(cx - 8, cy - 60), (cx + 52, cy - 4), (cx + 30, cy + 18), (cx - 30, cy - 38)], WHITE)
    elif i == 3:  # Writer: a pen nib
        c.polygon([(cx + 46, cy - 66), (cx + 66, cy - 46), (cx - 30, cy + 50), (cx - 56, cy + 58), (cx - 48, cy + 32)],
                  WHITE)
        c.line(cx - 60, cy + 72, cx + 40, cy + 72, 8, WHITE)
    elif i == 4:  # Reviewer: a check mark
        c.line(cx - 56, cy + 2, cx - 16, cy + 44, 24, WHITE)
        c.line(cx - 16, cy + 44, cx + 60, cy - 44, 24, WHITE)
    elif i == 5:  # Explorer: a compass needle
        c.ring(cx, cy, 74, 10, WHITE)
        c.polygon([(cx, cy - 60), (cx + 18, cy), (cx, cy + 60), (cx - 18, cy)], WHITE)
    elif i == 6:  # Watcher: an eye
        c.polygon([(cx - 80, cy), (cx - 40, cy - 40), (cx + 40, cy - 40), (cx + 80, cy), (cx + 40, cy + 40),
                   (cx - 40, cy + 40)], WHITE)
        c.circle(cx, cy, 28, colour)
        c.circle(cx, cy, 12, WHITE)
    else:  # Advisor: a speech bubble
        c.rounded(cx - 70, cy - 56, cx + 70, cy + 36, 24, WHITE)
        c.polygon([(cx - 36, cy + 30), (cx - 4, cy + 30), (cx - 44, cy + 72)], WHITE)
        for k in (-34, 0, 34):
            c.circle(cx + k, cy - 10, 10, colour)


def badges():
    c = Canvas(2048, 256)
    for i in range(8):
        badge(c, i)
    return c


def emit(canvas):
    sys.stdout.buffer.write(png(canvas.w, canvas.h, canvas.px))


if __name__ == "__main__":
    which = sys.argv[1] if len(sys.argv) > 1 else ""
    if which == "robots":
        emit(robots())
    elif which == "badges":
        emit(badges())
    else:
        sys.exit("usage: make_pictures.py robots|badges")
