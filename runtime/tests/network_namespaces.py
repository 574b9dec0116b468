#!/usr/bin/python3
"""Two computers behind NAT on one machine, for the tests that run real peers between them.

The topology: a host ("h") and a viewer ("v") namespace joined by a direct link (10.77.0.1 and
10.77.0.2), each also behind its own NAT ("nh", "nv": nftables "masquerade random,fully-random",
which behaves like a symmetric NAT) into a public namespace ("p") at PUBLIC_ADDRESS, where coturn
serves STUN and TURN, the loopback discovery service (discovery_service.py) serves discovery and
the signaling gateway, and the loopback identity service (identity_server.py) the sign-in.

Every process started here is kept in `children`; `cleanup` ends them and removes the namespaces.
"""

import json
import os
import queue
import secrets
import subprocess
import threading
import time

PREFIX = "wl%d" % os.getpid()
NS = {name: PREFIX + name for name in ("h", "v", "nh", "nv", "p")}
PUBLIC_ADDRESS = "203.0.113.1"
TURN_USER = "loomhall"
TURN_PASSWORD = secrets.token_hex(8)

children = []
namespaces_made = []
# How long a service started here may take to be ready, with room for a machine at load 30.
READY_LIMIT = 120


def run(*args, check=True):
    result = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and result.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(args), result.stderr.strip()))
    return result


def ns_run(ns, *args):
    return run("ip", "netns", "exec", NS[ns], *args)


def veth(a, a_name, a_addr, b, b_name, b_addr):
    # Made in this namespace under unique names, then moved and renamed inside their own.
    a_temp, b_temp = PREFIX + a + a_name, PREFIX + b + b_name
    run("ip", "link", "add", a_temp, "type", "veth", "peer", "name", b_temp)
    for ns, temp, name, addr in ((a, a_temp, a_name, a_addr), (b, b_temp, b_name, b_addr)):
        run("ip", "link", "set", temp, "netns", NS[ns])
        run("ip", "-n", NS[ns], "link", "set", temp, "name", name)
        run("ip", "-n", NS[ns], "addr", "add", addr, "dev", name)
        run("ip", "-n", NS[ns], "link", "set", name, "up")


