#!/usr/bin/python3
"""Workspace sessions between two real peer processes in network namespaces.

  webrtc_sessions.py HELPER [--together] [SCENARIO ...]

HELPER is the webrtc_peer program; the network scenarios (NETWORK_SCENARIOS) run the network_peer
program beside it. With --together the scenarios run side by side, each between processes of its
own; by default one after the other. The topology is built once: a host and a viewer namespace
joined by a direct link, each also behind its own NAT (nftables "masquerade random,fully-random")
into a public namespace where coturn serves STUN and TURN and the loopback discovery service
(discovery_service.py) serves the signaling gateway. Each side is a webrtc_peer process with a
device key of its own, enrolled with the service; the two negotiate through the gateway, which
mints the grants. Only the misbehaving aiortc host has no gateway client: for it this script
carries the descriptions and mints the grants itself.

Prints one line per scenario: "scenario NAME ok" or "scenario NAME failed: DETAIL". Exits 2 when
the topology cannot be built, saying why. Namespaces and processes are removed on every exit.
WEBRTC_SESSIONS_KEEP_LOGS=1 keeps every process's log; WEBRTC_SESSIONS_TURN_VERBOSE=1 makes coturn
log each allocation and permission.
"""

import json
import os
import queue
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from network_namespaces import (NS, PUBLIC_ADDRESS, TURN_PASSWORD, TURN_USER, children, cleanup, run,
                                sanitizer_reports, service_call, start_gateway, start_turn, build_topology)


class Peer:
    """One webrtc_peer process; its output lines are read on a thread of their own."""

    def __init__(self, helper, side, ns, servers, force_relay, folder):
        env = dict(os.environ)
        env["VERLITH_WORKSPACE_ICE_SERVERS_JSON"] = json.dumps(servers)
        env["VERLITH_WORKSPACE_FORCE_RELAY"] = "1" if force_relay else "0"
        self.side = side
        self.stderr = open(os.path.join(folder, "%s-%s.log" % (side, time.monotonic_ns())), "w")
        self.child = subprocess.Popen(["ip", "netns", "exec", NS[ns], helper, side], env=env, stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=self.stderr, text=True)
        children.append(self.child)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.child.stdout:
            try:
                value = json.loads(line)
                if isinstance(value, dict):
                    # When the line came, for a benchmark that times what the peer said.
                    value["_at"] = time.monotonic()
                self.lines.put(value)
            except ValueError:
                self.lines.put({"event": "garbage", "line": line})
        self.lines.put({"event": "exited"})

    def expect(self, *events, timeout=120):
        """The next line whose event is one of `events`; other lines are skipped."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("%s: no %s in time" % (self.side, "/".join(events)))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line["event"] in events:
                return line
            if line["event"] in ("failed", "exited"):
                raise AssertionError("%s: %s while waiting for %s" % (self.side, line, "/".join(events)))

    def send(self, message):
        self.child.stdin.write(json.dumps(message) + "\n")
        self.child.stdin.flush()

    def halt(self, how):
        """Kills the process ("kill", SIGKILL) or stops it ("freeze", SIGSTOP): either way it sends
        nothing more, not even the end of its channels."""
        if how == "kill":
            self.child.kill()
            self.child.wait()
        else:
            self.child.send_signal(signal.SIGSTOP)

    def thaw(self):
        self.child.send_signal(signal.SIGCONT)

    def stop(self):
        if self.child.poll() is None:
            try:
                self.child.stdin.close()
            except OSError:
                pass
            try:
                self.child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.child.kill()
                self.child.wait()


class GatewayPeer(Peer):
    """One webrtc_peer process that negotiates through the gateway as an enrolled device."""

    def __init__(self, ctx, side, ns, device, workspace, servers, force_relay, extra_env=None):
        env = dict(os.environ)
        env.update(extra_env or {})
        env["VERLITH_WORKSPACE_ICE_SERVERS_JSON"] = json.dumps(servers)
        env["VERLITH_WORKSPACE_FORCE_RELAY"] = "1" if force_relay else "0"
        env["VERLITH_WORKSPACE_GATEWAY_URL"] = ctx.gateway_url
        self.side = side
        self.stderr = open(os.path.join(ctx.folder, "%s-%s.log" % (device, side)), "w")
        self.child = subprocess.Popen(["ip", "netns", "exec", NS[ns], ctx.helper, "gateway", side, ctx.authority,
                                       device, workspace], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=self.stderr, text=True)
        children.append(self.child)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()


FINGERPRINT = re.compile(r"^a=fingerprint:sha-256 ([0-9A-Fa-f:]+)\r?$", re.MULTILINE)


def fingerprint(sdp):
    return FINGERPRINT.search(sdp).group(1).upper()


def now_ms():
    return int(time.time() * 1000)


class Session:
    """The session's identity as the authority sees it; mints the grants of both sides."""

    def __init__(self, lifetime_ms):
        self.lifetime_ms = lifetime_ms
        self.session_id = "session-" + secrets.token_hex(8)

    def grant(self, peer_fingerprint, revision=1, lifetime_ms=None):
        issued = now_ms()
        return {
            "protocol_version": 1,
            "session_id": self.session_id,
            "principal": "principal-test",
            "source_device": "device-viewer",
            "destination_device": "device-host",
            "workspace_id": "workspace-one",
            "host_incarnation": "incarnation-1",
            "grant_revision": revision,
            "nonce": "nonce-" + secrets.token_hex(12),
            "peer_fingerprint": peer_fingerprint,
            "connection_epoch": 1,
            "issued_at_ms": issued,
            "expires_at_ms": issued + (lifetime_ms or self.lifetime_ms),
        }


