#!/usr/bin/python3
"""Two computers on one machine, each with the whole application in a real window.

  two_computers.py OUT PROGRAM JOURNEY [ARGUMENT ...]

Builds the two networks of network_namespaces.py once (a host and a viewer namespace behind NAT,
coturn, the loopback discovery service with its gateway and the loopback identity service on the
public side) and gives each side, in its own namespace, a private home, an X server of its own
and a D-Bus session with an unlocked gnome-keyring. It then runs JOURNEY (a bash script) in this
namespace as `bash JOURNEY OUT ARGUMENT ...` and prints what it prints.

For each side ("host" and "viewer") the journey finds in OUT/SIDE:
- "prog", which runs PROGRAM (the deskloom test window) in that side's namespace, X server, D-Bus
  session and home (Codex's home is HOME/codex), in its own candidate profile, signed in against the public side's services;
  it takes the window's arguments. VIEWER_FORCE_RELAY=1 in its environment makes that side's
  sessions use the relay only.
- "vars", shell assignments: ns (the namespace), display, project (an empty folder in the home)
  and home.

Each wait of the journey is bounded by what it waits for; the journey as a whole has JOURNEY_LIMIT
seconds (default 1500, room for a machine at load 30), then it is ended with its processes and
"failed time limit while waiting for: CONDITION" names the wait that was running. The windows it
leaves running are asked to end with SIGTERM, as a desktop ends a program, and given
WINDOWS_END_LIMIT seconds (default 120) before they are killed, so that a report a sanitizer is
still writing is never cut. Then every window's standard error
(OUT/SIDE/stderr*) is read: each report of the address, leak or undefined-behaviour checker prints
"failed sanitizer SIDE/FILE: " and its first lines. Exits 2, saying why, when the networks cannot be
built.
Namespaces and processes are removed on every exit; TWO_COMPUTERS_KEEP_LOGS=1 keeps the services'
logs.
"""

import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "runtime", "tests"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import x_server  # noqa: E402
from network_namespaces import (NS, PUBLIC_ADDRESS, READY_LIMIT, TURN_PASSWORD, TURN_USER, build_topology,  # noqa: E402
                                children, cleanup, sanitizer_reports, start_gateway, start_identity, start_turn)

SIDES = {"host": ("h", "Studio desk"), "viewer": ("v", "Travel laptop")}
# The D-Bus sessions: the pid of the process that keeps each open, and its dbus-run-session.
sessions = []
# The X servers, ended with SIGTERM so that each removes its lock and its socket.
displays = []
TOOLS = ("ip", "nft", "turnserver", "Xvfb", "dbus-run-session", "gnome-keyring-daemon", "xdotool", "curl")


def start_display(ns, folder):
    """An X server in the namespace (x_server.py's: it picks its display and never resets); its
    display. It listens on the namespace's abstract socket alone, so both sides' servers may have
    the same number. Keys do not repeat: on a loaded machine the typing hand can be late to let a
    key go, and the key would then be typed twice."""
    with open(os.path.join(folder, "xvfb.log"), "w") as log:
        child, display = x_server.start_server(extra=["-r"], prefix=["ip", "netns", "exec", ns], log=log)
    children.append(child)
    displays.append(child)
    return display


def home_env(home):
    return {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "config"), "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_STATE_HOME": os.path.join(home, "state"), "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(home, "run")}


def start_keyring(ns, env, folder):
    """A D-Bus session with an unlocked gnome-keyring in the namespace; the bus address."""
    keeper = ("printf pw | gnome-keyring-daemon --unlock --components=secrets > /dev/null || exit 1; "
              "echo \"$$ $DBUS_SESSION_BUS_ADDRESS\"; exec sleep 3600")
    log = open(os.path.join(folder, "session.log"), "w")
    child = subprocess.Popen(["ip", "netns", "exec", ns, "dbus-run-session", "--", "bash", "-c", keeper],
                             env=dict(os.environ, **env), stdout=subprocess.PIPE, stderr=log, text=True)
    children.append(child)
    said = queue.Queue()
    threading.Thread(target=lambda: said.put(child.stdout.readline()), daemon=True).start()
    try:
        keeper_pid, _, address = said.get(timeout=READY_LIMIT).strip().partition(" ")
    except queue.Empty:
        raise RuntimeError("the keyring's session did not say its address within %d s" % READY_LIMIT)
    if not address:
        raise RuntimeError("the keyring did not start")
    sessions.append((int(keeper_pid), child))
    return address


def end_sessions():
    """Each session ends as its program does: the bus and the keyring go with it; then the X
    servers."""
    for keeper, child in sessions:
        try:
            os.kill(keeper, signal.SIGTERM)
            child.wait(timeout=10)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass
    sessions.clear()
    for child in displays:
        child.terminate()
        try:
            child.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
    displays.clear()


def live_members(group):
    """The processes of a process group that have not ended (zombies have)."""
    live = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rpartition(")")[2].split()
        except OSError:
            continue
        if len(fields) > 2 and int(fields[2]) == group and fields[0] not in ("Z", "X"):
            live.append(int(entry))
    return live


