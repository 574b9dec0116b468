#!/usr/bin/python3
"""A keystroke on the viewer to its echo drawn on the viewer, over the direct path between two
computers: the end-to-end setup of the two-computer journey (deskloom/tests/two_computers.py: two
network namespaces behind NAT, the loopback identity and discovery services with the signaling
gateway, coturn, an X server and keyring per side) with two real windows of the whole application.

The host signs in, allows administration from its other devices and starts a terminal agent
(bash, its prompt set to "> "); the viewer signs in, opens the host's workspace, opens the
terminal beside its floor and puts the keyboard in the terminal's line field (a remote terminal
has no other keyboard path). Then KEYS short lines ("k0", "k1", …) are typed there through the
viewer's X server (XTest), each sent with Return (an unmeasured "clear" every fourth line keeps the
prompt within the panel's rows). Each is timed from the Return until the viewer's
window has drawn the prompt line with that line after it (the window writes every text run of each
frame whose text changed to its screen file; the file is watched every half millisecond). A line
travels as a terminal command through the host's durable receipt road, the pseudo-terminal's echo
comes back in the host's next sample of the terminal document.

Goal: at the 99th percentile within 100 ms on loopback. Each run prints p50 and p99 with the
machine's load: the load average as the run began, and the share of the run's time in which some
task of the machine waited for a processor and for the disk (the kernel's pressure figures); the
summary is the median and range of the runs. Other work on the machine (builds, fuzzers) counts:
the windows' processors are shared, and the receipt is written to the disk they write to.

With --stages the windows write their trace lines (LOOMHALL_TRACE) and each run also prints when,
after the Return, each stage of the road was reached (median and 90th percentile over the lines):
the viewer's command queued, the host taking it, its admission, the save of the accepted receipt,
the dispatch, the terminal's input, the terminal's answer seen by the host, the terminal's sample
with a batch, the document applied on the viewer, and the echo drawn; then the accepted receipt's
way to the disk alone (from the admission until its save is done: the save, after any save still
under way) and how much of the keystrokes over 100 ms it took; then, with both windows idle for
10 s after the last line (the viewer still subscribed, and neither window looking for the driver's
request files), each window's frames a second.

Usage: flock /tmp/bench-cores.lock taskset -c 4-7 bench/remote_keystroke.py [--runs N] [--keys N] [--stages] [BUILD_DIR]
(default build/bench, which holds deskloom_window; root is needed for the namespaces).
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from window_load import Keyboard, percentile  # noqa: E402

GAP_SECONDS = 0.3
# After the last line, how long both windows stand idle while the host's frames are counted.
IDLE_SECONDS = 10.0
ECHO_DEADLINE_SECONDS = 10.0
PROMPT = "> "
HINT = "Type a line for this process\u2026"

# The setup, in the journey's language: the hands' shell functions are the window tests' own.
SETUP = r"""
set -u
root="$1"; script="$2"; keys="$3"; result="$4"

publish_with_administration
start_terminal_agent

