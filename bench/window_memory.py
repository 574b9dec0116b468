#!/usr/bin/env python3
"""Resident memory of the application's window against a bare Dear ImGui window.

Starts, in one X server (Xvfb, started here through deskloom/tests/x_server.py unless DISPLAY is
set), the real window, the real window running 8 terminal agents (started with the application from saved
launch profiles; their own processes are not counted), the same once the 8 have filled their
scrollbacks, the same with 16 full scrollbacks, the real window (window_load_host, which counts its frames) whose workspace has 8
shared panel plugins whose tabs are not shown, and a bare SDL2 + OpenGL window that has drawn one
Dear ImGui frame with the toolkit's default font; waits until start-up work is over (15 s) and
each one's resident size has settled, and prints the sizes and each window's difference from the
bare one. Goal: each window holds at most 30 MB more than the bare one.

Beside the resident size it prints the difference in anonymous memory (RssAnon: heaps, thread
arenas, stacks), which is what the application itself allocates: the bare window's file pages
(shared libraries, fonts, Mesa) swing by megabytes from one run to the next. Every window starts
with this version's release notes marked as seen, as a user's window does after its first start.

Everything runs pinned to the last CORES processors (default 4, the figure the goals are judged
by): Xvfb, the windows and their agents.

The window with idle plugins is then watched for IDLE_SECONDS more: its plugins run but nothing
of theirs is on screen, so it draws no frame at all (goal: none).

Usage: bench/window_memory.py [--cores N] [--only TEXT] [--mappings] [BUILD_DIR]
       (default build/bench: deskloom, window_load_host, bare_imgui_window; --only measures the
       windows whose name holds TEXT, beside the bare one)

Each measured program is a Subject; a scenario is the list of subjects started in one run.
More subjects (for example the window with running terminal agents) are added to SCENARIO.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

GOAL_MB = 30.0
SETTLE_SECONDS = 1.5  # the resident size must hold still this long
# Start-up work (the first update check, the provider scan) is over by then: no sample is taken
# before.
EARLIEST_SAMPLE_SECONDS = 15.0
DEADLINE_SECONDS = 90.0
IDLE_SECONDS = 10.0
MAPPINGS_SHOWN = 25
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Runs a command with a private X server of its own.
X_SERVER = os.path.join(ROOT, "deskloom", "tests", "x_server.py")
DEFAULT_CORES = 4


def program_version():
    """The version whose release notes a window opens with until they are marked as seen."""
    with open(os.path.join(ROOT, "deskloom", "src", "app_updates", "app_updates.hpp"), encoding="utf-8") as header:
        found = re.search(r'program_version = "([^"]+)"', header.read())
    if not found:
        raise SystemExit("cannot find the program's version in app_updates.hpp")
    return found.group(1)


class Subject:
    """A program to measure: how to start it and how to know it is on screen."""

    def __init__(self, name, argv, env=None, ready_line=None, prepare=None, children=0, counts_idle_frames=False):
        self.name = name
        self.argv = argv
        self.env = env or {}
        self.ready_line = ready_line  # a line on standard output that says the frame is drawn
        self.prepare = prepare  # writes what the program finds in its HOME at start
        self.children = children  # processes it starts before it counts as ready
        self.counts_idle_frames = counts_idle_frames  # answers SIGUSR1 with "frames N"
        self.process = None

    def start(self, home):
        if self.prepare:
            self.prepare(home)
        env = dict(os.environ)
        env.update({
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_STATE_HOME": os.path.join(home, "state"),
        })
        env.update(self.env)
        self.started = time.monotonic()
        self.process = subprocess.Popen(self.argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)

    def wait_ready(self, deadline):
        while len(child_processes(self.process.pid)) < self.children:
            if time.monotonic() >= deadline or self.process.poll() is not None:
                raise SystemExit(f"{self.name} did not start its {self.children} agents")
            time.sleep(0.1)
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


def child_processes(pid):
    children = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children", encoding="ascii") as listed:
                children += listed.read().split()
        except FileNotFoundError:
            pass
    return children


def write_settings(home, profiles, plugins, conversations=()):
    """The settings document of one workspace with these launch profiles, plugin entries and saved
    conversations, whose identities start at 5 (in that order)."""
    project = os.path.join(home, "project")
    os.makedirs(project, exist_ok=True)
    folder = os.path.join(home, "config", "agentdeskloom")
    os.makedirs(folder, exist_ok=True)
    document = {
        "remote_administration": False, "campus_reduced_motion": False, "campus_provider_colors": {},
        "accounts": [], "account_environments": {}, "restore_agents": True, "release_notes_seen": program_version(),
        "version": 1, "next_identity": 5 + len(profiles) + len(plugins) + len(conversations),
        "workspaces": [{
            "collaboration": {"specialties": {}, "links": [], "rules": [], "positions": {}},
            "id": 1, "room_frames": {}, "name": "DESKFORGE", "directory": project,
            "groups": ["Build", "Review", "Research"], "group_ids": [2, 3, 4],
            "seats": [max(len(profiles) + len(conversations), 1), 4, 6],
            "plugins": plugins}],
        "remote_workspace_bindings": {}, "profiles": profiles, "conversations": list(conversations),
        "session_history": [],
        "tasks": [],
    }
    with open(os.path.join(folder, "workspaces.json"), "w", encoding="utf-8") as out:
        json.dump(document, out)


def with_terminal_agents(count, commands=None):
    """Writes a settings document whose workspace starts `count` terminals with the app: bash, or
    for agent i the program and arguments commands(i, home) when given."""

    def prepare(home):
        command = commands or (lambda i, home: ["/bin/bash"])
        profiles = [{"id": 5 + i, "own_history": True, "account_id": None, "name": f"Agent {i + 1}", "workspace": 0,
                     "group": 0, "executable": command(i, home)[0], "args": command(i, home)[1:], "startup": True}
                    for i in range(count)]
        write_settings(home, profiles, [])

    return prepare


# Runs the scripted Codex application server (runtime/tests/fixture_app_server.py) as "codex".
CODEX_STAND_IN = "#!/bin/sh\nexec /usr/bin/python3 '{script}' \"$@\"\n"


def with_codex_agents(count):
    """Writes a settings document whose workspace restores `count` saved Codex conversations
    ("Codex 1"...) with the app, and puts the scripted Codex application server in HOME/bin as
    "codex" (the subject's PATH must start there)."""

    def prepare(home):
        folder = os.path.join(home, "bin")
        os.makedirs(folder, exist_ok=True)
        shim = os.path.join(folder, "codex")
        with open(shim, "w", encoding="utf-8") as out:
            out.write(CODEX_STAND_IN.replace("{script}", os.path.join(ROOT, "runtime", "tests", "fixture_app_server.py")))
        os.chmod(shim, 0o755)
        conversations = [{"runtime": {"codex_permissions": None, "startup_disabled": False, "reasoning_effort": "",
                                      "restore": True, "model": "", "account_id": None},
                          "agent_id": 5 + i, "workspace_id": 1, "group_id": 2, "provider": "Codex",
                          "name": f"Codex {i + 1}", "workspace": 0, "group": 0, "thread_id": f"bench-thread-{i + 1}",
                          "allow_edits": False, "coordination": False} for i in range(count)]
        write_settings(home, [], [], conversations)

    return prepare


def with_shared_plugins(count):
    """Writes a settings document whose workspace has `count` shared panel plugins (the tests'
    panel plugin showing one block of every kind), each with its own tab."""

    def prepare(home):
        script = os.path.join(ROOT, "runtime", "tests", "fixture_panel_plugin.py")
        plugins = [{"id": 5 + i, "enabled": True, "panel": True, "url": "", "manifest": "", "private": False,
                    "name": f"idle{i + 1}", "command": "/usr/bin/python3", "args": [script], "env": {}}
                   for i in range(count)]
        write_settings(home, [], plugins)

    return prepare


def frame_counts(subject):
    """The frames the subject has run so far, and how many of them it drew whole, drew again only
    where they changed, or left unchanged (window_load_host answers SIGUSR1)."""
    subject.process.send_signal(signal.SIGUSR1)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        line = subject.process.stdout.readline()
        if line.startswith("frames "):
            words = line.split()
            counts = {"frames": int(words[1])}
            counts.update({words[i]: int(words[i + 1]) for i in range(2, len(words) - 1, 2)})
            return counts
    raise SystemExit(f"{subject.name} did not report its frames")


def frames(subject):
    """The number of frames the subject has run so far."""
    return frame_counts(subject)["frames"]


def memory_kib(pid):
    """The resident size and its anonymous part, in KiB."""
    found = {}
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            key = line.split(":", 1)[0]
            if key in ("VmRSS", "RssAnon"):
                found[key] = int(line.split()[1])
    if len(found) != 2:
        raise SystemExit(f"no resident size for process {pid}")
    return found["VmRSS"], found["RssAnon"]


def resident_by_mapping(pid):
    """KiB resident per mapped file (anonymous mappings and the heap under their own names)."""
    sizes, name = {}, None
    with open(f"/proc/{pid}/smaps", encoding="utf-8", errors="replace") as smaps:
        for line in smaps:
            fields = line.split()
            if fields and re.match(r"^[0-9a-f]+-[0-9a-f]+$", fields[0]):
                name = fields[5] if len(fields) > 5 else "[anonymous]"
            elif fields and fields[0] == "Rss:":
                sizes[name] = sizes.get(name, 0) + int(fields[1])
    return sizes


def settled_resident_kib(subject, deadline):
    """The resident size and its anonymous part once the size has not changed for SETTLE_SECONDS,
    at the earliest EARLIEST_SAMPLE_SECONDS after the subject started."""
    last, since = None, time.monotonic()
    while time.monotonic() < deadline:
        if time.monotonic() < subject.started + EARLIEST_SAMPLE_SECONDS:
            last, since = None, time.monotonic()
            time.sleep(0.1)
            continue
        if subject.process.poll() is not None:
            raise SystemExit(f"{subject.name} exited with status {subject.process.returncode}")
        now_kib = memory_kib(subject.process.pid)
        if now_kib != last:
            last, since = now_kib, time.monotonic()
        elif time.monotonic() - since >= SETTLE_SECONDS:
            return now_kib
        time.sleep(0.1)
    return last


AGENTS = 8
FULL_AGENTS = 16
PLUGINS = 8
IDLE_PLUGINS = f"deskloom window, {PLUGINS} idle shared plugins"


def full_scrollback(index, home):
    """A shell that first prints more lines than the terminal keeps (500 beyond the screen)."""
    return ["/bin/bash", "-c", f"for i in $(seq 1 600); do echo \"agent {index} line $i: "
            "a row of log text long enough to fill most of the terminal's width\"; done; exec bash"]


def scenario(build):
    return [
        Subject("deskloom window", [os.path.join(build, "deskloom")]),
        Subject(f"deskloom window, {AGENTS} terminal agents", [os.path.join(build, "deskloom")],
                prepare=with_terminal_agents(AGENTS), children=AGENTS),
        Subject(f"deskloom window, {AGENTS} terminal agents with full scrollbacks", [os.path.join(build, "deskloom")],
                prepare=with_terminal_agents(AGENTS, full_scrollback), children=AGENTS),
        Subject(f"deskloom window, {FULL_AGENTS} terminal agents with full scrollbacks",
                [os.path.join(build, "deskloom")], prepare=with_terminal_agents(FULL_AGENTS, full_scrollback),
                children=FULL_AGENTS),
        Subject(IDLE_PLUGINS, [os.path.join(build, "window_load_host")], env={"BENCH_AGENTS": "0"},
                ready_line="ready", prepare=with_shared_plugins(PLUGINS), children=PLUGINS, counts_idle_frames=True),
        Subject("bare ImGui window", [os.path.join(build, "bare_imgui_window")], ready_line="ready"),
    ]


def measure(subjects, with_mappings=False):
    """The settled resident sizes, the frames each subject that counts them drew in IDLE_SECONDS
    once settled, and (with_mappings) each subject's resident KiB per mapping once settled."""
    sizes, idle_frames, mappings = {}, {}, {}
    with tempfile.TemporaryDirectory(prefix="window-memory-") as root:
        try:
            for index, subject in enumerate(subjects):
                home = os.path.join(root, str(index))
                os.makedirs(home)
                subject.start(home)
            deadline = time.monotonic() + DEADLINE_SECONDS
            for subject in subjects:
                subject.wait_ready(deadline)
            for subject in subjects:
                sizes[subject.name] = settled_resident_kib(subject, deadline)
                if with_mappings:
                    mappings[subject.name] = resident_by_mapping(subject.process.pid)
            counting = [subject for subject in subjects if subject.counts_idle_frames]
            before = {subject.name: frames(subject) for subject in counting}
            time.sleep(IDLE_SECONDS)
            for subject in counting:
                idle_frames[subject.name] = frames(subject) - before[subject.name]
        finally:
            for subject in subjects:
                subject.stop()
    return sizes, idle_frames, mappings


def parse_arguments(description):
    """BUILD_DIR and --cores, the same for every window script."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--cores", type=int, default=DEFAULT_CORES,
                        help=f"run everything on the last N processors (default {DEFAULT_CORES}, the judged figure)")
    parser.add_argument("--only", default="",
                        help="measure only the cases whose name holds this text (default: every case)")
    parser.add_argument("--mappings", action="store_true",
                        help="also list each window's mappings that hold the most beyond the bare window's")
    parser.add_argument("build", nargs="?", default=os.path.join("build", "bench"))
    arguments = parser.parse_args()
    if arguments.cores < 1:
        parser.error("--cores needs at least one processor")
    return arguments


def pin_to_cores(cores):
    """Pins this script, and so everything it starts (the X server, the windows, their agents and
    the bare loops), to the last `cores` processors it may run on, as `taskset -c 4-7` does with 4
    of 8. Returns the processors chosen."""
    allowed = sorted(os.sched_getaffinity(0))
    if cores > len(allowed):
        raise SystemExit(f"--cores {cores}: only {len(allowed)} processors are available")
    chosen = allowed[-cores:]
    os.sched_setaffinity(0, chosen)
    return chosen


def in_x_server(script, arguments):
    """Without a display, runs `script` again inside a private X server and ends with its status."""
    if os.environ.get("DISPLAY"):
        return
    if not shutil.which("Xvfb"):
        raise SystemExit("Xvfb is needed to open the windows")
    command = [sys.executable, X_SERVER, sys.executable, os.path.abspath(script),
               "--cores", str(arguments.cores), "--only", arguments.only, *(["--mappings"] if arguments.mappings else []),
               arguments.build]
    raise SystemExit(subprocess.call(command))


def describe_run(chosen):
    """The line that heads a run's figures: where it ran and how busy the machine was."""
    with open("/proc/loadavg", encoding="ascii") as load:
        averages = " ".join(load.read().split()[:3])
    return f"pinned to processors {','.join(map(str, chosen))}; load average {averages}"


def main():
    arguments = parse_arguments("Resident memory of the application's window against a bare one.")
    chosen = pin_to_cores(arguments.cores)
    in_x_server(__file__, arguments)
    print(describe_run(chosen))
    subjects = [subject for subject in scenario(arguments.build)
                if arguments.only in subject.name or subject.name == "bare ImGui window"]
    sizes, idle_frames, mappings = measure(subjects, arguments.mappings)
    for name, (kib, anonymous) in sizes.items():
        print(f"{name}: {kib / 1024:.1f} MiB resident, {anonymous / 1024:.1f} MiB of it anonymous")
    bare, bare_anonymous = sizes["bare ImGui window"]
    for name, (window, anonymous) in sizes.items():
        if name == "bare ImGui window":
            continue
        difference_mb = (window - bare) * 1024 / 1e6
        anonymous_mb = (anonymous - bare_anonymous) * 1024 / 1e6
        print(f"{name} minus bare window: {(window - bare) / 1024:.1f} MiB = {difference_mb:.1f} MB, "
              f"anonymous {anonymous_mb:.1f} MB (goal: at most {GOAL_MB:.0f} MB) "
              f"{'met' if difference_mb <= GOAL_MB else 'MISSED'}")
    if mappings:
        bare_maps = mappings.get("bare ImGui window", {})
        for name, maps in mappings.items():
            if name == "bare ImGui window":
                continue
            print(f"{name}: the mappings most resident beyond the bare window's (KiB, the bare's in brackets)")
            extra = sorted(maps, key=lambda m: maps[m] - bare_maps.get(m, 0), reverse=True)
            for mapping in extra[:MAPPINGS_SHOWN]:
                print(f"  {maps[mapping] - bare_maps.get(mapping, 0):7d} {mapping} ({bare_maps.get(mapping, 0)})")
    for name, drawn in idle_frames.items():
        print(f"{name}: {drawn} frames drawn in {IDLE_SECONDS:.0f} s while idle (goal: none) "
              f"{'met' if drawn == 0 else 'MISSED'}")


if __name__ == "__main__":
    main()
