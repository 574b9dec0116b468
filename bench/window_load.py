#!/usr/bin/env python3
"""What the application's window costs while its terminal agents work, in a real window under one
X server (Xvfb, started here through deskloom/tests/x_server.py unless DISPLAY is set), with real
terminals.

Each case starts window_load_host (the real application object and frame loop; see
bench/window_host/window_load_host.cpp) on a fresh profile whose terminal agents start with the
application, waits until they run, and measures for MEASURE_SECONDS the CPU time of the whole
window process (every thread; the agents' own processes are not counted) and the frames it drew:

- 8 agents printing 10 lines a second, none shown        goal: under 15 % of a core
- the same with one of them shown                          goal: under 40 % of a core
- 16 agents flooding mixed log lines, one of them shown    goal: at least 30 frames a second
- 16 flooding agents and a shown shell that takes keys     goal: a key reaches the shell within
  20 ms at the 99th percentile, sent through the X server (XTest) and timed until the shell
  read the byte
- `cat` of 100 MB of mixed log lines in the one agent, shown   goal: within 1.2 times a bare
  pseudo-terminal read loop (openpty, read 4096 bytes until the end) over the same file; the
  median of five window runs against the median of six bare ones run between and around them
- a Codex agent (structured; the scripted application server runtime/tests/fixture_app_server.py
  as "codex") whose turn keeps working, shown with its inspector     goal: under 15 % of a core
- 4 such agents working, one of them shown                           goal: under 15 % of a core
- an idle Codex agent (its turn answered, nothing arriving), shown with its inspector, its composer
  given the keyboard                                                 goal: under 2 % of a core
  and no frame at all, counted as the idle window's are (bench/window_memory.py)
- a Codex turn streaming 30 message deltas a second, its conversation not shown, and 4 such turns
                                               goal: at most 12 frames a second and 5 % of a core
- the same turn with its conversation shown   (a figure to compare, no goal)

Everything runs pinned to the last CORES processors (default 4, the figure the goals are judged
by): Xvfb, the window and its agents, and the bare read loop.

Usage: bench/window_load.py [--cores N] [--only TEXT] [BUILD_DIR]   (default build/bench: window_load_host)
       --only runs the cases whose name holds TEXT ("cat", "flooding", "key", "lines/s", "codex").
"""
import ctypes
import math
import os
import pty
import select
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_memory import (EARLIEST_SAMPLE_SECONDS, Subject, describe_run, frame_counts, in_x_server, parse_arguments,  # noqa: E402
                           pin_to_cores, with_codex_agents, with_terminal_agents)

MEASURE_SECONDS = 10.0
# A turn that streams its message as a model does, until it is interrupted.
STREAM_PROMPT = "stream-forever 30"
DEADLINE_SECONDS = 60.0
KEYS = 100
# Alternating runs of the bare loop and the window's `cat`.
CAT_ROUNDS = 5
TICKS = os.sysconf("SC_CLK_TCK")

PRINTER = "i=0; while :; do i=$((i+1)); printf '\\033[32m%(%T)T\\033[0m agent {n} working on step %s\\n' -1 $i; " \
          "read -t 0.1; done"
FLOOD = "while :; do cat '{log}'; done"
# Reads the terminal byte by byte in raw mode and writes the monotonic time of each arrival to a
# named pipe, on which the benchmark sleeps: a measurement that polled for it would itself be one
# more busy process beside the floods.
KEY_PROBE = ("import os, sys, termios, time, tty\n"
             "tty.setraw(0)\n"
             "out = open(sys.argv[1], 'w', buffering=1)\n"
             "while True:\n"
             "    b = os.read(0, 1)\n"
             "    if not b: break\n"
             "    out.write(f'{time.monotonic_ns()}\\n')\n")


def mixed_log(path, megabytes=1):
    """Log lines of several kinds: coloured levels, long lines that wrap, wide characters."""
    lines, size, i = [], 0, 0
    while size < megabytes * 1024 * 1024:
        i += 1
        kind = i % 5
        if kind == 0:
            line = f"\x1b[32m2026-12-16T08:{i % 60:02d}:00Z INFO\x1b[0m request {i} served in {i % 97} ms"
        elif kind == 1:
            line = f"\x1b[33mWARN\x1b[0m retrying job {i} " + "payload " * 30
        elif kind == 2:
            line = f"\x1b[1;31mERROR\x1b[0m {i}: 处理失败 — ünïcödé ✓ " + "x" * (i % 120)
        elif kind == 3:
            line = f"    at module_{i % 13}.function_{i % 7} (src/file_{i % 31}.cpp:{i % 1000})"
        else:
            line = f"\x1b[38;5;{i % 256}m{i:08d}\x1b[0m \x1b[48;2;10;{i % 256};40mblock\x1b[0m done"
        lines.append(line)
        size += len(line.encode()) + 1
    with open(path, "w", encoding="utf-8") as out:
        out.write("\n".join(lines) + "\n")


