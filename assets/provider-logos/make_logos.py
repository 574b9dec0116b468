#!/usr/bin/python3
"""Draws the provider logos of this folder: small 64 x 64 RGBA marks of our own design
(simple geometric shapes in each provider's colours). Run: /usr/bin/python3 make_logos.py"""
import math
import struct
import zlib

S = 64


def save(name, shade):
    rows = []
    for y in range(S):
        row = bytearray([0])
        for x in range(S):
            # 4 x 4 supersampling for smooth edges.
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(4):
                for sx in range(4):
                    r, g, b, a = shade((x + (sx + 0.5) / 4) / S, (y + (sy + 0.5) / 4) / S)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            a = acc[3] / 16
            if a > 0:
                row += bytes((round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(a * 255)))
            else:
                row += bytes(4)
        rows.append(bytes(row))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", S, S, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
    with open(name + ".png", "wb") as f:
        f.write(png)


def rounded_square(u, v, radius=0.2, inset=0.04):
    dx = max(abs(u - 0.5) - (0.5 - inset - radius), 0)
    dy = max(abs(v - 0.5) - (0.5 - inset - radius), 0)
    return dx * dx + dy * dy <= radius * radius


def codex(u, v):
    if not rounded_square(u, v):
        return (0, 0, 0, 0)
    d = math.hypot(u - 0.5, v - 0.5)
    angle = math.atan2(v - 0.5, u - 0.5)
    hexagon = 0.27 / math.cos((angle % (math.pi / 3)) - math.pi / 6)
    if abs(d - hexagon) < 0.045:
        return (255, 255, 255, 1)
    return (16, 16, 20, 1)


def claude(u, v):
    d = math.hypot(u - 0.5, v - 0.5)
    angle = math.atan2(v - 0.5, u - 0.5)
    ray = 0.18 + 0.27 * (0.5 + 0.5 * math.cos(angle * 12)) ** 6
    return (217, 119, 87, 1) if d < ray else (0, 0, 0, 0)


def kiro(u, v):
    body = math.hypot(u - 0.5, (v - 0.45) * 1.1) < 0.34 or (0.16 < u < 0.84 and 0.45 < v < 0.84)
    if not body:
        return (0, 0, 0, 0)
    if math.hypot(u - 0.38, v - 0.42) < 0.06 or math.hypot(u - 0.62, v - 0.42) < 0.06:
        return (20, 12, 40, 1)
    return (146, 94, 255, 1)


def cursor(u, v):
    # A sparse, light, single-colour mark: drawn dark on a light plate in tiles.
    inside = v > 0.2 and v < 0.8 and abs(u - 0.5) < (v - 0.2) * 0.5
    return (230, 230, 232, 1) if inside and not (abs(u - 0.5) < (v - 0.2) * 0.5 - 0.1 and v < 0.7) else (0, 0, 0, 0)


def opencode(u, v):
    if not rounded_square(u, v, 0.12):
        return (0, 0, 0, 0)
    bracket = (0.22 < u < 0.32 and 0.25 < v < 0.75) or (0.68 < u < 0.78 and 0.25 < v < 0.75)
    bar = (0.22 < u < 0.42 or 0.58 < u < 0.78) and (0.25 < v < 0.33 or 0.67 < v < 0.75)
    return (250, 250, 250, 1) if bracket or bar else (12, 12, 12, 1)


for name, shade in (("codex", codex), ("claude", claude), ("kiro", kiro), ("cursor", cursor), ("opencode", opencode)):
    save(name, shade)