def build_topology():
    for ns in NS.values():
        run("ip", "netns", "add", ns)
        namespaces_made.append(ns)
        run("ip", "-n", ns, "link", "set", "lo", "up")
    veth("h", "direct0", "10.77.0.1/24", "v", "direct0", "10.77.0.2/24")
    veth("h", "wan0", "192.168.10.2/24", "nh", "lan0", "192.168.10.1/24")
    veth("v", "wan0", "192.168.20.2/24", "nv", "lan0", "192.168.20.1/24")
    veth("nh", "wan0", "198.51.100.2/24", "p", "nh0", "198.51.100.1/24")
    veth("nv", "wan0", "203.0.113.2/24", "p", "nv0", "203.0.113.1/24")
    run("ip", "-n", NS["h"], "route", "add", "default", "via", "192.168.10.1")
    run("ip", "-n", NS["v"], "route", "add", "default", "via", "192.168.20.1")
    run("ip", "-n", NS["nh"], "route", "add", "default", "via", "198.51.100.1")
    run("ip", "-n", NS["nv"], "route", "add", "default", "via", "203.0.113.1")
    for ns in ("nh", "nv", "p"):
        ns_run(ns, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1")
    # The public side has a default route, as a server on the internet has: coturn relays checks
    # towards the other side's private addresses too, and where they cannot be routed at all its
    # send fails with "Network is unreachable" and coturn closes that whole allocation. Here they
    # leave towards a neighbour that never answers and vanish, as they would on the internet.
    run("ip", "-n", NS["p"], "link", "add", "void0", "type", "veth", "peer", "name", "void1")
    run("ip", "-n", NS["p"], "addr", "add", "10.254.0.1/30", "dev", "void0")
    for name in ("void0", "void1"):
        run("ip", "-n", NS["p"], "link", "set", name, "up")
    run("ip", "-n", NS["p"], "route", "add", "default", "via", "10.254.0.2")
    rules = ("table ip nat {\n  chain post {\n    type nat hook postrouting priority 100;\n"
             "    oifname \"wan0\" masquerade random,fully-random\n  }\n}")
    for ns in ("nh", "nv"):
        result = subprocess.run(["ip", "netns", "exec", NS[ns], "nft", "-f", "-"], input=rules + "\n",
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if result.returncode != 0:
            raise RuntimeError("nft: %s" % result.stderr.strip())


# The public namespace is this run's own, made empty by `build_topology`: nothing else can hold a
# port in it, so coturn listens on the standard one.
TURN_PORT = 3478


def start_turn(folder):
    port = TURN_PORT
    log = open(os.path.join(folder, "turnserver.log"), "w")
    child = subprocess.Popen(
        ["ip", "netns", "exec", NS["p"], "turnserver", "-n", "--listening-ip=" + PUBLIC_ADDRESS,
         "--listening-ip=198.51.100.1", "--relay-ip=" + PUBLIC_ADDRESS, "--listening-port=%d" % port,
         "--min-port=49152", "--max-port=49400", "--lt-cred-mech", "--realm=loomhall.test",
         "--user=%s:%s" % (TURN_USER, TURN_PASSWORD), "--no-tls", "--no-dtls", "--no-cli", "--fingerprint",
         "--pidfile=" + os.path.join(folder, "turnserver.pid"), "--log-file=stdout", "--simple-log"]
        + (["--verbose"] if os.environ.get("WEBRTC_SESSIONS_TURN_VERBOSE") else []),
        stdout=log, stderr=subprocess.STDOUT)
    children.append(child)
    # Ready once it answers a STUN binding request on its port; a loaded machine may take long to
    # start it, and one probe to answer.
    deadline = time.monotonic() + READY_LIMIT
    while time.monotonic() < deadline:
        if child.poll() is not None:
            raise RuntimeError("turnserver ended with status %d before it answered" % child.returncode)
        probe = subprocess.run(["ip", "netns", "exec", NS["p"], "/usr/bin/python3", "-c", STUN_PROBE,
                                PUBLIC_ADDRESS, str(port)], stdout=subprocess.PIPE, text=True)
        if probe.stdout.strip() == "ok":
            return port
        time.sleep(0.1)
    raise RuntimeError("turnserver did not answer a STUN request within %d s" % READY_LIMIT)


def start_service(script, name, folder):
    """The loopback service `script` in the public namespace with its folder FOLDER/NAME (its log
    is FOLDER/NAME.log); returns its port and its authority's certificate file."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), script)
    service_folder = os.path.join(folder, name)
    os.mkdir(service_folder)
    log = open(os.path.join(folder, name + ".log"), "w")
    child = subprocess.Popen(["ip", "netns", "exec", NS["p"], "/usr/bin/python3", script, service_folder,
                              PUBLIC_ADDRESS], stdout=subprocess.PIPE, stderr=log, text=True)
    children.append(child)
    ready = queue.Queue()
    threading.Thread(target=lambda: ready.put(child.stdout.readline()), daemon=True).start()
    try:
        port = ready.get(timeout=READY_LIMIT).strip()
    except queue.Empty:
        raise RuntimeError("the %s did not say its port within %d s" % (name, READY_LIMIT))
    if not port.isdigit():
        raise RuntimeError("the %s did not start: it said %r" % (name, port))
    return int(port), os.path.join(service_folder, "ca.pem")


def start_gateway(folder):
    """The discovery service with its signaling gateway."""
    return start_service("discovery_service.py", "gateway", folder)


def start_identity(folder):
    """The identity service of the sign-in."""
    return start_service("identity_server.py", "identity", folder)


SERVICE_CALL = r"""
import json, ssl, sys, urllib.request
context = ssl.create_default_context(cafile=sys.argv[2])
request = urllib.request.Request(sys.argv[1], data=sys.argv[3].encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
print(urllib.request.urlopen(request, context=context, timeout=100).read().decode())
"""


STUN_PROBE = r"""
import os, socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(0.3)
s.sendto(struct.pack('!HHI', 1, 0, 0x2112A442) + os.urandom(12), (sys.argv[1], int(sys.argv[2])))
try:
    s.recvfrom(2048); print('ok')
except OSError:
    print('no')
"""


def cleanup():
    for child in children:
        if child.poll() is None:
            child.kill()
        try:
            child.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
    for ns in namespaces_made:
        subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
    namespaces_made.clear()


def service_call(url, authority, body):
    """POSTs `body` as JSON to `url` from the public namespace; the answer's JSON."""
    try:
        result = subprocess.run(["ip", "netns", "exec", NS["p"], "/usr/bin/python3", "-c", SERVICE_CALL, url,
                                 authority, json.dumps(body)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, timeout=READY_LIMIT)
    except subprocess.TimeoutExpired:
        raise AssertionError("%s: no answer within %d s" % (url, READY_LIMIT))
    if result.returncode != 0:
        raise AssertionError("%s: %s" % (url, result.stderr.strip()[-300:]))
    return json.loads(result.stdout)


# The first line of a report of the address, leak and undefined-behaviour checkers.
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


def sanitizer_reports(path, marks=SANITIZER_MARKS, lines=12):
    """The first `lines` lines of each checker's report in the log at `path`, one list per report."""
    with open(path, errors="replace") as log:
        text = log.read().splitlines()
    return [text[number:number + lines] for number, line in enumerate(text) if any(mark in line for mark in marks)]