# The shown agent waits until the window has drawn it, then times its own `cat` of the log: the
# last write of `cat` returns once the terminal has taken all but what the kernel buffers.
CAT_TIMED = "sleep 3; s=$(date +%s%N); cat '{log}'; e=$(date +%s%N); echo $((e - s)) > '{out}'; exec sleep 1000"


def bare_cat_seconds(log):
    """`cat` of the log into a pseudo-terminal that nothing but a read loop drains."""
    master, slave = pty.openpty()
    start = time.monotonic()
    child = subprocess.Popen(["cat", log], stdout=slave, stdin=subprocess.DEVNULL, close_fds=True)
    os.close(slave)
    try:
        while True:
            try:
                if not os.read(master, 4096):
                    break
            except OSError:  # EIO once every writer has closed the terminal
                break
    finally:
        os.close(master)
        child.wait()
    return time.monotonic() - start


def window_cat_seconds(build, root, log):
    """The same `cat` in a terminal agent that the real window shows."""
    home = os.path.join(root, "cat-shown")
    os.makedirs(home)
    out = os.path.join(home, "cat_ns")
    command = lambda i, home: ["/bin/bash", "-c", CAT_TIMED.replace("{log}", log).replace("{out}", out)]
    subject = Subject("cat shown", [os.path.join(build, "window_load_host")], env={"BENCH_AGENTS": "1",
                      "BENCH_SHOW": "Agent 1"}, ready_line="ready", prepare=with_terminal_agents(1, command), children=1)
    subject.start(home)
    try:
        subject.wait_ready(time.monotonic() + DEADLINE_SECONDS)
        deadline = time.monotonic() + 300
        while not (os.path.exists(out) and open(out).read().strip()):
            if time.monotonic() > deadline:
                raise SystemExit("the shown agent's cat did not finish in 300 s")
            time.sleep(0.2)
        return int(open(out).read().strip()) / 1e9
    finally:
        subject.stop()


def process_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


class Keyboard:
    """Key presses through the X server's test extension, as xdotool sends them."""

    def __init__(self):
        self.x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
        self.xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            raise SystemExit("cannot open the X display")
        self.code = self.x11.XKeysymToKeycode(self.display, self.x11.XStringToKeysym(b"a"))

    def tap(self):
        self.xtst.XTestFakeKeyEvent(self.display, self.code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.display, self.code, 0, 0)
        self.x11.XFlush(self.display)


def key_latencies(arrivals):
    """Sends KEYS taps a tenth of a second apart; the milliseconds until each reached the shell.
    arrivals is the probe's named pipe. It is opened for reading and writing, so that it never reads
    as ended before the probe has opened it."""
    keyboard = Keyboard()
    pipe = os.open(arrivals, os.O_RDWR)
    pending = b""
    latencies = []
    try:
        for _ in range(KEYS):
            sent = time.monotonic_ns()
            keyboard.tap()
            while b"\n" not in pending:
                if not select.select([pipe], [], [], 5)[0]:
                    raise SystemExit("a key never reached the shell")
                pending += os.read(pipe, 4096)
            line, pending = pending.split(b"\n", 1)
            latencies.append((int(line) - sent) / 1e6)
            time.sleep(0.1)
    finally:
        os.close(pipe)
    return latencies


def percentile(values, q):
    """The nearest-rank percentile: of 100 values, the 99th is the second worst, not the worst."""
    ordered = sorted(values)
    return ordered[max(0, math.ceil(q * len(ordered)) - 1)]