side viewer; open_window; sign_in
wait_for 'shows "DESKFORGE · Studio desk"' || fail rows
wait_for hosting || fail viewer-hosting
click "DESKFORGE · Studio desk"
wait_for 'grep -q "^Connected directly" "$out/remote"' || fail connected
wait_for 'shows "Agent 1"' || fail viewer-sees-terminal
click_until "Agent 1" 'shows "Send line"' || fail remote-terminal
wait_for 'shows "Save activity" && shows "Live output"' || fail remote-screen
set -- $(settled at "Type a line for this process…"); [ $# -eq 2 ] || fail line-field
field="$1 $2"
click_xy $field
xdotool type --delay 30 "PS1='> '"
press Return
wait_for 'grep -q "^>	" "$scr"' || fail prompt
# Return leaves the field, so each line begins with a click on it.
ip netns exec "$ns" /usr/bin/python3 "$script" --measure "$scr" "$keys" "$result" "$wid" $field || fail measure
echo measured
side viewer; finish
side host; finish
exit 0
"""


def shell_functions():
    """The window tests' shell functions and the two-computer journey's hands of both sides, read
    from their one definition."""
    parts = []
    for source, names in (("deskloom/tests/window_test_support.hpp", ("kShellFunctions", "kScreenFunctions")),
                          ("deskloom/tests/two_computers_window_test.cpp", ("kSides",))):
        with open(os.path.join(ROOT, source)) as header:
            text = header.read()
        for name in names:
            found = re.search(name + r' = R"SH\((.*?)\)SH";', text, re.S)
            if not found:
                raise SystemExit("%s has no %s" % (source, name))
            parts.append(found.group(1))
    return "".join(parts)


class Keys(Keyboard):
    """window_load's keyboard, with any key by its name."""

    def tap_key(self, name):
        code = self.x11.XKeysymToKeycode(self.display, self.x11.XStringToKeysym(name))
        self.xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
        self.x11.XFlush(self.display)


def shows_line(screen, text):
    """Whether the screen file holds a run that reads exactly `text` (a trailing blank dropped)."""
    wanted = text.rstrip(" ")
    try:
        with open(screen) as shown:
            return any(line.split("\t", 1)[0] == wanted for line in shown)
    except FileNotFoundError:
        return False


def wait_drawn(screen, text, sent_ns):
    """Milliseconds from `sent_ns` until the screen file shows `text`, watched every 0.5 ms."""
    last = None
    deadline = time.monotonic() + ECHO_DEADLINE_SECONDS
    while time.monotonic() < deadline:
        try:
            stamp = os.stat(screen).st_mtime_ns
        except FileNotFoundError:
            stamp = None
        if stamp != last:
            last = stamp
            if shows_line(screen, text):
                return (time.monotonic_ns() - sent_ns) / 1e6
        time.sleep(0.0005)
    raise SystemExit("the echo of %r was never drawn" % text)


def wait_gone(screen, text):
    """Waits until the screen file no longer shows `text`."""
    deadline = time.monotonic() + ECHO_DEADLINE_SECONDS
    while shows_line(screen, text):
        if time.monotonic() > deadline:
            raise SystemExit("%r stayed on the screen" % text)
        time.sleep(0.005)


def measure(screen, keys, result, window, x, y):
    keyboard = Keys()
    latencies = []
    times = []
    for n in range(keys):
        line = "k%d" % n
        def enter(text):
            # The last line leaves the field once the host's receipt says it was written.
            wait_drawn(screen, HINT, time.monotonic_ns())
            subprocess.run(["xdotool", "mousemove", "--window", window, x, y, "click", "1"], check=True)
            time.sleep(0.1)
            for character in text:
                keyboard.tap_key(b"space" if character == " " else character.encode())
            # The line is in the field before its Return, as a person's is: XTest types a whole
            # line at once, and the window takes one key a frame, so a Return pressed at once
            # would wait for the frames of the keys before it.
            wait_drawn(screen, text, time.monotonic_ns())
        # The panel shows the top rows of the host's screen: every few lines, an unmeasured
        # "clear" brings the prompt back to the top.
        if n and n % 4 == 0:
            enter("clear")
            keyboard.tap_key(b"Return")
            wait_gone(screen, PROMPT + "k%d" % (n - 1))
        enter(line)
        sent = time.monotonic_ns()
        keyboard.tap_key(b"Return")
        latencies.append(wait_drawn(screen, PROMPT + line, sent))
        times.append((sent // 1000, sent // 1000 + int(latencies[-1] * 1000)))
        time.sleep(GAP_SECONDS)
    with open(result, "w") as out:
        out.write("\n".join("%.3f" % value for value in latencies) + "\n")
    with open(result + ".times", "w") as out:
        out.write("".join("%d %d\n" % pair for pair in times))
    # Nothing changes now: the viewer still follows its documents, and the host serves its samples.
    # Both windows stop looking for the driver's request files, so that their frames are only
    # those the program asks for itself.
    sides = os.path.dirname(os.path.dirname(screen))
    for side in ("host", "viewer"):
        open(os.path.join(sides, side, "still"), "w").close()
    time.sleep(2.0)
    idle_from = time.monotonic_ns() // 1000
    time.sleep(IDLE_SECONDS)
    with open(result + ".idle", "w") as out:
        out.write("%d %d\n" % (idle_from, time.monotonic_ns() // 1000))


# The road's stages in their order, as the windows' trace lines name them (a prefix of the line).
STAGES = (
    ("viewer", "viewer: command queued", ""),
    ("host", "host: command taken", ""),
    ("host", "host: admitted", ""),
    ("host", "host: save done", ""),
    ("host", "host: dispatched", ""),
    ("host", "host: operation ran", ""),
    ("host", "host: terminal answered", ""),
    ("host", "host: terminal sample batch", ""),
    ("viewer", "viewer: document applied", '"terminal"'),
)


def trace_lines(folder):
    """(microseconds, stage) of every trace line in a side's standard error, in time order."""
    lines = []
    for name in sorted(os.listdir(folder)):
        if not name.startswith("stderr"):
            continue
        with open(os.path.join(folder, name), errors="replace") as err:
            for line in err:
                parts = line.rstrip("\n").split(" ", 2)
                if len(parts) == 3 and parts[0] == "trace" and parts[1].isdigit():
                    lines.append((int(parts[1]), parts[2]))
    return sorted(lines)


def stages(out, result):
    """For each keystroke, when each stage was first reached after the one before it (ms after the
    Return); prints the median and 90th percentile of each stage over the keystrokes."""
    sides = {side: trace_lines(os.path.join(out, side)) for side in ("host", "viewer")}
    with open(result + ".times") as pairs:
        keystrokes = [tuple(int(v) for v in line.split()) for line in pairs if line.strip()]
    reached = [[] for _ in STAGES]
    for sent, drawn in keystrokes:
        at = sent
        for n, (side, stage, holding) in enumerate(STAGES):
            found = next((t for t, s in sides[side] if t >= at and s.startswith(stage) and holding in s), None)
            if found is None or found > drawn:
                break
            reached[n].append((found - sent) / 1000.0)
            at = found
    for n, (side, stage, holding) in enumerate(STAGES):
        values = sorted(reached[n])
        if values:
            print("  %-40s median %7.1f ms  p90 %7.1f ms  (%d lines)" % (
                stage, statistics.median(values), percentile(values, 0.9), len(values)))
    with open(result + ".idle") as idle:
        idle_from, idle_to = (int(v) for v in idle.read().split())
    for side in ("host", "viewer"):
        frames = sum(1 for t, s in sides[side] if idle_from <= t < idle_to and s == "frame")
        print("  %s frames while nothing changes: %.1f a second" % (side, frames / ((idle_to - idle_from) / 1e6)))
    drawn = sorted((d - s) / 1000.0 for s, d in keystrokes)
    print("  %-40s median %7.1f ms  p90 %7.1f ms" % ("echo drawn on the viewer", statistics.median(drawn),
                                                     percentile(drawn, 0.9)))
    saves, slow, slow_saved = [], 0.0, 0.0
    for sent, drawn_at in keystrokes:
        admitted = next((t for t, s in sides["host"] if t >= sent and s == "host: admitted"), None)
        saved = next((t for t, s in sides["host"] if admitted and t >= admitted and s == "host: save done"), None)
        if saved is None or saved > drawn_at:
            continue
        saves.append((saved - admitted) / 1000.0)
        if drawn_at - sent > 100000:
            slow += (drawn_at - sent) / 1000.0
            slow_saved += saves[-1]
    if saves:
        print("  %-40s median %7.1f ms  p90 %7.1f ms  max %.1f ms" % (
            "accepted receipt on disk, from admission", statistics.median(saves), percentile(saves, 0.9), max(saves)))
        over = sum(1 for s, d in keystrokes if d - s > 100000)
        print("  keystrokes over 100 ms: %d%s" % (over, ", %.0f %% of their time in that save" % (
            100 * slow_saved / slow) if slow else ""))


def machine_load():
    """The 1-minute load average, and the microseconds so far in which some task of the machine
    waited for a processor and for the disk (none where the kernel keeps no pressure figures)."""
    stalls = []
    for resource in ("cpu", "io"):
        try:
            with open("/proc/pressure/" + resource) as pressure:
                some = next(line for line in pressure if line.startswith("some "))
            stalls.append(int(some.split("total=")[1]))
        except (OSError, StopIteration, IndexError, ValueError):
            stalls.append(None)
    return os.getloadavg()[0], stalls, time.monotonic()


def load_text(before, after):
    """The run's load: the average as it began and the shares of its time spent waiting."""
    average, stalls, began = before
    seconds = after[2] - began
    waits = ["waits for %s %.0f %%" % (name, (later - earlier) / 1e4 / seconds)
             for name, earlier, later in zip(("a processor", "the disk"), stalls, after[1])
             if earlier is not None and later is not None]
    return "load %.1f" % average + "".join(", " + wait for wait in waits)


def one_run(build, keys, keep, traced=False):
    out = tempfile.mkdtemp(prefix="remote-keystroke-")
    try:
        journey = os.path.join(out, "journey.sh")
        with open(journey, "w") as script:
            script.write(shell_functions() + SETUP)
        result = os.path.join(out, "latencies")
        env = dict(os.environ, JOURNEY_LIMIT="300")
        if traced:
            env["LOOMHALL_TRACE"] = "1"
        said = subprocess.run([sys.executable, os.path.join(ROOT, "deskloom/tests/two_computers.py"), out,
                               os.path.join(build, "deskloom_window"), journey, os.path.abspath(__file__), str(keys),
                               result], env=env, stdout=subprocess.PIPE, text=True).stdout
        if "measured" not in said or not os.path.exists(result):
            raise SystemExit("the run failed:\n" + said)
        if traced:
            stages(out, result)
        with open(result) as values:
            return [float(line) for line in values if line.strip()]
    finally:
        if keep:
            print("the run's windows' output is kept in %s" % out)
        else:
            shutil.rmtree(out, ignore_errors=True)


def main():
    if len(sys.argv) == 8 and sys.argv[1] == "--measure":
        measure(sys.argv[2], int(sys.argv[3]), sys.argv[4], *sys.argv[5:8])
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--keys", type=int, default=100)
    parser.add_argument("--keep", action="store_true", help="keep each run's folder (screens, errors)")
    parser.add_argument("--stages", action="store_true", help="trace the windows and print each stage's times")
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build/bench"))
    arguments = parser.parse_args()
    arguments.build = os.path.abspath(arguments.build)
    if not os.path.exists(os.path.join(arguments.build, "deskloom_window")):
        raise SystemExit("no deskloom_window in %s" % arguments.build)
    p50s, p99s = [], []
    for run in range(arguments.runs):
        before = machine_load()
        latencies = one_run(arguments.build, arguments.keys, arguments.keep, arguments.stages)
        p50s.append(percentile(latencies, 0.5))
        p99s.append(percentile(latencies, 0.99))
        print("run %d: %d keystrokes, p50 %.1f ms, p99 %.1f ms (%s)" % (
            run + 1, len(latencies), p50s[-1], p99s[-1], load_text(before, machine_load())), flush=True)
    for name, values in (("p50", p50s), ("p99", p99s)):
        print("keystroke to echo drawn, %s: median %.1f ms, range %.1f to %.1f ms (goal: p99 within 100 ms)"
              % (name, statistics.median(values), min(values), max(values)))


if __name__ == "__main__":
    main()
