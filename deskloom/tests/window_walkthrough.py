#!/usr/bin/python3
"""A user's first session with the real window, driven through the X server.

Run inside a private X server (deskloom/tests/x_server.py): starts openbox as the window manager
and the executable with a private HOME, then, with xdotool and xclip as a user's hands,
  0. closes "What's new", which a first session opens at start, with its close button,
  1. opens "+ agent" -> "Terminal / provider TUI" and launches /bin/bash,
  2. clicks the terminal and types into it (checked through a file the shell writes), types 200 keys
     with no pause between them, then prints inverse and coloured text whose letters must show on
     their blocks,
  3. interrupts a running command with Ctrl+C,
  4. scrolls back with Shift+PageUp and returns on the next key,
  5. selects a line with the mouse and copies it with Ctrl+C (read back with xclip),
  6. maximises and restores the window with the title bar's button and a double click,
  7. closes the window, answers "Stop agents and exit?" with "Stop and exit",
and checks that the process ends with status 0. A screenshot of the window is kept after each
step in the output folder.

Usage: window_walkthrough.py EXECUTABLE OUTPUT_FOLDER
Prints "PASS" as its last line on success; any failure ends with status 1 and one sentence.
"""
import os
import struct
import subprocess
import sys
import tempfile
import time
import zlib

DEADLINE = 60.0  # seconds for any one condition on a loaded machine


class Failure(Exception):
    pass


def run(*argv, check=True):
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=DEADLINE)
    if check and done.returncode != 0:
        raise Failure(f"{' '.join(argv)} failed: {done.stderr.strip()}")
    return done.stdout


def wait_for(what, condition, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise Failure(f"timed out waiting for {what}")


# --- screenshots: the root window through xwd, cropped and written as PNG -------------------

_tables = {}


def channel_table(value, tolerance):
    """A byte table that maps a channel's value to 1 when it lies within `tolerance` of `value`."""
    key = (value, tolerance)
    if key not in _tables:
        _tables[key] = bytes(1 if abs(v - value) <= tolerance else 0 for v in range(256))
    return _tables[key]


class Image:
    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    def pixel(self, x, y):
        at = (y * self.width + x) * 3
        return tuple(self.rgb[at:at + 3])

    def crop(self, x, y, width, height):
        rows = [self.rgb[((y + row) * self.width + x) * 3:((y + row) * self.width + x + width) * 3]
                for row in range(height)]
        return Image(width, height, b"".join(rows))

    def hits(self, colour, y, x0, x1, tolerance):
        """The x of the pixels near `colour` on row y from x0 to x1 (not included), in order. The
        comparison runs per channel through byte tables, so a screenshot is searched in moments."""
        if x1 <= x0:
            return []
        row = self.rgb[(y * self.width + x0) * 3:(y * self.width + x1) * 3]
        mask = None
        for channel in range(3):
            near_channel = int.from_bytes(row[channel::3].translate(channel_table(colour[channel], tolerance)), "little")
            mask = near_channel if mask is None else mask & near_channel
        near_bytes = mask.to_bytes(x1 - x0, "little")
        found, at = [], near_bytes.find(1)
        while at >= 0:
            found.append(x0 + at)
            at = near_bytes.find(1, at + 1)
        return found

    def find(self, colour, box=None, tolerance=12):
        """Bounding box (x0, y0, x1, y1) of the pixels near `colour` inside `box`, or None."""
        x0, y0, x1, y1 = box or (0, 0, self.width, self.height)
        x0, x1 = max(x0, 0), min(x1, self.width)
        found = None
        for y in range(max(y0, 0), min(y1, self.height)):
            row = self.hits(colour, y, x0, x1, tolerance)
            if not row:
                continue
            if found is None:
                found = [row[0], y, row[-1], y]
            else:
                found = [min(found[0], row[0]), found[1], max(found[2], row[-1]), y]
        return tuple(found) if found else None

    def block(self, colour, box=None, min_width=30, min_height=12, tolerance=3):
        """Bounding box of the first solid block of `colour` inside `box` (a button's fill), or None.
        A block starts on a row with a run at least min_width long and goes on over the rows that
        keep some of that colour under it (a label's rows keep the fill at both ends). Thin lines
        and glows of the same colour, such as the campus's room outlines, are passed over."""
        x0, y0, x1, y1 = box or (0, 0, self.width, self.height)
        x0, x1 = max(x0, 0), min(x1, self.width)
        block = None  # [left, top, right, bottom]
        for y in range(max(y0, 0), min(y1, self.height)):
            hits = self.hits(colour, y, x0, x1, tolerance)
            if block is not None:
                under = [x for x in hits if block[0] <= x <= block[2]]
                if len(under) >= 6:
                    block[3] = y
                    continue
                if block[3] - block[1] + 1 >= min_height:
                    return tuple(block)
                block = None
            run, start = 0, None
            for i, x in enumerate(hits):
                run = run + 1 if i and hits[i - 1] == x - 1 else 1
                if run >= min_width:
                    start = (x - run + 1, x) if start is None or run > start[1] - start[0] + 1 else start
            if start:
                block = [start[0], y, start[1], y]
        if block is not None and block[3] - block[1] + 1 >= min_height:
            return tuple(block)
        return None

    def differs(self, other, box):
        x0, y0, x1, y1 = box
        return any(self.rgb[(y * self.width + x0) * 3:(y * self.width + x1) * 3] !=
                   other.rgb[(y * other.width + x0) * 3:(y * other.width + x1) * 3] for y in range(y0, y1))

    def write_png(self, path):
        raw = b"".join(b"\0" + self.rgb[y * self.width * 3:(y + 1) * self.width * 3] for y in range(self.height))

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)

        with open(path, "wb") as out:
            out.write(b"\x89PNG\r\n\x1a\n")
            out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)))
            out.write(chunk(b"IDAT", zlib.compress(raw, 1)))
            out.write(chunk(b"IEND", b""))