def run_case(build, root, name, count, command, show=None, keys=False):
    home = os.path.join(root, name.replace(" ", "-").replace(",", ""))
    os.makedirs(home)
    if keys:
        os.mkfifo(os.path.join(home, "keys"))
    env = {"BENCH_AGENTS": str(count)}
    if show is not None:
        env["BENCH_SHOW"] = f"Agent {show + 1}"
    subject = Subject(name, [os.path.join(build, "window_load_host")], env=env, ready_line="ready",
                      prepare=with_terminal_agents(count, command), children=count)
    subject.start(home)
    try:
        subject.wait_ready(time.monotonic() + DEADLINE_SECONDS)
        time.sleep(2.0)  # the agents' first output is drawn
        if keys:
            subprocess.run(["xdotool", "search", "--name", "Deskloom load", "windowfocus", "--sync"], check=False,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
        cpu, drawn, start = process_cpu_seconds(subject.process.pid), frame_counts(subject), time.monotonic()
        latencies = key_latencies(os.path.join(home, "keys")) if keys else None
        remaining = MEASURE_SECONDS - (time.monotonic() - start)
        if remaining > 0:
            time.sleep(remaining)
        elapsed = time.monotonic() - start
        counts = frame_counts(subject)
        rate = {key: (counts[key] - drawn[key]) / elapsed for key in counts}
        # Frames put on screen: a frame in which nothing shown changed is run but not drawn.
        result = {"cpu": (process_cpu_seconds(subject.process.pid) - cpu) / elapsed,
                  "fps": rate["part"] + rate["whole"],
                  "drawn": f"{rate['frames']:.1f} frames/s run: {rate['part']:.1f} drawn in part, "
                           f"{rate['whole']:.1f} whole, {rate['unchanged']:.1f} unchanged",
                  "latencies": latencies}
    finally:
        subject.stop()
    return result


# The middle of the inspector's composer in the 1380 x 850 window, in window coordinates.
COMPOSER = (1125, 775)


def click_composer(done):
    """Clicks in the shown agent's composer through the X server, as a hand does, once a second
    until `done` is set (the window said its composer has the keyboard)."""
    while not done.is_set():
        subprocess.run(["xdotool", "search", "--name", "Deskloom load", "mousemove", "--window", "%1",
                        str(COMPOSER[0]), str(COMPOSER[1]), "click", "1"], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
        done.wait(1.0)


def run_codex_case(build, root, name, count, until, focus=False, prompt=None, shown=True):
    """`count` restored Codex agents, each given one prompt (`prompt`, else "hang": a turn that
    keeps working; "hello": a turn that answers and ends), "Codex 1" shown unless not `shown`;
    measured once every turn runs (`until` "working") or every agent answered ("answered"), and the
    window settled for 2 s."""
    home = os.path.join(root, name.replace(" ", "-").replace(",", ""))
    os.makedirs(home)
    env = {"BENCH_AGENTS": "0", "BENCH_CHATS": str(count),
           "BENCH_PROMPT": prompt or ("hang" if until == "working" else "hello"), "BENCH_UNTIL": until,
           "BENCH_FOCUS_COMPOSER": "1" if focus else "0",
           "PATH": os.path.join(home, "bin") + os.pathsep + os.environ.get("PATH", "")}
    if shown:
        env["BENCH_SHOW_CHAT"] = "Codex 1"
    subject = Subject(name, [os.path.join(build, "window_load_host")], env=env, ready_line="ready",
                      prepare=with_codex_agents(count), children=count)
    subject.start(home)
    clicked = threading.Event()
    clicker = threading.Thread(target=click_composer, args=(clicked,), daemon=True) if focus else None
    try:
        if clicker:
            clicker.start()
        subject.wait_ready(time.monotonic() + DEADLINE_SECONDS)
        clicked.set()
        # Start-up work (the first update check) is over by then, as for the idle window.
        time.sleep(max(2.0, subject.started + EARLIEST_SAMPLE_SECONDS - time.monotonic()))
        cpu, drawn, start = process_cpu_seconds(subject.process.pid), frame_counts(subject), time.monotonic()
        time.sleep(MEASURE_SECONDS)
        elapsed = time.monotonic() - start
        counts = frame_counts(subject)
        ran = {key: counts[key] - drawn[key] for key in counts}
        rate = {key: ran[key] / elapsed for key in ran}
        return {"cpu": (process_cpu_seconds(subject.process.pid) - cpu) / elapsed, "frames": ran["frames"],
                "rate": rate["frames"],
                "drawn": f"{rate['frames']:.1f} frames/s run: {rate['part']:.1f} drawn in part, "
                         f"{rate['whole']:.1f} whole, {rate['unchanged']:.1f} unchanged"}
    finally:
        subject.stop()


def main():
    arguments = parse_arguments("What the application's window costs while its terminal agents work.")
    chosen = pin_to_cores(arguments.cores)
    in_x_server(__file__, arguments)
    print(describe_run(chosen), flush=True)
    build = arguments.build
    with tempfile.TemporaryDirectory(prefix="window-load-") as root:
        log = os.path.join(root, "mixed.log")
        mixed_log(log)
        printer = lambda i, home: ["/bin/bash", "-c", PRINTER.replace("{n}", str(i + 1))]
        flood = lambda i, home: ["/bin/bash", "-c", FLOOD.replace("{log}", log)]
        probe = lambda i, home: (["/usr/bin/python3", "-c", KEY_PROBE, os.path.join(home, "keys")] if i == 16
                                 else flood(i, home))
        rows = []
        wanted = lambda name: arguments.only in name
        for name, shown_agent in (("8 agents at 10 lines/s, none shown", None), ("8 agents at 10 lines/s, one shown", 0)):
            if wanted(name):
                case = run_case(build, root, name, 8, printer, show=shown_agent)
                goal = 0.15 if shown_agent is None else 0.40
                rows.append((name, f"{case['cpu'] * 100:.1f} % of a core, {case['drawn']}",
                             f"under {goal * 100:.0f} %", case["cpu"] < goal))
        if wanted("16 flooding agents, one shown"):
            floods = run_case(build, root, "16 flooding agents, one shown", 16, flood, show=0)
            rows.append(("16 flooding agents, one shown", f"{floods['drawn']}, "
                         f"{floods['cpu'] * 100:.1f} % of a core", "at least 30 frames/s", floods["fps"] >= 30))
        if wanted("key to the shell beside 16 floods"):
            typing = run_case(build, root, "16 flooding agents, a shown shell typed into", 17, probe, show=16, keys=True)
            p50, p99 = percentile(typing["latencies"], 0.5), percentile(typing["latencies"], 0.99)
            rows.append(("key to the shell beside 16 floods", f"p50 {p50:.1f} ms, p99 {p99:.1f} ms, "
                         f"worst {max(typing['latencies']):.1f} ms", "p99 within 20 ms", p99 <= 20))
        if wanted("cat of 100 MB in the shown agent"):
            big = os.path.join(root, "mixed-100.log")
            mixed_log(big, 100)
            # A pseudo-terminal's throughput here swings by half from one run to the next (how the
            # writer, the kernel's worker and the reader fall on the processors), so the two
            # alternate and their medians are compared.
            bare, shown_cat = [], []
            for round_ in range(CAT_ROUNDS):
                bare.append(bare_cat_seconds(big))
                shown_cat.append(window_cat_seconds(build, os.path.join(root, f"round-{round_}"), big))
            bare.append(bare_cat_seconds(big))
            ratio = statistics.median(shown_cat) / statistics.median(bare)
            rows.append(("cat of 100 MB in the shown agent", f"median {statistics.median(shown_cat):.2f} s "
                         f"({', '.join(f'{t:.2f}' for t in shown_cat)}) against a bare read loop's median "
                         f"{statistics.median(bare):.2f} s ({', '.join(f'{t:.2f}' for t in bare)}): {ratio:.2f} times",
                         "within 1.2 times", ratio <= 1.2))
        for name, count in (("codex turn working, shown", 1), ("4 codex turns working, one shown", 4)):
            if wanted(name):
                case = run_codex_case(build, root, name, count, "working")
                rows.append((name, f"{case['cpu'] * 100:.1f} % of a core, {case['drawn']}", "under 15 %",
                             case["cpu"] < 0.15))
        name = "idle codex agent shown, its composer clicked"
        if wanted(name):
            case = run_codex_case(build, root, name, 1, "answered", focus=True)
            rows.append((name, f"{case['cpu'] * 100:.1f} % of a core, {case['frames']} frames run in "
                         f"{MEASURE_SECONDS:.0f} s ({case['drawn']})", "under 2 % and no frame",
                         case["cpu"] < 0.02 and case["frames"] == 0))
        for name, count, shown in (("codex turn streaming, not shown", 1, False),
                                   ("4 codex turns streaming, none shown", 4, False),
                                   ("codex turn streaming, shown", 1, True)):
            if wanted(name):
                case = run_codex_case(build, root, name, count, "working", prompt=STREAM_PROMPT, shown=shown)
                figure = f"{case['cpu'] * 100:.1f} % of a core, {case['drawn']}"
                if shown:
                    rows.append((name, figure, "a figure to compare", True))
                else:
                    rows.append((name, figure, "at most 12 frames/s and 5 %",
                                 case["rate"] <= 12 and case["cpu"] <= 0.05))
    for name, figure, goal, met in rows:
        print(f"{name}: {figure} (goal: {goal}) {'met' if met else 'MISSED'}")


if __name__ == "__main__":
    main()