def end_group(group, limit):
    """Asks the group's processes to end and kills those still running after `limit` seconds."""
    try:
        os.killpg(group, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.time() + limit
    while live_members(group) and time.time() < deadline:
        time.sleep(0.1)
    try:
        os.killpg(group, signal.SIGKILL)
    except ProcessLookupError:
        pass


def window_reports(out):
    """One "failed sanitizer SIDE/FILE: ..." text per checker's report in the windows' standard
    errors (a report of the leak checker comes only from a program that ended by itself)."""
    found = []
    for side in SIDES:
        folder = os.path.join(out, side)
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            if name.startswith("stderr"):
                for report in sanitizer_reports(os.path.join(folder, name)):
                    found.append("failed sanitizer %s/%s: %s" % (side, name, "\n  ".join(report)))
    return found


def shell_words(env):
    return " ".join("%s=%s" % (name, shell_quote(value)) for name, value in env.items())


def shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def prepare_side(side, out, scratch, program, services):
    ns_key, computer = SIDES[side]
    ns = NS[ns_key]
    side_out = os.path.join(out, side)
    os.makedirs(side_out, exist_ok=True)
    home = os.path.join(scratch, side)
    for folder in ("config", "data", "state", "cache", "project", "codex"):
        os.makedirs(os.path.join(home, folder))
    os.makedirs(os.path.join(home, "run"), mode=0o700)
    env = home_env(home)
    display = start_display(ns, side_out)
    env["DBUS_SESSION_BUS_ADDRESS"] = start_keyring(ns, env, side_out)
    browser = os.path.join(home, "browser")
    with open(browser, "w") as script:
        script.write("#!/bin/sh\nexec curl --cacert %s -sSL -o /dev/null \"$1\"\n" % shell_quote(services["authorities"]))
    os.chmod(browser, 0o755)
    env.update({
        "DISPLAY": display,
        "CODEX_HOME": os.path.join(home, "codex"),
        "BROWSER": browser,
        # As in every window test: GLib and the graphics driver keep allocations to the end, which
        # the leak checker would report at every normal end.
        "ASAN_OPTIONS": "detect_leaks=0",
        "LOOMHALL_WINDOW_IDENTITY_SOURCE": "%s %s" % (services["issuer"], services["authorities"]),
        "VERLITH_DISCOVERY_URL": services["discovery"],
        "VERLITH_DISCOVERY_SCOPES_READY": "1",
        "VERLITH_COMPUTER_NAME": computer,
        "VERLITH_WORKSPACE_GATEWAY_URL": services["gateway"],
        "VERLITH_WORKSPACE_ICE_SERVERS_JSON": json.dumps(services["ice"]),
    })
    # The profile folder must not exist yet: the first start makes it a candidate profile.
    profile = os.path.join(home, "profile")
    prog = os.path.join(side_out, "prog")
    relay = "VIEWER_FORCE_RELAY" if side == "viewer" else "HOST_FORCE_RELAY"
    with open(prog, "w") as script:
        script.write("#!/bin/sh\nexec ip netns exec %s env %s VERLITH_WORKSPACE_FORCE_RELAY=\"${%s:-0}\" %s \"$@\" "
                     "--candidate-profile-root %s\n" % (ns, shell_words(env), relay, shell_quote(program),
                                                        shell_quote(profile)))
    os.chmod(prog, 0o755)
    with open(os.path.join(side_out, "vars"), "w") as vars_file:
        vars_file.write("ns=%s display=%s project=%s home=%s\n" % (ns, display, shell_quote(os.path.join(home, "project")),
                                                                 shell_quote(home)))


def main():
    out, program, journey = sys.argv[1:4]
    for tool in TOOLS:
        if not shutil.which(tool):
            print("unavailable: %s is not installed" % tool)
            return 2
    scratch = tempfile.mkdtemp(prefix="two-computers-")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))
    code = 0
    try:
        try:
            build_topology()
            turn_port = start_turn(scratch)
            gateway_port, gateway_authority = start_gateway(scratch)
            identity_port, identity_authority = start_identity(scratch)
            authorities = os.path.join(scratch, "authorities.pem")
            with open(authorities, "w") as joined:
                for path in (identity_authority, gateway_authority):
                    with open(path) as part:
                        joined.write(part.read())
            services = {
                "issuer": "https://%s:%d" % (PUBLIC_ADDRESS, identity_port),
                "authorities": authorities,
                "discovery": "https://%s:%d/" % (PUBLIC_ADDRESS, gateway_port),
                "gateway": "wss://%s:%d/v1/workspace-ws" % (PUBLIC_ADDRESS, gateway_port),
                "ice": [{"urls": ["stun:%s:%d" % (PUBLIC_ADDRESS, turn_port)], "username": "", "credential": ""},
                        {"urls": ["turn:%s:%d?transport=udp" % (PUBLIC_ADDRESS, turn_port)], "username": TURN_USER,
                         "credential": TURN_PASSWORD}],
            }
            for side in SIDES:
                prepare_side(side, out, scratch, program, services)
        except Exception as error:  # noqa: BLE001 - said exactly, then the entry fails
            print("unavailable: %s" % error, flush=True)
            return 2
        limit = float(os.environ.get("JOURNEY_LIMIT", "1500"))
        waiting = os.path.join(out, "waiting")
        flow = subprocess.Popen(["bash", journey, out] + sys.argv[4:], start_new_session=True,
                                env=dict(os.environ, LOOMHALL_WAITING_FILE=waiting))
        try:
            code = flow.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            try:
                with open(waiting) as last:
                    condition = last.read().strip()
            except OSError:
                condition = "(no wait had begun)"
            print("failed time limit while waiting for: %s" % condition, flush=True)
            code = 1
        # The windows the journey left running go with it, each given the time to end as a
        # program asked to end does.
        end_group(flow.pid, float(os.environ.get("WINDOWS_END_LIMIT", "120")))
        flow.wait()
        for report in window_reports(out):
            print(report, flush=True)
            code = code or 1
    finally:
        end_sessions()
        cleanup()
        if os.environ.get("TWO_COMPUTERS_KEEP_LOGS"):
            print("logs in %s" % scratch, file=sys.stderr)
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
