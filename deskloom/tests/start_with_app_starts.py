#!/usr/bin/python3
"""Starts of the real window with a terminal that starts with the application.

Run inside a private X server (deskloom/tests/x_server.py) with HOME naming a prepared home folder
whose settings hold one terminal profile started with the application: a shell that prints a block of magenta
once, then waits for a line and writes it to "got.txt" in the project folder.

For each start the script starts openbox and the executable, and then
  - takes screenshots until one shows the magenta block (within 30 s, for a loaded machine): the
    terminal's first screen was drawn without any input or other wake-up;
  - 8 s after the start, clicks the block once and types a line, which the shell must receive:
    the click gave the terminal the keyboard;
and ends the window at once. A screenshot of each start is kept in the output folder.

Usage: start_with_app_starts.py EXECUTABLE OUTPUT_FOLDER PROJECT STARTS
Prints "PASS" as its last line on success; any failure ends with status 1 and one sentence.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_walkthrough import Failure, Walk, grab_root, run, wait_for  # noqa: E402

MAGENTA = (0xFF, 0x00, 0xFF)


def one_start(executable, output, project, number):
    got = os.path.join(project, "got.txt")
    if os.path.exists(got):
        os.remove(got)
    walk = Walk(executable, output)
    home = os.environ["HOME"]
    try:
        walk.start(home, project)
        started = time.monotonic()

        def drawn():
            # Screenshots only: nothing reaches the window while it is watched.
            x, y, width, height = walk.geometry()
            image = grab_root().crop(max(x, 0), max(y, 0), width, height)
            image.write_png(os.path.join(output, f"start-{number:02d}.png"))
            return image.find(MAGENTA, tolerance=2)

        try:
            block = wait_for("the terminal's first screen", drawn, 30)
        except Failure:
            raise Failure(f"start {number}: the terminal's first screen was not drawn 30 s after the start, "
                          "with no input")
        time.sleep(max(0.0, started + 8.0 - time.monotonic()))
        # Only the click: no other input reaches the window before it.
        walk.click((block[0] + block[2]) // 2, (block[1] + block[3]) // 2)
        run("xdotool", "type", "--delay", "30", f"start-{number}")
        run("xdotool", "key", "Return")

        def received():
            return os.path.exists(got) and open(got).read() == f"start-{number}"

        try:
            wait_for("the typed line", received, 10)
        except Failure:
            raise Failure(f"start {number}: a click on the terminal 8 s after the start did not give it the keyboard")
    finally:
        # Ended at once: asked to end, the window would first ask whether to stop its agents.
        if walk.app and walk.app.poll() is None:
            walk.app.kill()
            walk.app.wait()
        walk.stop()


def main():
    executable, output, project, starts = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    os.makedirs(output, exist_ok=True)
    try:
        for number in range(1, starts + 1):
            one_start(executable, output, project, number)
    except Failure as failure:
        print(f"FAIL: {failure}")
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