def grab_root(window=None):
    """What the X server shows on the screen, or in the window of that id."""
    target = ["-id", str(window)] if window else ["-root"]
    data = subprocess.run(["xwd", *target, "-silent"], stdout=subprocess.PIPE, check=True, timeout=DEADLINE).stdout
    fields = struct.unpack(">25I", data[:100])
    header_size, _, pixmap_format, depth, width, height = fields[:6]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    ncolours = fields[19]
    if pixmap_format != 2 or depth != 24 or bits_per_pixel not in (24, 32):
        raise Failure(f"unexpected screen format: depth {depth}, {bits_per_pixel} bits per pixel")
    n = bits_per_pixel // 8
    # Offsets of red, green and blue within one pixel's bytes.
    order = (2, 1, 0) if byte_order == 0 else ((1, 2, 3) if n == 4 else (0, 1, 2))
    start = header_size + ncolours * 12
    rgb = bytearray(width * height * 3)
    for y in range(height):
        row = data[start + y * bytes_per_line:start + y * bytes_per_line + width * n]
        for channel, offset in enumerate(order):
            rgb[y * width * 3 + channel:(y + 1) * width * 3:3] = row[offset::n]
    return Image(width, height, bytes(rgb))


# --- the session ------------------------------------------------------------------------------

PINK = (0xFF, 0x4A, 0xC4)