class Context:
    def __init__(self, helper, folder, turn_port, gateway_port, authority):
        self.helper = helper
        self.folder = folder
        self.authority = authority
        self.gateway_url = "wss://%s:%d/v1/workspace-ws" % (PUBLIC_ADDRESS, gateway_port)
        self.service_url = "https://%s:%d/test/" % (PUBLIC_ADDRESS, gateway_port)
        self.sessions = 0
        self.lock = threading.Lock()
        self.stun = {"urls": ["stun:%s:%d" % (PUBLIC_ADDRESS, turn_port)], "username": "", "credential": ""}
        self.turn = {"urls": ["turn:%s:%d?transport=udp" % (PUBLIC_ADDRESS, turn_port)], "username": TURN_USER,
                     "credential": TURN_PASSWORD}

    def direct_link(self, up):
        for ns in ("h", "v"):
            run("ip", "-n", NS[ns], "link", "set", "direct0", "up" if up else "down")

    def service(self, what, body):
        """POST /test/WHAT to the discovery service, from the public namespace."""
        return service_call(self.service_url + what, self.authority, body)

    def connect(self, servers, force_relay=(False, False), control=None, viewer_env=None):
        """Starts a host and a viewer as newly enrolled devices of their own, publishes a workspace
        of the host and lets them negotiate through the gateway; returns (host, viewer)."""
        with self.lock:
            self.sessions += 1
            number = self.sessions
        host_id, viewer_id, workspace = "dev-host-%d" % number, "dev-viewer-%d" % number, "ws-%d" % number
        host = GatewayPeer(self, "host", "h", host_id, workspace, servers, force_relay[0])
        viewer = GatewayPeer(self, "viewer", "v", viewer_id, workspace, servers, force_relay[1], viewer_env)
        devices = [host.expect("device", timeout=60)["device"], viewer.expect("device", timeout=60)["device"]]
        with self.lock:
            if control is not None:
                self.service("control", control)
            self.service("seed", {"devices": devices,
                                  "workspaces": [{"id": workspace, "hostDeviceId": host_id, "displayName": workspace}]})
        host.send({"go": True})
        viewer.send({"go": True})
        return host, viewer


def exchange(host, viewer, size=40000):
    """One message each way; the digests must agree."""
    for sender, receiver, seed in ((viewer, host, 1), (host, viewer, 2)):
        sender.send({"send": {"size": size, "lane": 0, "seed": seed}})
        sent = sender.expect("sent", "send_failed")
        if sent["event"] != "sent":
            raise AssertionError("%s send failed: %s" % (sender.side, sent))
        got = receiver.expect("received", "receive_failed")
        if got["event"] != "received" or got["digest"] != sent["digest"]:
            raise AssertionError("%s received %s" % (receiver.side, got))


def opened(host, viewer):
    viewer_open = viewer.expect("open")
    host_open = host.expect("open")
    return host_open, viewer_open


def scenario_direct(ctx):
    ctx.direct_link(True)
    host, viewer = ctx.connect([ctx.stun])
    host_open, viewer_open = opened(host, viewer)
    path = viewer_open["path"]
    if not path or path["relayed"]:
        raise AssertionError("direct path observed as %s" % path)
    exchange(host, viewer)
    exchange(host, viewer, size=262144)
    return "path %s/%s" % (path["local"], path["remote"])


def scenario_two_nats(ctx):
    ctx.direct_link(False)
    # Every kind of path is allowed. Both NATs map each destination to a port of its own, so no
    # direct path gets through them and the session has to find its way through the relay.
    host, viewer = ctx.connect([ctx.stun, ctx.turn])
    host_open, viewer_open = opened(host, viewer)
    for line in (host_open, viewer_open):
        if not line["path"] or not line["path"]["relayed"]:
            raise AssertionError("path through two NATs observed as %s" % line["path"])
    exchange(host, viewer)
    path = viewer_open["path"]
    return "relayed %s/%s" % (path["local"], path["remote"])


