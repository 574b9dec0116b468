#!/usr/bin/env python3
"""Resident memory of the application's window against a bare Dear ImGui window.

Starts, in one X server (Xvfb, started here through xvfb-run unless DISPLAY is set), the real
window and a bare SDL2 + OpenGL window that has drawn one Dear ImGui frame with the toolkit's
default font, waits until each one's resident size has settled, and prints both sizes and
their difference. Goal: the window holds at most 30 MB more than the bare one.

Usage: bench/window_memory.py [BUILD_DIR]   (default build/bench: deskloom, bare_imgui_window)

Each measured program is a Subject; a scenario is the list of subjects started in one run.
More subjects (for example the window with running terminal agents) are added to SCENARIO.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

GOAL_MB = 30.0
SETTLE_SECONDS = 1.5  # the resident size must hold still this long
DEADLINE_SECONDS = 60.0


class Subject:
    """A program to measure: how to start it and how to know it is on screen."""

    def __init__(self, name, argv, env=None, ready_line=None):
        self.name = name
        self.argv = argv
        self.env = env or {}
        self.ready_line = ready_line  # a line on standard output that says the frame is drawn
        self.process = None

    def start(self, home):
        env = dict(os.environ)
        env.update({
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_STATE_HOME": os.path.join(home, "state"),
        })
        env.update(self.env)
        self.process = subprocess.Popen(self.argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)

    def wait_ready(self, deadline):
        if self.ready_line is None:
            return
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                raise SystemExit(f"{self.name} ended before it was ready")
            if line.strip() == self.ready_line:
                return
        raise SystemExit(f"{self.name} was not ready in time")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.stdin.close()
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def resident_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise SystemExit(f"no resident size for process {pid}")


def settled_resident_kib(subject, deadline):
    """The resident size once it has not changed for SETTLE_SECONDS."""
    last, since = None, time.monotonic()
    while time.monotonic() < deadline:
        if subject.process.poll() is not None:
            raise SystemExit(f"{subject.name} exited with status {subject.process.returncode}")
        now_kib = resident_kib(subject.process.pid)
        if now_kib != last:
            last, since = now_kib, time.monotonic()
        elif time.monotonic() - since >= SETTLE_SECONDS:
            return now_kib
        time.sleep(0.1)
    return last


def scenario(build):
    return [
        Subject("deskloom window", [os.path.join(build, "deskloom")]),
        Subject("bare ImGui window", [os.path.join(build, "bare_imgui_window")], ready_line="ready"),
    ]


def measure(subjects):
    sizes = {}
    with tempfile.TemporaryDirectory(prefix="window-memory-") as home:
        try:
            for subject in subjects:
                subject.start(home)
            deadline = time.monotonic() + DEADLINE_SECONDS
            for subject in subjects:
                subject.wait_ready(deadline)
            for subject in subjects:
                sizes[subject.name] = settled_resident_kib(subject, deadline)
        finally:
            for subject in subjects:
                subject.stop()
    return sizes


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "bench")
    if not os.environ.get("DISPLAY"):
        if not shutil.which("xvfb-run"):
            raise SystemExit("xvfb-run is needed to open the windows")
        command = ["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", sys.executable, os.path.abspath(__file__), build]
        raise SystemExit(subprocess.call(command))
    sizes = measure(scenario(build))
    for name, kib in sizes.items():
        print(f"{name}: {kib / 1024:.1f} MiB resident")
    window, bare = sizes["deskloom window"], sizes["bare ImGui window"]
    difference_mb = (window - bare) * 1024 / 1e6
    print(f"difference: {(window - bare) / 1024:.1f} MiB = {difference_mb:.1f} MB "
          f"(goal: at most {GOAL_MB:.0f} MB) {'met' if difference_mb <= GOAL_MB else 'MISSED'}")


if __name__ == "__main__":
    main()