class Walk:
    def __init__(self, executable, output):
        self.executable, self.output = executable, output
        self.step = 0
        self.window = None
        self.app = None
        self.wm = None

    # Geometry of the window in screen coordinates.
    def geometry(self):
        values = {}
        for line in run("xdotool", "getwindowgeometry", "--shell", self.window).splitlines():
            key, _, value = line.partition("=")
            values[key] = int(value) if value.lstrip("-").isdigit() else value
        return values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]

    def shot(self, name):
        """The window's pixels now, saved as NN-name.png."""
        self.step += 1
        x, y, width, height = self.geometry()
        image = grab_root().crop(max(x, 0), max(y, 0), width, height)
        image.write_png(os.path.join(self.output, f"{self.step:02d}-{name}.png"))
        return image

    def settle(self):
        # Frames follow input within a few frames; on a loaded machine give them a moment.
        time.sleep(0.6)

    def still(self, name, box):
        """A screenshot once the window's pixels in `box` have stopped changing."""
        last = self.shot(name)

        def settled():
            nonlocal last
            time.sleep(0.3)
            now = self.shot(name)
            same = not now.differs(last, box)
            last = now
            return same

        wait_for(f"{name} to settle", settled)
        return last

    def click(self, x, y, button=1, repeat=1):
        wx, wy, _, _ = self.geometry()
        run("xdotool", "mousemove", "--sync", str(wx + x), str(wy + y))
        time.sleep(0.15)
        # Held down a moment as a hand does: a press that starts a move in the window manager
        # must still be down when the window manager takes the pointer.
        # One command for the whole gesture, so a double click's presses stay close in time.
        chain = []
        for i in range(repeat):
            chain += (["sleep", "0.12"] if i else []) + ["mousedown", str(button), "sleep", "0.08", "mouseup", str(button)]
        run("xdotool", *chain)
        self.settle()

    def drag(self, start, end):
        wx, wy, _, _ = self.geometry()
        run("xdotool", "mousemove", "--sync", str(wx + start[0]), str(wy + start[1]))
        time.sleep(0.15)
        run("xdotool", "mousedown", "1")
        time.sleep(0.2)
        steps = 6
        for i in range(1, steps + 1):
            px = start[0] + (end[0] - start[0]) * i // steps
            py = start[1] + (end[1] - start[1]) * i // steps
            run("xdotool", "mousemove", str(wx + px), str(wy + py))
            time.sleep(0.05)
        time.sleep(0.2)
        run("xdotool", "mouseup", "1")
        self.settle()

    def type(self, text):
        run("xdotool", "type", "--delay", "30", text)
        self.settle()

    def key(self, name):
        """One key, with its modifiers held down a moment before and after, as a hand does."""
        *modifiers, key = name.split("+")
        for modifier in modifiers:
            run("xdotool", "keydown", modifier)
            time.sleep(0.1)
        run("xdotool", "key", key)
        for modifier in reversed(modifiers):
            time.sleep(0.1)
            run("xdotool", "keyup", modifier)
        self.settle()

    def start(self, home, project):
        env = dict(os.environ)
        env.update({"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                    "XDG_DATA_HOME": os.path.join(home, ".local/share"),
                    "XDG_STATE_HOME": os.path.join(home, ".local/state"),
                    "XDG_CACHE_HOME": os.path.join(home, ".cache"),
                    "ASAN_OPTIONS": "detect_leaks=0"})
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        wait_for("the window manager", lambda: "window id" in run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK",
                                                                   check=False))
        self.stderr = open(os.path.join(self.output, "deskloom.stderr"), "w")
        self.app = subprocess.Popen([self.executable], env=env, cwd=project, stdout=subprocess.DEVNULL,
                                    stderr=self.stderr)

        def find_window():
            if self.app.poll() is not None:
                raise Failure(f"the executable ended with status {self.app.returncode} before its window showed")
            ids = run("xdotool", "search", "--onlyvisible", "--name", "^Morvane Loomhall$", check=False).split()
            return ids[0] if ids else None

        self.window = wait_for("the window", find_window)

    def stop(self):
        for process in (self.app, self.wm):
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


def runs(image, x, colour, y0=0, y1=None, min_length=14, tolerance=3):
    """The vertical runs (top, bottom) of `colour` in column x that are at least min_length tall."""
    found, start = [], None
    for y in range(y0, y1 or image.height):
        r, g, b = image.pixel(x, y)
        near = abs(r - colour[0]) <= tolerance and abs(g - colour[1]) <= tolerance and abs(b - colour[2]) <= tolerance
        if near and start is None:
            start = y
        elif not near and start is not None:
            if y - start >= min_length:
                found.append((start, y - 1))
            start = None
    return found


def centre(box):
    return (box[0] + box[2]) // 2, (box[1] + box[3]) // 2


# Colours of the look that mark where things are.
LAUNCH_BUTTON = (83, 28, 65)  # "Launch": pink at 30 % over the dialog
FIELD = (17, 17, 19)  # text fields and the dialog's title bar
SECTION_HEADER = (30, 30, 33)  # a collapsing section's header at rest
TERMINAL_GROUND = (6, 6, 7)
TERMINAL_OUTLINE = (32, 32, 36)
CAPTURED_OUTLINE = (0, 237, 255)


def near(pixel, colour, tolerance):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))
STOP_BUTTON = (100, 48, 61)  # "Stop and exit": rose at 35 % over the raised fill