def scenario_relay(ctx):
    ctx.direct_link(True)
    host, viewer = ctx.connect([ctx.stun, ctx.turn], force_relay=(True, True))
    host_open, viewer_open = opened(host, viewer)
    for line in (host_open, viewer_open):
        if not line["path"] or not line["path"]["relayed"]:
            raise AssertionError("relay-only path observed as %s" % line["path"])
    exchange(host, viewer)
    return "relayed"


def scenario_relay_not_observed(ctx):
    ctx.direct_link(True)
    # The stack's relay policy keeps a relay-only path relayed, so the viewer's path observation is
    # made to read as direct through its fault seam: the channel opens, and is refused after.
    host, viewer = ctx.connect([ctx.stun, ctx.turn], force_relay=(True, True),
                               viewer_env={"WEBRTC_PEER_OBSERVE_DIRECT": "1"})
    failed = viewer.expect("failed", "open")
    if (failed["event"] != "failed" or failed["error"] != "PeerConnectionFailed"
            or failed.get("native") != "RelayNotObserved"):
        raise AssertionError("viewer %s" % failed)
    # The host's relayed channel ends with the viewer's close rather than carrying on.
    if host.expect("failed", "open")["event"] == "open":
        ended = host.expect("receive_failed", timeout=40)
        return "viewer refused with %s, host ended with %s" % (failed["native"], ended["error"])
    return "viewer refused with %s" % failed["native"]


def scenario_tampered_fingerprint(ctx):
    ctx.direct_link(True)
    # The gateway relays both descriptions with a fingerprint neither side's certificate has, and
    # grants that name it: admission agrees, the DTLS certificate does not.
    host, viewer = ctx.connect([ctx.stun], control={"gateway_faults": [{"action": "offer",
                                                                        "tamper_fingerprint": True}]})
    outcomes = []
    for peer in (viewer, host):
        failed = peer.expect("failed", "open")
        if (failed["event"] != "failed" or failed["error"] != "PeerConnectionFailed"
                or failed.get("native") != "Contract(PeerFingerprintMismatch)"):
            raise AssertionError("%s %s" % (peer.side, failed))
        outcomes.append("%s %s" % (peer.side, failed["native"]))
    return "refused: " + ", ".join(outcomes)


# The first grants of the expiry and renewal scenarios: long enough for both ends to open on a
# loaded machine, as the open wait ends at the expiry.
FIRST_GRANT_MS = 30000


def scenario_expiry(ctx):
    ctx.direct_link(True)
    host, viewer = ctx.connect([ctx.stun], control={"grant_ms": FIRST_GRANT_MS})
    opened(host, viewer)
    exchange(host, viewer, size=100)
    # Nobody renews: the receive wait ends at the expiry and the watchdog closes the connection.
    for peer in (host, viewer):
        ended = peer.expect("receive_failed", timeout=FIRST_GRANT_MS / 1000 + 30)
        if ended["error"] not in ("Timeout", "Closed", "Contract(Expired)"):
            raise AssertionError("%s ended with %s" % (peer.side, ended))
    viewer.send({"send": {"size": 10, "lane": 0, "seed": 3}})
    refused = viewer.expect("sent", "send_failed")
    if refused["event"] != "send_failed":
        raise AssertionError("a send after expiry went out")
    return "ended at expiry, send refused with %s" % refused["error"]


def scenario_renew(ctx):
    ctx.direct_link(True)
    started = time.monotonic()
    host, viewer = ctx.connect([ctx.stun], control={"grant_ms": FIRST_GRANT_MS})
    opened(host, viewer)
    # Renewed grants through the gateway outlive the first ones.
    with ctx.lock:
        ctx.service("control", {"grant_ms": 60000})
    for peer in (host, viewer):
        peer.send({"renew": True})
        renewed = peer.expect("renewed", "renew_failed")
        if renewed["event"] != "renewed":
            raise AssertionError("%s renewal: %s" % (peer.side, renewed))
    # A renewal naming another certificate is refused and changes nothing.
    forged = ":".join("%02X" % b for b in secrets.token_bytes(32))
    with ctx.lock:
        ctx.service("control", {"gateway_faults": [{"action": "renew", "grant": {"peer_fingerprint": forged}}]})
    viewer.send({"renew": True})
    refused = viewer.expect("renew_failed", "renewed")
    if refused["event"] != "renew_failed" or refused["error"] != "Native(InvalidDescription)":
        raise AssertionError("foreign renewal: %s" % refused)
    # Past the first grant's expiry (at most FIRST_GRANT_MS after it was minted, which was after
    # `started`) the renewed session still carries.
    time.sleep(max(0.0, FIRST_GRANT_MS / 1000 + 1 - (time.monotonic() - started)))
    exchange(host, viewer, size=100)
    return "carried past the first expiry"


