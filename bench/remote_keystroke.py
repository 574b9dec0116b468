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

Goal: at the 99th percentile within 100 ms on loopback. Each run prints p50 and p99; the summary
is the median and range of the runs.

Usage: flock /tmp/bench-cores.lock taskset -c 4-7 bench/remote_keystroke.py [--runs N] [--keys N] [BUILD_DIR]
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
    for n in range(keys):
        line = "k%d" % n
        def enter(text):
            # The last line leaves the field once the host's receipt says it was written.
            wait_drawn(screen, HINT, time.monotonic_ns())
            subprocess.run(["xdotool", "mousemove", "--window", window, x, y, "click", "1"], check=True)
            time.sleep(0.1)
            for character in text:
                keyboard.tap_key(b"space" if character == " " else character.encode())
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
        time.sleep(GAP_SECONDS)
    with open(result, "w") as out:
        out.write("\n".join("%.3f" % value for value in latencies) + "\n")


def one_run(build, keys, keep):
    out = tempfile.mkdtemp(prefix="remote-keystroke-")
    try:
        journey = os.path.join(out, "journey.sh")
        with open(journey, "w") as script:
            script.write(shell_functions() + SETUP)
        result = os.path.join(out, "latencies")
        env = dict(os.environ, JOURNEY_LIMIT="300")
        said = subprocess.run([sys.executable, os.path.join(ROOT, "deskloom/tests/two_computers.py"), out,
                               os.path.join(build, "deskloom_window"), journey, os.path.abspath(__file__), str(keys),
                               result], env=env, stdout=subprocess.PIPE, text=True).stdout
        if "measured" not in said or not os.path.exists(result):
            raise SystemExit("the run failed:\n" + said)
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
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build/bench"))
    arguments = parser.parse_args()
    arguments.build = os.path.abspath(arguments.build)
    if not os.path.exists(os.path.join(arguments.build, "deskloom_window")):
        raise SystemExit("no deskloom_window in %s" % arguments.build)
    p50s, p99s = [], []
    for run in range(arguments.runs):
        latencies = one_run(arguments.build, arguments.keys, arguments.keep)
        p50s.append(percentile(latencies, 0.5))
        p99s.append(percentile(latencies, 0.99))
        print("run %d: %d keystrokes, p50 %.1f ms, p99 %.1f ms" % (run + 1, len(latencies), p50s[-1], p99s[-1]),
              flush=True)
    for name, values in (("p50", p50s), ("p99", p99s)):
        print("keystroke to echo drawn, %s: median %.1f ms, range %.1f to %.1f ms (goal: p99 within 100 ms)"
              % (name, statistics.median(values), min(values), max(values)))


if __name__ == "__main__":
    main()
