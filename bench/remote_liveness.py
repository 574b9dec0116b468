#!/usr/bin/python3
"""How soon a viewer notices that its host's program was killed (SIGKILL) or stopped (SIGSTOP),
and whether a quiet, healthy session outlives a loaded machine. Two whole workspace networks
(network_peer) in network namespaces behind their NATs, the session through coturn, as
runtime/tests/webrtc_sessions.py sets them up; the gateway is left renewing as the product's would.

Each run makes a new host and viewer, then KILLS times: waits a random 1 to 3 s (so that the break
falls anywhere in the viewer's probe cycle), kills the host process and times the signal to the
viewer's view showing "Reconnecting… Last synchronized view" (the view line as the viewer's process
prints it, read here at once); then starts the host again and waits for the viewer to be connected
again. Then FREEZES times the same with SIGSTOP, the host continued (SIGCONT) after each. Each run
prints p50 and max of each kind; the summary is the median and range of those over the runs.

Goal: within 10 s, p50 and max.

With --quiet MINUTES, one healthy session stands idle that long while a busy loop runs on every
core of the machine (whatever the process's own cores): nothing changes in the workspace, and the
session must never end. Prints the load average it ran under, and whether the viewer's status ever
left "Connected via relay", the host opened another channel or either side's session ended.

Usage: flock /tmp/bench-cores.lock taskset -c 4-7 bench/remote_liveness.py [--runs N] [--kills N]
         [--freezes N] [--quiet MINUTES] [BUILD_DIR]
(default build/asan, which holds network_peer and webrtc_peer; root is needed for the namespaces).
"""

import argparse
import os
import queue
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "runtime", "tests"))
import webrtc_sessions as ws  # noqa: E402
from network_namespaces import build_topology, children, cleanup, start_gateway, start_turn  # noqa: E402
from window_load import percentile  # noqa: E402

# A viewer that has not noticed by then has failed the measurement outright.
NOTICE_WAIT = 120
MEET_AGAIN_WAIT = 300


def connected_pair(ctx):
    pair = ws.NetworkPair(ctx, [ctx.stun, ctx.turn])
    pair.open()
    return pair


def timed_break(pair, how):
    """Seconds from the signal to the viewer's "Reconnecting…"; the two meet again after."""
    time.sleep(random.uniform(1.0, 3.0))
    started = time.monotonic()
    pair.host.halt(how)
    try:
        line = pair.viewer.view_until(lambda v: v["status"] == ws.RECONNECTING, "the %s noticed" % how,
                                      timeout=NOTICE_WAIT)
    finally:
        if how == "freeze":
            pair.host.thaw()
    took = line["_at"] - started
    if how == "kill":
        pair.start_host(restarted=True)
    pair.connected(None, "the meeting again", timeout=MEET_AGAIN_WAIT)
    return took


def one_run(ctx, kills, freezes):
    pair = connected_pair(ctx)
    try:
        times = {"kill": [timed_break(pair, "kill") for _ in range(kills)],
                 "freeze": [timed_break(pair, "freeze") for _ in range(freezes)]}
    finally:
        pair.stop()
    return times


def busy_loops():
    everywhere = set(range(os.cpu_count()))
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"],
                             preexec_fn=lambda: os.sched_setaffinity(0, everywhere))
            for _ in range(os.cpu_count())]


def quiet_check(ctx, minutes):
    pair = connected_pair(ctx)
    trace = ws.session_traces(ws.log_lines(pair.host))[-1]
    left = []
    loads = []
    load = busy_loops()
    try:
        deadline = time.time() + minutes * 60
        next_sample = time.time() + 60
        while time.time() < deadline:
            try:
                line = pair.viewer.lines.get(timeout=1)
            except queue.Empty:
                line = None
            if line and line["event"] == "view" and line["status"] != ws.RELAYED:
                left.append(line["status"])
            if line and line["event"] in ("failed", "exited"):
                left.append(line["event"])
            if time.time() >= next_sample:
                loads.append(os.getloadavg()[0])
                next_sample += 60
    finally:
        for busy in load:
            busy.kill()
            busy.wait()
    host_log = ws.log_lines(pair.host)
    channels = len(ws.host_lines(host_log, "data channel connected"))
    ended = ws.trace_ended(host_log, trace)
    viewer_renewals = [line for line in ws.log_lines(pair.viewer) if line.startswith("Workspace session renewal: ")]
    pair.stop()
    print("quiet session, %d min under a busy loop on each of %d cores, load average %.1f to %.1f (median %.1f):"
          % (minutes, os.cpu_count(), min(loads, default=0), max(loads, default=0), statistics.median(loads or [0])))
    print("  viewer's status left \"%s\": %s" % (ws.RELAYED, ", ".join(left) if left else "never"))
    print("  host's channels opened: %d; host ended the session: %s; failed renewals: %d"
          % (channels, "yes" if ended else "no", len(viewer_renewals)))
    return not left and channels == 1 and not ended


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--kills", type=int, default=10)
    parser.add_argument("--freezes", type=int, default=10)
    parser.add_argument("--quiet", type=float, default=0, help="minutes of a quiet session under load; 0: none")
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build", "asan"))
    arguments = parser.parse_args()
    helper = os.path.join(os.path.abspath(arguments.build), "webrtc_peer")
    folder = tempfile.mkdtemp(prefix="remote-liveness-")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))
    healthy = True
    try:
        build_topology()
        turn_port = start_turn(folder)
        gateway_port, authority = start_gateway(folder)
        ctx = ws.Context(helper, folder, turn_port, gateway_port, authority)
        ctx.direct_link(False)
        print("cores %s, load average at start %.1f" % (sorted(os.sched_getaffinity(0)), os.getloadavg()[0]), flush=True)
        summary = {"kill": {"p50": [], "max": []}, "freeze": {"p50": [], "max": []}}
        for run in range(arguments.runs if arguments.kills or arguments.freezes else 0):
            before = len(children)
            times = one_run(ctx, arguments.kills, arguments.freezes)
            for child in children[before:]:
                if child.poll() is None:
                    child.kill()
                child.wait()
            del children[before:]
            for how, values in times.items():
                if not values:
                    continue
                p50, worst = percentile(values, 0.5), max(values)
                summary[how]["p50"].append(p50)
                summary[how]["max"].append(worst)
                print("run %d, %d %ss: p50 %.2f s, max %.2f s (%s)" % (run + 1, len(values), how, p50, worst,
                                                                   " ".join("%.2f" % v for v in values)), flush=True)
        for how, figures in summary.items():
            if figures["p50"]:
                print("%s to \"Reconnecting…\": p50 median %.2f s (range %.2f to %.2f), max median %.2f s (range %.2f to "
                      "%.2f) over %d runs (goal: within 10 s)"
                      % (how, statistics.median(figures["p50"]), min(figures["p50"]), max(figures["p50"]),
                         statistics.median(figures["max"]), min(figures["max"]), max(figures["max"]),
                         len(figures["p50"])))
        if arguments.quiet:
            healthy = quiet_check(ctx, arguments.quiet)
    finally:
        cleanup()
        shutil.rmtree(folder, ignore_errors=True)
    return 0 if healthy else 1


if __name__ == "__main__":
    sys.exit(main())