def scenario_expiry_and_renew(ctx):
    """Both wait out a grant's lifetime, so they run side by side."""
    results = {}

    def run_one(name, body):
        try:
            results[name] = "ok " + body(ctx)
        except Exception as error:  # noqa: BLE001 - reported below
            results[name] = "failed: %s" % error

    threads = [threading.Thread(target=run_one, args=(name, body))
               for name, body in (("expiry", scenario_expiry), ("renew", scenario_renew))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    failures = ["%s %s" % (name, results[name]) for name in ("expiry", "renew") if not results[name].startswith("ok")]
    if failures:
        raise AssertionError("; ".join(failures))
    return "expiry %s; renew %s" % (results["expiry"][3:], results["renew"][3:])


def scenario_given_up_open(ctx):
    """A host told to give up while it waits for its data channel gives up at once (Closed)
    instead of waiting out the open wait (Timeout). The offer reaches it without the viewer's
    candidates, so that nothing else can end the wait: no path is ever tried, none fails."""
    ctx.direct_link(True)
    session = Session(60000)
    viewer = Peer(ctx.helper, "viewer", "v", [ctx.stun], False, ctx.folder)
    host = Peer(ctx.helper, "host", "h", [ctx.stun], False, ctx.folder)
    try:
        offer = viewer.expect("offer")
        bare = "".join(line for line in offer["sdp"].splitlines(True) if not line.startswith("a=candidate:"))
        host.send({"type": "offer", "sdp": bare, "grant": session.grant(fingerprint(offer["sdp"])),
                   "server_now_ms": now_ms()})
        host.expect("answer")
        host.child.send_signal(signal.SIGUSR1)
        failed = host.expect("failed", "open")
        if failed["event"] != "failed" or failed["stage"] != "open" or failed["error"] != "Closed":
            raise AssertionError("host %s" % failed)
        return "host gave up with %s" % failed["error"]
    finally:
        host.stop()
        viewer.stop()


def scenario_revoke(ctx):
    ctx.direct_link(True)
    host, viewer = ctx.connect([ctx.stun])
    opened(host, viewer)
    host.send({"revoke": True})
    host.expect("revoked")
    host.send({"send": {"size": 10, "lane": 0, "seed": 4}})
    refused = host.expect("sent", "send_failed")
    if refused["event"] != "send_failed" or refused["error"] != "Contract(GrantRevoked)":
        raise AssertionError("send after revoke: %s" % refused)
    ended = viewer.expect("receive_failed", timeout=40)
    return "viewer ended with %s" % ended["error"]


class ScriptedHost(Peer):
    """The misbehaving aiortc host in the host namespace."""

    def __init__(self, mode, folder):
        self.side = "aiortc host"
        self.stderr = open(os.path.join(folder, "aiortc-%s.log" % mode), "w")
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "misbehaving_webrtc_host.py")
        self.child = subprocess.Popen(["ip", "netns", "exec", NS["h"], "/usr/bin/python3", script, mode],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, text=True)
        children.append(self.child)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()


MISBEHAVIOURS = [
    ("foreign_session", [], "Contract(Replay)"),
    ("replay", ["received"], "Contract(Replay)"),
    # A fragment over 16384 bytes breaks the frame format itself, so the decoder refuses it.
    ("oversize_fragment", [], "InvalidFrame"),
    ("nine_open", [], "Contract(ReassemblyCapacity)"),
]


def scenario_misbehaving_peer(ctx):
    """Each misbehaviour of an independent stack ends the viewer's session with its error."""
    ctx.direct_link(True)
    outcomes = []
    for mode, before, error in MISBEHAVIOURS + [("extra_channel", ["received"], None)]:
        session = Session(30000)
        viewer = Peer(ctx.helper, "viewer", "v", [ctx.stun], False, ctx.folder)
        host = ScriptedHost(mode, ctx.folder)
        offer = viewer.expect("offer")
        host.send({"type": "offer", "sdp": offer["sdp"], "grant": session.grant(fingerprint(offer["sdp"])),
                   "server_now_ms": now_ms()})
        answer = host.expect("answer")
        viewer.send({"type": "answer", "sdp": answer["sdp"], "grant": session.grant(fingerprint(answer["sdp"])),
                     "server_now_ms": now_ms()})
        viewer.expect("open")
        host.send({"go": True})
        for event in before:
            viewer.expect(event)
        if error is None:
            outcomes.append("%s: session kept" % mode)
        else:
            ended = viewer.expect("receive_failed", "received")
            if ended["event"] != "receive_failed" or not ended["error"].startswith(error):
                raise AssertionError("%s: viewer %s" % (mode, ended))
            outcomes.append("%s: %s" % (mode, ended["error"]))
        viewer.stop()
        host.stop()
    return "; ".join(outcomes)


