#!/usr/bin/python3
"""Watches what the X server shows in the application's window while a test maximises and restores
it: a frame laid out for one size and shown in a window of another lands shifted by the change of
height (the old layout below a black band, or the new one with its title bar cut off), and this
catches it in the moments it shows.

  title_watch.py WINDOW OUT     grabs the window (the X window id WINDOW) again and again, until it
                                is ended, and appends to OUT one line a picture: "top" where the
                                pink of the program's name lies at the window's top left, where the
                                title bar has it, else "misplaced WIDTHxHEIGHT" (the first three
                                such pictures are kept as OUT-misplaced-N.png), or "moved
                                WIDTHxHEIGHT" where the name lies whole but to the right of its
                                place, the window having moved under the picture (the first three
                                kept as OUT-moved-N.png)

A frame the program draws always starts at the window's left edge; a layout of another height lands
shifted up or down, never to the side. A picture with the whole name shifted to the right as well is
xwd's own: it read the window's place and size just before the window manager restored the window,
and took its picture of the screen there just after, so the window, smaller now and moved, lies
inside the picture with its own top left (and the name) in place.

A picture that cannot be taken (the window between two sizes) is skipped.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_walkthrough  # noqa: E402

# The name's letters span about x 15 to 205 and y 10 to 30 at every size of the window; the pink
# line at the sidebar's edge (x 231) lies outside the box.
BOX = (8, 4, 200, 40)
# Pink, anti-aliased: far more red and blue than green. The name has a few hundred such pixels.
LEAST = 50
# Where the name's first pink pixel lies, reading from the top: its letters turn from blue to pink.
FIRST_PINK = (114, 8)


def pink_pixels(image):
    x0, y0, x1, y1 = BOX
    found = 0
    for y in range(y0, min(y1, image.height)):
        row = image.rgb[(y * image.width + x0) * 3:(y * image.width + min(x1, image.width)) * 3]
        for at in range(0, len(row), 3):
            r, g, b = row[at], row[at + 1], row[at + 2]
            if r > 180 and g < 140 and b > 140:
                found += 1
    return found


def name_moved_right(image):
    """Whether the name lies whole in the picture, shifted right and down from its place."""
    left, top = None, None
    for y in range(0, min(200, image.height)):
        row = image.rgb[y * image.width * 3:(y * image.width + min(400, image.width)) * 3]
        for at in range(0, len(row), 3):
            r, g, b = row[at], row[at + 1], row[at + 2]
            if r > 180 and g < 140 and b > 140:
                x = at // 3
                left = x if left is None else min(left, x)
                top = y if top is None else top
    if left is None:
        return False
    dx, dy = left - FIRST_PINK[0], top - FIRST_PINK[1]
    if dx < 20 or dy < 0:
        return False
    return pink_pixels(Shifted(image, dx, dy)) >= LEAST


class Shifted:
    """The picture seen from (dx, dy) on: what lies there reads as if at the top left."""

    def __init__(self, image, dx, dy):
        self.width, self.height = image.width - dx, image.height - dy
        rows = [image.rgb[((y + dy) * image.width + dx) * 3:((y + dy) * image.width + image.width) * 3]
                for y in range(0, min(BOX[3] + 1, self.height))]
        self.rgb = b"".join(rows)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    window, out = sys.argv[1], sys.argv[2]
    kept = moved = 0
    while True:
        try:
            image = window_walkthrough.grab_root(window)
        except Exception:
            time.sleep(0.05)
            continue
        if pink_pixels(image) >= LEAST:
            line = "top"
        elif name_moved_right(image):
            line = "moved %dx%d" % (image.width, image.height)
            if moved < 3:
                moved += 1
                image.write_png("%s-moved-%d.png" % (out, moved))
        else:
            line = "misplaced %dx%d" % (image.width, image.height)
            if kept < 3:
                kept += 1
                image.write_png("%s-misplaced-%d.png" % (out, kept))
        with open(out, "a") as log:
            log.write(line + "\n")


if __name__ == "__main__":
    main()
