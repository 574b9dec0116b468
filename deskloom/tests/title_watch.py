#!/usr/bin/python3
"""Watches what the X server shows in the application's window while a test maximises and restores
it: a frame laid out for one size and shown in a window of another lands shifted by the change of
height (the old layout below a black band, or the new one with its title bar cut off), and this
catches it in the moments it shows.

  title_watch.py WINDOW OUT     grabs the window (the X window id WINDOW) again and again, until it
                                is ended, and appends to OUT one line a picture: "top" where the
                                pink of the program's name lies at the window's top left, where the
                                title bar has it, else "misplaced WIDTHxHEIGHT" (the first three
                                such pictures are kept as OUT-misplaced-N.png)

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


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    window, out = sys.argv[1], sys.argv[2]
    kept = 0
    while True:
        try:
            image = window_walkthrough.grab_root(window)
        except Exception:
            time.sleep(0.05)
            continue
        if pink_pixels(image) >= LEAST:
            line = "top"
        else:
            line = "misplaced %dx%d" % (image.width, image.height)
            if kept < 3:
                kept += 1
                image.write_png("%s-misplaced-%d.png" % (out, kept))
        with open(out, "a") as log:
            log.write(line + "\n")


if __name__ == "__main__":
    main()