class NetworkPeer(Peer):
    """One network_peer process: a device's whole workspace network, with a profile folder of its own
    (its HOME and XDG folders, and the device key kept across a restart)."""

    def __init__(self, ctx, side, ns, device, workspace, profile, servers, extra_env=None):
        env = dict(os.environ)
        env.update(extra_env or {})
        env["VERLITH_WORKSPACE_ICE_SERVERS_JSON"] = json.dumps(servers)
        env["VERLITH_WORKSPACE_FORCE_RELAY"] = "0"
        env["VERLITH_WORKSPACE_GATEWAY_URL"] = ctx.gateway_url
        for name in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"):
            env[name] = os.path.join(profile, name.lower())
            os.makedirs(env[name], exist_ok=True)
        self.side = side
        self.stderr = open(os.path.join(ctx.folder, "%s-%s-%d.log" % (device, side, time.monotonic_ns())), "w")
        program = os.path.join(os.path.dirname(ctx.helper), "network_peer")
        self.child = subprocess.Popen(["ip", "netns", "exec", NS[ns], program, side, ctx.authority, device, workspace,
                                       profile], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=self.stderr, text=True)
        children.append(self.child)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.statuses = []

    def view_until(self, done, what, timeout=60):
        """Reads the viewer's view lines until `done(line)`, keeping every status text in order."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("viewer: no %s in time; statuses %s" % (what, self.statuses))
            try:
                line = self.expect("view", timeout=left)
            except AssertionError as error:
                raise AssertionError("viewer: no %s (%s); statuses %s" % (what, error, self.statuses))
            if not self.statuses or self.statuses[-1] != line["status"]:
                self.statuses.append(line["status"])
            if done(line):
                return line


RECONNECTING = "Reconnecting… Last synchronized view"
RELAYED = "Connected via relay"
# How long a viewer may take to notice a host that died or froze: the viewer's bound on an
# unanswered probe (6 s after a probe sent each second) and the close of the session, with room for
# a loaded machine. The benchmark bench/remote_liveness.py measures the real figure.
NOTICE_LIMIT = 30
# How long the host may take to end the session of a viewer that died or froze: its 12 s bound on
# a viewer that repeats its probe, with the same room.
HOST_NOTICE_LIMIT = 45
# How long a viewer may take to be connected again once its host is back: a few attempts of its own.
RESUME_LIMIT = 120


class NetworkPair:
    """A host and a viewer network_peer of one workspace, as enrolled devices of their own, their
    profiles kept across restarts of either; every process started is in `peers`."""

    def __init__(self, ctx, servers):
        with ctx.lock:
            ctx.sessions += 1
            number = ctx.sessions
        self.ctx, self.servers = ctx, servers
        self.host_id, self.viewer_id, self.workspace = "dev-host-%d" % number, "dev-viewer-%d" % number, "ws-%d" % number
        self.host_profile, self.viewer_profile = (os.path.join(ctx.folder, "profile-" + d)
                                                  for d in (self.host_id, self.viewer_id))
        self.peers = []
        self.host = self._host()
        self.viewer = self._viewer()
        devices = [self.host.expect("device", timeout=60)["device"], self.viewer.expect("device", timeout=60)["device"]]
        with ctx.lock:
            ctx.service("seed", {"devices": devices, "workspaces": [{"id": self.workspace, "hostDeviceId": self.host_id,
                                                                     "displayName": self.workspace}]})

    def _host(self):
        peer = NetworkPeer(self.ctx, "host", "h", self.host_id, self.workspace, self.host_profile, self.servers)
        self.peers.append(peer)
        return peer

    def _viewer(self):
        peer = NetworkPeer(self.ctx, "viewer", "v", self.viewer_id, self.workspace, self.viewer_profile, self.servers,
                           {"NETWORK_PEER_HOST_DEVICE": self.host_id})
        self.peers.append(peer)
        return peer

    def start_host(self, restarted=False, room=None):
        """Starts hosting (in a new process of the same device when `restarted`) and waits for it.
        A `room` name is the room's from the start: the restarted host has the same incarnation, so
        its record stream must differ from the first sequence on for the viewer to see it anew."""
        if restarted:
            self.host = self._host()
            self.host.expect("device", timeout=60)
        self.host.send({"go": True})
        if room:
            self.host.send({"room": room})
        self.host.expect("hosting", timeout=120)

    def open(self):
        """The host hosting and the viewer connected to it, with the host's first room in view."""
        self.start_host()
        self.start_viewer()
        self.connected("Lobby")

    def start_viewer(self, restarted=False):
        if restarted:
            self.viewer = self._viewer()
            self.viewer.expect("device", timeout=60)
        self.viewer.send({"go": True})

    def connected(self, room=None, what="the connection", timeout=RESUME_LIMIT):
        return self.viewer.view_until(lambda v: v["status"] == RELAYED and (room is None or v["room"] == room), what,
                                      timeout=timeout)

    def check_sanitizers(self):
        # Leaks are not looked for: GLib and GStreamer keep process-wide allocations to the end.
        for peer in self.peers:
            reports = sanitizer_reports(peer.stderr.name, ("ERROR: AddressSanitizer", "runtime error:"), lines=8)
            if reports:
                raise AssertionError("%s: %s" % (peer.side, " | ".join(line.strip() for line in reports[0])))

    def stop(self):
        for peer in (self.viewer, self.host):
            peer.stop()