def walk(executable, output):
    home = tempfile.mkdtemp(prefix="home-", dir=output)
    project = os.path.join(home, "project")
    os.makedirs(project)
    w = Walk(executable, output)

    def in_project(name):
        path = os.path.join(project, name)
        return lambda: os.path.exists(path) and open(path).read().strip()

    try:
        w.start(home, project)

        # The first frame is drawn once the pink "+ agent" shows in the title row.
        def add_agent_button():
            x, y, width, height = w.geometry()
            image = grab_root().crop(max(x, 0), max(y, 0), width, height)
            return image.find(PINK, (232, 0, image.width, 40))

        button = wait_for("the first frame", add_agent_button)
        w.shot("window")

        # 0. A first session opens "What's new" over the middle of the window: its title bar is
        # the first title-bar run down the middle column, and its close button sits at the bar's
        # right end.
        def notes_title():
            image = w.shot("whats-new")
            bars = [run for run in runs(image, image.width // 2, FIELD, 45, image.height // 2)
                    if run[1] - run[0] < 30]
            return bars and (image, bars[0])

        image, bar = wait_for("the \"What's new\" window", notes_title)
        middle = (bar[0] + bar[1]) // 2
        right = image.width // 2
        while right + 1 < image.width and near(image.pixel(right + 1, middle), FIELD, 3):
            right += 1
        w.click(right - 12, middle)
        wait_for("\"What's new\" to close",
                 lambda: not near(w.shot("notes-closed").pixel(image.width // 2, middle), FIELD, 3), 10)

        # 1. One click opens the menu, one click on its entry opens the launch dialog. A busy
        # machine draws the menu and then the dialog a while after the clicks: each is waited for.
        entry = (centre(button)[0] + 30, centre(button)[1] + 20)
        entry_box = (entry[0] - 40, entry[1] - 8, min(entry[0] + 120, image.width), entry[1] + 8)
        before = w.shot("before-menu")
        w.click(*centre(button))
        wait_for("the add-agent menu", lambda: w.shot("add-agent-menu").differs(before, entry_box), 20)
        w.click(*entry)

        def launch_dialog():
            image = w.shot("launch-dialog")
            launch = image.block(LAUNCH_BUTTON, (240, 60, image.width, image.height))
            return launch and (image, launch)

        try:
            image, launch = wait_for("the launch dialog", launch_dialog, 20)
        except Failure:
            raise Failure("the launch dialog did not open with one click on the menu's entry")
        # In a column near the fields' right end, past the provider row and its "Install / find
        # CLIs" (drawn in the field colour), the executable field is the last field above the
        # "CLI arguments / model settings" section's header.
        column = launch[0] + 515
        section = runs(image, column, SECTION_HEADER, 45, launch[1], min_length=12)
        fields = [run for run in runs(image, column, FIELD, 45, launch[1]) if section and run[1] < section[0][0]]
        if not fields:
            raise Failure(f"the launch dialog's executable field was not found: {section} {fields}")
        w.click(launch[0] + 200, (fields[-1][0] + fields[-1][1]) // 2)
        # A chord sent in one go, as a script sends it, still selects all: the typing replaces it.
        w.type("wrong")
        run("xdotool", "key", "--delay", "0", "ctrl+a")
        w.type("/bin/bash")
        w.shot("executable-typed")
        w.click(*centre(launch))

        # 2. The terminal shows in the inspector; one click gives it the keyboard.
        def terminal_box():
            image = w.shot("terminal")
            # The screen's ground under its outline; the main area's gradient passes through the
            # same shade but has no outline above it.
            found = [run for run in runs(image, image.width - 250, TERMINAL_GROUND, 45, None, 100, 1)
                     if near(image.pixel(image.width - 250, run[0] - 1), TERMINAL_OUTLINE, 3)]
            return found and max(found, key=lambda run: run[1] - run[0])

        top, bottom = wait_for("the terminal", terminal_box)
        _, _, width, height = w.geometry()
        w.click(width - 250, (top + bottom) // 2)
        wait_for("the terminal to take the keyboard",
                 lambda: near(w.shot("captured").pixel(width - 250, top - 1), CAPTURED_OUTLINE, 20), 10)
        w.type("printf typed-%s $((6*7)) > typed.txt")
        w.key("Return")
        if wait_for("the typed command's file", in_project("typed.txt")) != "typed-42":
            raise Failure("the typed command wrote something else")
        w.shot("typed")

        # 2a. A burst typed with no pause between keys reaches the terminal whole and in order.
        burst = "".join("abcdefghijklmnopqrstuvwxyz0123456789"[(i * 7) % 36] for i in range(200))
        w.type("cat > burst.txt")
        w.key("Return")
        started = time.monotonic()
        run("xdotool", "type", "--delay", "0", burst)
        run("xdotool", "key", "Return", "ctrl+d")
        if wait_for("the burst's file", in_project("burst.txt")) != burst:
            raise Failure("keys typed in a burst were lost or reordered")
        print(f"a burst of {len(burst)} keys arrived in {time.monotonic() - started:.2f} s")

        # 2b. Inverse video and coloured backgrounds keep their letters: each block is filled first
        # and its letters drawn over it in their own colour.
        w.type("clear; printf 'plain \\e[7m inverse \\e[0m \\e[41m red \\e[0m \\e[30;47m black on white \\e[0m\\n'")
        w.key("Return")

        def coloured_blocks():
            image = w.shot("colours")
            red = image.find((0xD9, 0x58, 0x62), (0, top, image.width, bottom), tolerance=3)
            white = image.find((0xD2, 0xDC, 0xE6), (0, top, image.width, bottom), tolerance=3)
            if not red or not white:
                return None
            # The inverse block is the long light run on the red block's top line, left of it.
            y = red[1] + 1
            light = [x for x in range(0, red[0]) if near(image.pixel(x, y), (0xF4, 0xF4, 0xF5), 3)]
            if len(light) < 40:
                return None
            inverse = (min(light), red[1], max(light), red[3])

            def count(box, test):
                return sum(1 for yy in range(box[1], box[3] + 1) for xx in range(box[0], box[2] + 1)
                           if test(image.pixel(xx, yy)))
            return {
                "inverse": count(inverse, lambda p: max(p) < 90),
                "red": count(red, lambda p: min(p) > 200),
                "black on white": count(white, lambda p: max(p) < 90),
            }

        letters = wait_for("the coloured blocks", coloured_blocks)
        for name, pixels in letters.items():
            if pixels < 20:
                raise Failure(f"the {name} block shows no letters ({pixels} letter pixels)")

        # 3. Ctrl+C without a selection interrupts the running command.
        w.type("sleep 41.5")
        w.key("Return")
        wait_for("the command to run", lambda: run("pgrep", "-x", "-f", "sleep 41.5", check=False).strip())
        w.key("ctrl+c")
        w.type("echo $? > interrupted.txt")
        w.key("Return")
        if wait_for("the interrupted command's status", in_project("interrupted.txt"), 20) != "130":
            raise Failure("Ctrl+C did not interrupt the command")

        # 4. Shift+PageUp shows older output; Shift+PageDown returns to the live screen.
        box = (width - 480, top + 2, width - 20, bottom - 2)
        w.type("clear; seq 1 400; touch counted")
        w.key("Return")
        wait_for("the counted lines", lambda: os.path.exists(os.path.join(project, "counted")))
        live = w.still("output", box)
        w.key("shift+Prior")
        wait_for("older output after Shift+PageUp", lambda: w.shot("scrolled-back").differs(live, box), 20)
        w.key("shift+Next")

        # 5. A dragged selection of the first row is copied by Ctrl+C.
        w.type("clear; printf 'COPY-ME-%s\\n' 4242; touch printed")
        w.key("Return")
        wait_for("the printed line", lambda: os.path.exists(os.path.join(project, "printed")))
        w.still("printed", box)
        row = top + 9
        w.drag((width - 493, row), (width - 25, row))
        w.shot("selected")
        w.key("ctrl+c")
        copied = wait_for("the clipboard", lambda: subprocess.run(
            ["xclip", "-o", "-selection", "clipboard"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True, timeout=10).stdout.strip(), 20)
        if copied != "COPY-ME-4242":
            raise Failure(f"the clipboard holds {copied!r} after copying the selected row")

        # 6. The title bar's button maximises through the window manager; a double click on the
        #    header's free space past the navigation restores; a drag there moves the window.
        before = w.geometry()
        w.click(width - 72, 20)
        maximised = wait_for("the maximised window", lambda: w.geometry()[2] > before[2] and w.geometry())
        time.sleep(0.5)
        w.shot("maximised")
        # A loaded machine can stretch the gap between the two presses past the double-click
        # time, as a slow hand does; the hand then double-clicks again.
        def restored_window(deadline):
            w.click(760, 20, repeat=2)
            return wait_for("the restored window", lambda: w.geometry()[2] < maximised[2] and w.geometry(), deadline)
        for _ in range(2):
            try:
                restored = restored_window(10)
                break
            except Failure:
                pass
        else:
            restored = restored_window(DEADLINE)
        w.shot("restored")
        w.drag((760, 20), (680, 80))
        wait_for("the moved window", lambda: w.geometry()[:2] != restored[:2], 10)
        time.sleep(1.0)
        moved = w.geometry()
        w.shot("moved")
        if moved[2:] != restored[2:]:
            raise Failure(f"dragging the header resized the window: {restored} -> {moved}")

        # 7. Closing asks "Stop agents and exit?" while the shell runs; "Stop and exit" ends it.
        _, _, width, height = w.geometry()
        w.click(width - 29, 20)
        image = w.shot("exit-confirmation")
        stop = image.find(STOP_BUTTON, (width // 2 - 230, height // 2 - 150, width // 2 + 230, height // 2 + 150), 3)
        if not stop:
            raise Failure("closing with a running terminal did not ask to stop the agents")
        w.click(*centre(stop))
        try:
            status = w.app.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise Failure("the window did not close after \"Stop and exit\"")
        if status != 0:
            raise Failure(f"the executable ended with status {status}")
    finally:
        w.stop()


def main():
    executable, output = sys.argv[1], sys.argv[2]
    os.makedirs(output, exist_ok=True)
    try:
        walk(executable, output)
    except Failure as failure:
        print(f"FAIL: {failure}")
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