def log_lines(peer):
    with open(peer.stderr.name, errors="replace") as log:
        return log.read().splitlines()


def wait_log(peer, found, what, timeout):
    """The first result of `found(lines)` over the peer's standard error that is not None."""
    deadline = time.monotonic() + timeout
    while True:
        result = found(log_lines(peer))
        if result is not None:
            return result
        if time.monotonic() >= deadline:
            raise AssertionError("%s: no %s within %d s" % (peer.side, what, timeout))
        time.sleep(0.2)


TRACE = re.compile(r"^Workspace trace pid=\d+ peer=(\d+) (.*)$")


def session_traces(lines):
    """The trace ids of the peers whose sessions were admitted, in order."""
    out = []
    for line in lines:
        match = TRACE.match(line)
        if match and match.group(2).split(" ", 1)[-1].startswith("admitted session="):
            out.append(match.group(1))
    return out


def session_tags(lines):
    """The tags of the sessions admitted, in order."""
    return [line.split(" admitted session=", 1)[1].split(" ", 1)[0] for line in lines if " admitted session=" in line]


def renewals_of(lines, tag):
    return sum(1 for line in lines if "gateway operation=renew" in line and line.endswith("session=" + tag))


def trace_ended(lines, trace):
    return any((m := TRACE.match(line)) and m.group(1) == trace and m.group(2).startswith("end ") for line in lines)


def host_lines(lines, text):
    return [line for line in lines if line.startswith("Workspace host connection: ") and text in line]


def reconnecting(pair, what):
    """Waits for the viewer to show its last synchronized view; the time it took and that view."""
    started = time.monotonic()
    shown = pair.viewer.view_until(lambda v: v["status"] == RECONNECTING, what, timeout=NOTICE_LIMIT)
    return time.monotonic() - started, shown


def submit(viewer, text):
    viewer.send({"submit": text})
    command = viewer.expect("submitted", "submit_failed")
    if command["event"] != "submitted":
        raise AssertionError("submit: %s" % command)
    return command["id"]


REPLAY_REFUSED = "(Native(Contract(Replay)))"


def scenario_workspace_network(ctx):
    """Two devices' workspace networks behind their NATs through the relay: a viewer follows a
    host's records, document and command receipts over real WebRTC; the host is handed the offer it
    took again, at once and once its grant has expired, and refuses it as a replay both times while
    the first session goes on renewing; the viewer notices the host process killed while the gateway
    goes on renewing its session, keeps its last view, and resumes once the host is started again.
    Each program ends only after its network's threads, and no program's log holds a report of the
    address or undefined-behaviour checker."""
    ctx.direct_link(False)
    pair = NetworkPair(ctx, [ctx.stun, ctx.turn])
    host, viewer = pair.host, pair.viewer
    # The host's first grant lives FIRST_GRANT_MS rather than the minute its renewals live, so that
    # the replay past its lifetime comes sooner.
    with ctx.lock:
        ctx.service("control", {"gateway_faults": [{"action": "pending_device", "device": pair.host_id,
                                                     "grant_ms": FIRST_GRANT_MS}]})
    pair.start_host()
    pair.start_viewer()

    # Up to connected: the statuses in their order, then the record and the document.
    pair.connected("Lobby")
    allowed = ["Connecting…", "Synchronizing…", RELAYED]
    if viewer.statuses[0] != "Connecting…" or [s for s in viewer.statuses if s not in allowed] or \
            viewer.statuses != sorted(viewer.statuses, key=allowed.index):
        raise AssertionError("statuses up to connected: %s" % viewer.statuses)
    viewer.view_until(lambda v: v["document"] == '{"room":"Lobby"}', "document")
    host.send({"room": "Hall"})
    viewer.view_until(lambda v: v["room"] == "Hall" and v["document"] == '{"room":"Hall"}', "the change")

    # A command's round trip: submitted, served by the host, its receipt in the view.
    command = submit(viewer, "hello")
    served = host.expect("command")
    if served["id"] != command:
        raise AssertionError("the host served %s for %s" % (served["id"], command))
    viewer.view_until(lambda v: v["replies"].get(command) == "completed", "the receipt")

    # The gateway hands the host the offer it already took, grant and nonce unchanged: at once, and
    # again once that grant has expired (the host's renewals carry the session past it). The host
    # knows the session as one it serves and refuses the offer as a replay, however old; no second
    # channel opens, the session is not closed at the gateway, and both sides' next renewals of it
    # are granted.
    first = session_tags(log_lines(viewer))[0]
    for replay, limit in (({}, 60), ({"expired": True}, FIRST_GRANT_MS / 1000 + 60)):
        refused = len(host_lines(log_lines(host), REPLAY_REFUSED))
        with ctx.lock:
            ctx.service("control", {"gateway_faults": [dict({"action": "pending_device", "device": pair.host_id,
                                                             "replay": True}, **replay)]})
        wait_log(host, lambda lines: len(host_lines(lines, REPLAY_REFUSED)) > refused or None,
                 "refused replay%s" % (" past the grant's expiry" if replay else ""), limit)
    for peer in (viewer, host):
        renewed = renewals_of(log_lines(peer), first)
        # A renewal every 15 s, with room for a loaded machine.
        wait_log(peer, lambda lines: renewals_of(lines, first) > renewed or None,
                 "renewal of the first session after the replays", 60)
        failed = [line for line in log_lines(peer) if line.startswith("Workspace session renewal: ")]
        if failed:
            raise AssertionError("%s: %s" % (peer.side, failed[0]))
    opened = host_lines(log_lines(host), "data channel connected")
    if len(opened) != 1:
        raise AssertionError("the host opened %d channels" % len(opened))

    # The first connection held through all of it: the viewer never reconnected before the kill.
    if [s for s in viewer.statuses if s not in allowed]:
        raise AssertionError("the first connection did not hold: %s" % viewer.statuses)

    # The host process is killed; nothing tells the gateway, which goes on renewing the session.
    # The viewer notices the silence and keeps its last view; a new process of the same device then
    # starts hosting with a renamed room.
    host.halt("kill")
    noticed, shown = reconnecting(pair, "the host's death noticed")
    if shown["room"] != "Hall":
        raise AssertionError("the last synchronized view lost its records: %s" % shown)
    dead = session_tags(log_lines(viewer))[0]
    renewed = renewals_of(log_lines(viewer), dead)
    pair.start_host(restarted=True, room="Atrium")
    host = pair.host
    pair.connected("Atrium", "the resumption")
    # The session left is renewed no more. A renewal comes 15 s after the last, so one of the left
    # session would have come before the first of the new, which opened after it was left.
    resumed = session_tags(log_lines(viewer))[-1]
    wait_log(viewer, lambda lines: renewals_of(lines, resumed) or None, "the first renewal of the new session", 60)
    if renewals_of(log_lines(viewer), dead) != renewed:
        raise AssertionError("the viewer went on renewing the session it left")

    # A program ends only once its network's threads have: the viewer's last exchange, the close of
    # its session at the gateway, goes unanswered until its limit and still writes its trace line.
    with ctx.lock:
        ctx.service("control", {"gateway_faults": [{"action": "close", "device": pair.viewer_id, "silent": True}]})
    pair.stop()
    if not any("gateway operation=close" in line and "error=ReplyTimeout" in line for line in log_lines(viewer)):
        raise AssertionError("the viewer's program ended before its session's close")
    pair.check_sanitizers()
    return "statuses %s; the kill noticed in %.1f s" % (" > ".join(viewer.statuses), noticed)


def scenario_host_frozen(ctx):
    """A host process stopped (SIGSTOP) behind its NAT, the session through the relay: it sends
    nothing and answers nothing, and the gateway renews as before. The viewer notices, keeps its
    last view, and once the host runs again the two meet again. A command sent just as the host
    froze is done at most once and ends with its receipt."""
    ctx.direct_link(False)
    pair = NetworkPair(ctx, [ctx.stun, ctx.turn])
    pair.open()
    pair.host.halt("freeze")
    command = submit(pair.viewer, "while frozen")
    try:
        noticed, _ = reconnecting(pair, "the host's freeze noticed")
    finally:
        pair.host.thaw()
    pair.connected("Lobby", "the meeting again")
    pair.viewer.view_until(lambda v: command in v["replies"], "the command's receipt", timeout=RESUME_LIMIT)
    runs = 0
    while True:
        try:
            line = pair.host.lines.get_nowait()
        except queue.Empty:
            break
        runs += line["event"] == "command" and line["id"] == command
    if runs > 1:
        raise AssertionError("the command ran %d times" % runs)
    pair.stop()
    pair.check_sanitizers()
    return "the freeze noticed in %.1f s; the command ran %d time(s)" % (noticed, runs)


def scenario_viewer_gone(ctx):
    """A viewer process killed, then a viewer process stopped (SIGSTOP), each behind its NAT through
    the relay: the host ends each one's session on its own, the gateway still renewing, and frees
    its slot; the stopped viewer, run again, finds its session gone and comes back."""
    ctx.direct_link(False)
    pair = NetworkPair(ctx, [ctx.stun, ctx.turn])
    pair.start_host()
    outcomes = []
    for how in ("kill", "freeze"):
        pair.start_viewer(restarted=how != "kill")
        pair.connected("Lobby")
        trace = session_traces(log_lines(pair.host))[-1]
        # The viewer repeats its probe as soon as the host answered the first, and every second
        # after; then the host reads its silence. A viewer gone before that is not told apart from
        # a quiet one, so it goes only once it renewed the session, 15 s after it opened.
        tag = session_tags(log_lines(pair.viewer))[-1]
        wait_log(pair.viewer, lambda lines: renewals_of(lines, tag) or None, "the session's first renewal", 60)
        started = time.monotonic()
        pair.viewer.halt(how)
        try:
            wait_log(pair.host, lambda lines: trace_ended(lines, trace) or None,
                     "end of the session of the viewer after its %s" % how, HOST_NOTICE_LIMIT)
        finally:
            if how == "freeze":
                pair.viewer.thaw()
        outcomes.append("after the %s ended in %.1f s" % (how, time.monotonic() - started))
    pair.viewer.view_until(lambda v: v["status"] == RECONNECTING, "the thawed viewer's reconnection", timeout=NOTICE_LIMIT)
    pair.connected("Lobby", "the thawed viewer's return")
    pair.stop()
    pair.check_sanitizers()
    return "; ".join(outcomes)


def scenario_gateway_ends_sessions(ctx):
    """The gateway closes every session of the host device, as it does once it learns the device
    went away: both sides' next renewals are refused, the viewer shows its last view, and as the
    host is still there they meet again in a new session."""
    ctx.direct_link(False)
    pair = NetworkPair(ctx, [ctx.stun, ctx.turn])
    pair.open()
    with ctx.lock:
        ctx.service("end_sessions", {"deviceId": pair.host_id})
    # Renewal comes every 15 s; its refusal ends the session.
    pair.viewer.view_until(lambda v: v["status"] == RECONNECTING, "the end of the session", timeout=60)
    pair.connected("Lobby", "the new session")
    # Whichever side's renewal was refused first ended the session on both.
    renewals = [line for peer in (pair.viewer, pair.host) for line in log_lines(peer)
                if line.startswith("Workspace session renewal: ")]
    pair.stop()
    pair.check_sanitizers()
    if not renewals:
        raise AssertionError("the session ended without a refused renewal")
    return "ended with %s" % renewals[0]


SCENARIOS = {
    "direct": scenario_direct,
    "two_nats": scenario_two_nats,
    "relay": scenario_relay,
    "relay_not_observed": scenario_relay_not_observed,
    "tampered_fingerprint": scenario_tampered_fingerprint,
    "expiry_and_renew": scenario_expiry_and_renew,
    "revoke": scenario_revoke,
    "given_up_open": scenario_given_up_open,
    "misbehaving_peer": scenario_misbehaving_peer,
    "expiry": scenario_expiry,
    "renew": scenario_renew,
    "workspace_network": scenario_workspace_network,
    "host_frozen": scenario_host_frozen,
    "viewer_gone": scenario_viewer_gone,
    "gateway_ends_sessions": scenario_gateway_ends_sessions,
}

# The scenarios of whole workspace networks, each between processes of its own; they run side by side.
NETWORK_SCENARIOS = ["workspace_network", "host_frozen", "viewer_gone", "gateway_ends_sessions"]


# "expiry" and "renew" run inside "expiry_and_renew"; the network scenarios have a test entry of their own.
DEFAULT_SCENARIOS = [name for name in SCENARIOS if name not in ["expiry", "renew"] + NETWORK_SCENARIOS]


def run_scenario(ctx, name):
    try:
        return "scenario %s ok %s" % (name, SCENARIOS[name](ctx))
    except Exception as error:  # noqa: BLE001
        return "scenario %s failed: %s" % (name, error)


def run_together(ctx, names):
    """The scenarios side by side, each on a thread of its own; one line each, in the order given."""
    results = {}
    threads = [threading.Thread(target=lambda n=name: results.__setitem__(n, run_scenario(ctx, n))) for name in names]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for name in names:
        print(results[name], flush=True)


def main():
    helper = sys.argv[1]
    together = "--together" in sys.argv[2:]
    wanted = [name for name in sys.argv[2:] if name != "--together"] or DEFAULT_SCENARIOS
    for tool in ("ip", "nft", "turnserver"):
        if not shutil.which(tool):
            print("unavailable: %s is not installed" % tool)
            return 2
    folder = tempfile.mkdtemp(prefix="webrtc-sessions-")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))
    try:
        try:
            build_topology()
            port = start_turn(folder)
            gateway_port, authority = start_gateway(folder)
        except Exception as error:  # noqa: BLE001 - said exactly, then the entry fails
            print("unavailable: %s" % error)
            return 2
        ctx = Context(helper, folder, port, gateway_port, authority)
        for group in [wanted] if together else [[name] for name in wanted]:
            before = len(children)
            run_together(ctx, group)
            for child in children[before:]:
                if child.poll() is None:
                    child.kill()
                child.wait()
            del children[before:]
    finally:
        cleanup()
        if os.environ.get("WEBRTC_SESSIONS_KEEP_LOGS"):
            print("logs in %s" % folder, file=sys.stderr)
        else:
            shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
