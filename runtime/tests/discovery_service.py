#!/usr/bin/env python3
"""A loopback discovery service for the tests: devices, availability policies, workspace
registrations and presence leases over HTTPS, with every device proof checked.

Usage: discovery_service.py FOLDER [ADDRESS]

Makes its certificate authority FOLDER/ca.pem with the recipe of https_document_server.py, listens
on an ephemeral port of ADDRESS (127.0.0.1 unless given: tests between network namespaces give an
address the other namespaces reach) and writes that port and a line feed to standard output.

Accounts: a bearer token names its account through the control's "accounts" map (token to
account name); any other token belongs to the account "default". The token is never logged.

Device proofs: every request but the directory pages must carry the four proof headers; the
timestamp must lie within 300 s of the service's clock, the nonce must not have been seen before,
and the signature must verify with the enrolled device's public key over the canonical text (the
enrolment verifies with the key in its body, whose digest must be the "enroll:" device name).
A refused proof is 401 {"error": "invalid_proof" | "replayed_nonce" | "stale_timestamp"}.

Operations are idempotent by "operationId": the same operation again gets the first answer.

Control (POST /test/control, JSON; every key optional and kept until replaced):
  "faults": list of {"method": M, "path": P (a prefix of the path, query included), "times": N
      (default 1), and one action: "status": S with "error" code (an error body), "lose": true
      (the change is applied, the connection closed without an answer), "late": seconds (the
      answer waits), "extra_key": true, "oversized": bytes of body, "redirect": true (302), "answer":
      JSON (this body in place of the service's, with "status" S when given, else 200)}
  "accounts": {token: account}, "heartbeat_after_ms": N, "lease_ms": N, "clock_offset_ms": N,
  "page_size": N (items per directory page, at most the asked limit).
POST /test/seed {"account": A, "devices": [{"id", "displayName", "online", "revoked"}],
  "workspaces": [{"id", "hostDeviceId", "displayName"}]} adds other devices of an account.
POST /test/revoke {"deviceId": D} revokes a device.
GET /test/state answers the devices, workspaces and the request log as JSON.

Every request is logged in FOLDER/requests.log as "METHOD PATH DEVICE OPERATION STATUS".

Signaling gateway: the WebSocket "/v1/workspace-ws" on the same port. Every text message is one
signed request envelope (seven keys: "authorization", "body", "device", "nonce", "proof",
"request_id", "timestamp"); its proof is checked as a device proof over "POST
/v1/workspace-sessions/exchange" with the same clock window and nonce record, and a refused one is
answered 401 {"error": "invalid_proof" | "replayed_nonce" | "stale_timestamp"}. Each request gets
one reply {"request_id", "status", "body"}. Seeded devices carry "publicKey" (base64url) and
"incarnation"; a workspace's host incarnation is its host device's. Sessions: "offer" from a
viewer makes one, the host's "pending_device" collects it, "answer" answers it, the viewer's "poll"
collects the answer, "renew" and "close" by either side; a session whose host has started again
since (its device has another incarnation) is renewed no more: 409 {"error": "incarnation_changed"}.
Each side's grant names the other side's certificate fingerprint, read from that side's description.
Gateway control keys (in the same control): "gateway_faults": list of {"action": A (absent: any),
  "device": D (the requesting device; absent: any), "times": N (default 1), and one action: "status": S with "error" code; "silent": true (no reply);
  "late": true (the reply is held and sent just before the reply to the next request);
  "binary": true; "close": true (a close frame instead of a reply); "pings": N (pings first);
  "request_id_offset": N; "extra_key": true (a fourth key in the reply); "pad": N (N spaces after
  the reply's JSON, to make a message of a chosen size); "sdp": text (the description of
  the next reply that carries a grant, in place of the other side's); "grant": {key: value}
  (fields of the next reply's grant replaced; this fault waits for a reply with a grant); "grant_ms": N
  (the next reply's grant lives N ms, waiting as "grant" does); "tamper_fingerprint": true (this offer's
  session relays descriptions whose fingerprint is replaced, and grants that name the replaced one);
  "replay": true (on "pending_device": the host is handed again the last offer it was given, as it was
  given, grant and nonce unchanged; with "expired": true the fault waits until that grant has expired)},
  "gateway_capacity": N (open sessions per host; more offers are 429 "capacity"),
  "gateway_hold_offers": true (hosts are never given offers), "grant_ms": N (grant lifetime),
  "gateway_stall_upgrade": true (the WebSocket upgrade is never answered).
POST /test/end_sessions {"deviceId"} closes every session of that device, as a gateway does once the
device has gone away: its renewals and polls are answered 404 from then on.
GET /test/state also answers "gateway": one entry per envelope {"action", "request_id", "device",
"status", "canonical", "timestamp"} (canonical: the envelope's keys were in order, the text
compact, the request id a number and the timestamp a string) and "sessions".
"""

import asyncio
import base64
import hashlib
import json
import os
import secrets
import ssl
import sys
import time

from aiohttp import WSMsgType, web
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from https_document_server import make_certificates  # noqa: E402

SKEW_SECONDS = 300


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class Service:
    def __init__(self, folder):
        self.folder = folder
        self.control = {}
        self.faults = []
        self.devices = {}      # id -> record
        self.workspaces = {}   # id -> record
        self.operations = {}   # (account, operation id) -> (status, body)
        self.nonces = set()
        self.connections_seen = set()
        self.log = []
        self.sessions = {}     # id -> gateway session
        self.delivered_offers = {}  # host device -> the last offer reply it was given
        self.gateway_log = []

    def now_ms(self):
        return int(time.time() * 1000) + int(self.control.get("clock_offset_ms", 0))

    def account_of(self, token):
        return self.control.get("accounts", {}).get(token, "default")

    def take_fault(self, method, path):
        for fault in self.faults:
            if fault.get("method", method) == method and path.startswith(fault.get("path", "")):
                fault["times"] = fault.get("times", 1) - 1
                if fault["times"] <= 0:
                    self.faults.remove(fault)
                return fault
        return None

    def device_view(self, d):
        return {"id": d["id"], "displayName": d["displayName"], "platform": d["platform"],
                "clientVersion": d["clientVersion"], "revision": d["revision"], "revoked": d["revoked"],
                "online": d["online"] and self.now_ms() < d.get("lease_until", 0) or d.get("seeded_online", False),
                "availabilityEnabled": d["availabilityEnabled"], "policyRevision": d["policyRevision"]}

    def workspace_view(self, w):
        host = self.devices.get(w["hostDeviceId"])
        online = bool(host) and self.device_view(host)["online"]
        return {"id": w["id"], "hostDeviceId": w["hostDeviceId"], "displayName": w["displayName"],
                "protocolVersion": w["protocolVersion"], "revision": w["revision"],
                "grantRevision": w["grantRevision"], "published": True, "remoteAccessEnabled": True,
                "hostOnline": online, "serverTimeMs": self.now_ms()}


def error(status, code, message="refused"):
    return status, {"error": code, "message": message}


async def read_json(request):
    raw = await request.read()
    try:
        return raw, json.loads(raw) if raw else None
    except ValueError:
        return raw, None


def bearer(request):
    header = request.headers.get("Authorization", "")
    if not header.startswith("Bearer ") or len(header) == 7:
        return None
    return header[7:]


def check_proof(service, request, raw, token, body):
    device = request.headers.get("X-Verlith-Device")
    stamp = request.headers.get("X-Verlith-Proof-Timestamp")
    nonce = request.headers.get("X-Verlith-Proof-Nonce")
    proof = request.headers.get("X-Verlith-Proof")
    if not (device and stamp and nonce and proof) or not stamp.isdigit():
        return None, error(401, "invalid_proof", "missing proof")
    if abs(int(stamp) - service.now_ms() // 1000) > SKEW_SECONDS:
        return None, error(401, "stale_timestamp")
    if device.startswith("enroll:"):
        try:
            key_bytes = b64url_decode(body["publicKey"])
        except (KeyError, TypeError, ValueError):
            return None, error(401, "invalid_proof", "no public key")
        if "enroll:" + b64url(hashlib.sha256(key_bytes).digest()) != device:
            return None, error(401, "invalid_proof", "key digest")
    else:
        record = service.devices.get(device)
        if record is None:
            return None, error(401, "invalid_proof", "unknown device")
        key_bytes = record["publicKey"]
    text = "\n".join(["verlith-device-proof-v1", request.method, request.path_qs,
                      b64url(hashlib.sha256(raw).digest()), b64url(hashlib.sha256(token.encode()).digest()),
                      device, stamp, nonce])
    try:
        Ed25519PublicKey.from_public_bytes(key_bytes).verify(b64url_decode(proof), text.encode())
    except (InvalidSignature, ValueError):
        return None, error(401, "invalid_proof", "signature")
    if nonce in service.nonces:
        return None, error(401, "replayed_nonce")
    service.nonces.add(nonce)
    return device, None


def enroll(service, account, device, body):
    key = b64url_decode(body["publicKey"])
    for d in service.devices.values():
        if d["account"] == account and d.get("publicKey") == key:
            return 200, {"device": service.device_view(d), "enrollmentStatus": "existing",
                         "serverTimeMs": service.now_ms()}
    d = {"id": "dev-" + secrets.token_hex(8), "account": account, "publicKey": key,
         "displayName": body["displayName"], "platform": body["platform"], "clientVersion": body["clientVersion"],
         "revision": 1, "revoked": False, "online": False, "availabilityEnabled": True, "policyRevision": 1}
    service.devices[d["id"]] = d
    return 201, {"device": service.device_view(d), "enrollmentStatus": "created", "serverTimeMs": service.now_ms()}


def own_device(service, account, signer, device_id):
    d = service.devices.get(device_id)
    if d is None or d["account"] != account or signer != device_id:
        return None, error(403, "not_owner")
    if d["revoked"]:
        return None, error(403, "revoked")
    return d, None


def set_availability(service, account, signer, device_id, body):
    d, refused = own_device(service, account, signer, device_id)
    if refused:
        return refused
    if body["expectedPolicyRevision"] != d["policyRevision"]:
        return error(409, "policy_conflict")
    withdrawn = 0
    d["availabilityEnabled"] = bool(body["enabled"])
    d["policyRevision"] += 1
    if not d["availabilityEnabled"]:
        for w in list(service.workspaces.values()):
            if w["hostDeviceId"] == device_id:
                del service.workspaces[w["id"]]
                withdrawn += 1
    return 200, {"deviceId": device_id, "enabled": d["availabilityEnabled"], "policyRevision": d["policyRevision"],
                 "withdrawnWorkspaceCount": withdrawn, "serverTimeMs": service.now_ms()}


def reconcile(service, account, signer, body):
    d, refused = own_device(service, account, signer, body["hostDeviceId"])
    if refused:
        return refused
    if not d["availabilityEnabled"]:
        return error(403, "availability_disabled")
    if body["policyRevision"] != d["policyRevision"]:
        return error(409, "policy_conflict")
    existing = next((w for w in service.workspaces.values()
                     if w["hostDeviceId"] == d["id"] and w["localWorkspaceRef"] == body["localWorkspaceRef"]), None)
    if existing is None:
        if "expectedRevision" in body:
            return error(409, "revision_conflict")
        existing = {"id": "ws-" + secrets.token_hex(8), "hostDeviceId": d["id"],
                    "localWorkspaceRef": body["localWorkspaceRef"], "revision": 0, "grantRevision": 1,
                    "protocolVersion": body["protocolVersion"], "displayName": body["displayName"]}
        service.workspaces[existing["id"]] = existing
    elif body.get("expectedRevision") != existing["revision"]:
        return error(409, "revision_conflict")
    existing["displayName"] = body["displayName"]
    existing["revision"] += 1
    return 200, service.workspace_view(existing)


def withdraw(service, account, signer, workspace_id, body):
    w = service.workspaces.get(workspace_id)
    if w is None:
        return error(409, "revision_conflict")
    d, refused = own_device(service, account, signer, w["hostDeviceId"])
    if refused:
        return refused
    if body["expectedRevision"] != w["revision"]:
        return error(409, "revision_conflict")
    del service.workspaces[workspace_id]
    return 200, {"workspaceId": workspace_id, "registrationRevision": w["revision"] + 1,
                 "revokedThroughRevision": w["revision"] + 1, "serverTimeMs": service.now_ms()}


def registration_state(service, account, signer, body):
    d, refused = own_device(service, account, signer, body["deviceId"])
    if refused:
        return refused
    w = next((w for w in service.workspaces.values()
              if w["hostDeviceId"] == d["id"] and w["localWorkspaceRef"] == body["localWorkspaceRef"]), None)
    return 200, {"deviceId": body["deviceId"], "localWorkspaceRef": body["localWorkspaceRef"],
                 "policyRevision": body["policyRevision"],
                 "workspace": {"id": w["id"], "revision": w["revision"]} if w else None}


def presence(service, account, signer, kind, body):
    d, refused = own_device(service, account, signer, body["deviceId"])
    if refused:
        return refused
    connection = body["connectionId"]
    if kind == "heartbeat":
        if d.get("connection") != connection or d.get("incarnation") != body["incarnation"]:
            return error(409, "lease_conflict")
    elif kind == "reconnect" and connection in service.connections_seen and d.get("connection") != connection:
        return error(409, "connection_reused")
    service.connections_seen.add(connection)
    now = service.now_ms()
    lease = int(service.control.get("lease_ms", 90000))
    d.update({"connection": connection, "incarnation": body["incarnation"], "online": True,
              "lease_until": now + lease})
    return 200, {"serverTimeMs": now, "leaseExpiresAtMs": now + lease,
                 "heartbeatAfterMs": int(service.control.get("heartbeat_after_ms", 30000))}


def page(service, request, items):
    offset = int(request.query.get("offset", "0"))
    limit = int(request.query.get("limit", "100"))
    size = min(limit, int(service.control.get("page_size", limit)))
    chunk = items[offset:offset + size]
    answer = {"items": chunk, "serverTimeMs": service.now_ms()}
    if offset + size < len(items):
        answer["nextOffset"] = offset + size
    return 200, answer


async def handle(request):
    service = request.app["service"]
    raw, body = await read_json(request)
    path = request.path_qs
    token = bearer(request)
    device = "-"
    status, answer = 500, {"error": "internal", "message": "internal"}
    fault = None
    try:
        if path.startswith("/test/"):
            status, answer = test_endpoint(service, request, body)
            return web.json_response(answer, status=status)
        fault = service.take_fault(request.method, path)
        if fault and "answer" in fault:
            status, answer = int(fault.get("status", 200)), fault["answer"]
            return finish(service, request, fault, status, answer, device, body)
        if fault and "status" in fault:
            status, answer = fault["status"], {"error": fault.get("error", "scripted"), "message": "scripted"}
            return finish(service, request, fault, status, answer, device, body)
        if fault and fault.get("redirect"):
            status = 302
            return web.Response(status=302, headers={"Location": "https://127.0.0.1:1/elsewhere"})
        if token is None:
            status, answer = error(401, "unauthenticated")
            return finish(service, request, fault, status, answer, device, body)
        if token in service.control.get("missing_scope_tokens", []):
            status, answer = error(403, "missing_scope")
            return finish(service, request, fault, status, answer, device, body)
        account = service.account_of(token)
        if request.method == "GET" and request.path in ("/v1/devices", "/v1/workspaces"):
            if request.path == "/v1/devices":
                items = [service.device_view(d) for d in service.devices.values() if d["account"] == account]
            else:
                items = [service.workspace_view(w) for w in service.workspaces.values()
                         if service.devices.get(w["hostDeviceId"], {}).get("account") == account]
            status, answer = page(service, request, items)
            return finish(service, request, fault, status, answer, device, body)
        if body is None:
            status, answer = error(400, "bad_body")
            return finish(service, request, fault, status, answer, device, body)
        signer, refused = check_proof(service, request, raw, token, body)
        device = signer or request.headers.get("X-Verlith-Device", "-")
        if refused:
            status, answer = refused
            return finish(service, request, fault, status, answer, device, body)
        key = (account, body.get("operationId")) if body.get("operationId") else None
        if key and key in service.operations:
            status, answer = service.operations[key]
            return finish(service, request, fault, status, answer, device, body)
        parts = request.path.split("/")
        if request.method == "POST" and request.path == "/v1/devices":
            status, answer = enroll(service, account, signer, body)
        elif request.method == "PUT" and len(parts) == 5 and parts[2] == "devices" and parts[4] == "availability":
            status, answer = set_availability(service, account, signer, parts[3], body)
        elif request.method == "POST" and request.path == "/v1/workspaces/reconcile":
            status, answer = reconcile(service, account, signer, body)
        elif request.method == "POST" and request.path == "/v1/workspaces/registration-state":
            status, answer = registration_state(service, account, signer, body)
        elif request.method == "DELETE" and len(parts) == 4 and parts[2] == "workspaces":
            status, answer = withdraw(service, account, signer, parts[3], body)
        elif request.method == "POST" and len(parts) == 4 and parts[2] == "presence":
            status, answer = presence(service, account, signer, parts[3], body)
        else:
            status, answer = error(404, "not_found")
        if key and status < 300:
            service.operations[key] = (status, answer)
        return finish(service, request, fault, status, answer, device, body)
    except (KeyError, TypeError, ValueError):
        status, answer = error(400, "bad_body")
        return finish(service, request, fault, status, answer, device, body)


def finish(service, request, fault, status, answer, device, body):
    operation = (body or {}).get("operationId", "-") if isinstance(body, dict) else "-"
    line = "%s %s %s %s %d" % (request.method, request.path_qs, device, operation, status)
    service.log.append(line)
    with open(os.path.join(service.folder, "requests.log"), "a") as log:
        log.write(line + "\n")
    if fault and fault.get("lose"):
        raise LostAnswer()
    text = json.dumps(answer)
    if fault and fault.get("extra_key") and isinstance(answer, dict):
        text = json.dumps(dict(answer, extra=1))
    if fault and fault.get("oversized"):
        text = " " * int(fault["oversized"])
    late = fault.get("late", 0) if fault else 0
    return (late, web.Response(status=status, text=text, content_type="application/json"))


class LostAnswer(Exception):
    pass


def test_endpoint(service, request, body):
    if request.path == "/test/control":
        body = body or {}
        if "faults" in body:
            service.faults = list(body.pop("faults"))
        service.control.update(body)
        return 200, {"ok": True}
    if request.path == "/test/seed":
        account = body.get("account", "default")
        for d in body.get("devices", []):
            service.devices[d["id"]] = {
                "id": d["id"], "account": account, "publicKey": b64url_decode(d.get("publicKey", "")),
                "incarnation": d.get("incarnation"), "displayName": d["displayName"],
                "platform": "linux", "clientVersion": "0.1.4", "revision": 1, "revoked": d.get("revoked", False),
                "online": False, "seeded_online": d.get("online", False), "availabilityEnabled": True,
                "policyRevision": 1}
        for w in body.get("workspaces", []):
            service.workspaces[w["id"]] = {"id": w["id"], "hostDeviceId": w["hostDeviceId"],
                                           "localWorkspaceRef": "seed:" + w["id"], "revision": 1,
                                           "grantRevision": 1, "protocolVersion": 1,
                                           "displayName": w["displayName"]}
        return 200, {"ok": True}
    if request.path == "/test/revoke":
        service.devices[body["deviceId"]]["revoked"] = True
        return 200, {"ok": True}
    if request.path == "/test/end_sessions":
        # The gateway learns that a device went away: every session it took part in is closed.
        for session in service.sessions.values():
            if body["deviceId"] in (session["viewer"], session["host"]):
                session["state"] = "closed"
        return 200, {"ok": True}
    if request.path == "/test/state":
        return 200, {"devices": [dict(service.device_view(d), account=d["account"]) for d in service.devices.values()],
                     "workspaces": [dict(service.workspace_view(w), localWorkspaceRef=w["localWorkspaceRef"])
                                    for w in service.workspaces.values()],
                     "requests": service.log, "gateway": service.gateway_log,
                     "sessions": [{k: v for k, v in x.items() if k not in ("offer_sdp", "answer_sdp")}
                                  for x in service.sessions.values()]}
    return 404, {"error": "not_found", "message": "no such test endpoint"}


@web.middleware
async def answering(request, handler):
    try:
        result = await handler(request)
    except LostAnswer:
        request.transport.close()
        raise asyncio.CancelledError()
    if isinstance(result, tuple):
        late, response = result
        if late:
            await asyncio.sleep(late)
        return response
    return result


# ---------------------------------------------------------------------------------------------
# The signaling gateway.

EXCHANGE_PATH = "/v1/workspace-sessions/exchange"
ENVELOPE_KEYS = ["authorization", "body", "device", "nonce", "proof", "request_id", "timestamp"]


def sdp_fingerprint(sdp):
    for line in sdp.splitlines():
        line = line.strip()
        if line.startswith("a=fingerprint:sha-256 "):
            return line[len("a=fingerprint:sha-256 "):].upper()
    return None


def tampered(fingerprint):
    pairs = fingerprint.split(":")
    pairs[-1] = "00" if pairs[-1] != "00" else "11"
    return ":".join(pairs)


def replace_fingerprint(sdp, old, new):
    out = []
    for line in sdp.split("\n"):
        if line.strip().lower().startswith("a=fingerprint:sha-256 ") and old:
            line = line.replace(old, new).replace(old.lower(), new)
        out.append(line)
    return "\n".join(out)


def grant_for(service, session, side):
    """The grant of one side: the peer fingerprint is the other side's."""
    now = service.now_ms()
    peer = session["host_fp"] if side == "viewer" else session["viewer_fp"]
    if session.get("tamper"):
        peer = tampered(peer)
    return {"protocol_version": 1, "session_id": session["id"], "principal": session["account"],
            "source_device": session["viewer"], "destination_device": session["host"],
            "workspace_id": session["workspace"], "host_incarnation": session["host_incarnation"],
            "grant_revision": session["revision"], "nonce": "nonce-" + secrets.token_hex(12),
            "peer_fingerprint": peer, "connection_epoch": session["epoch"], "issued_at_ms": now,
            "expires_at_ms": now + int(service.control.get("grant_ms", 60000))}


def relayed_sdp(session, side_sdp, fingerprint):
    if session.get("tamper") and fingerprint:
        return replace_fingerprint(side_sdp, fingerprint, tampered(fingerprint))
    return side_sdp


def replay_expired(service, device):
    """Whether the grant of the last offer handed to the host `device` has expired."""
    offer = service.delivered_offers.get(device)
    return offer is not None and service.now_ms() >= offer["grant"]["expires_at_ms"]


def take_gateway_fault(service, action, device, grant_faults=False):
    """The next fault for the action and device; a fault on a reply's grant waits for a reply that
    has one."""
    faults = service.control.get("gateway_faults", [])
    for fault in faults:
        on_grant = "grant" in fault or "sdp" in fault or "grant_ms" in fault
        if fault.get("expired") and not replay_expired(service, device):
            continue
        if fault.get("action", action) == action and fault.get("device", device) == device and on_grant == grant_faults:
            fault["times"] = fault.get("times", 1) - 1
            if fault["times"] <= 0:
                faults.remove(fault)
            return fault
    return None


def gateway_action(service, account, device, request, fault):
    action = request.get("action")
    if action == "lookup":
        w = service.workspaces.get(request["workspace_id"])
        host = service.devices.get(w["hostDeviceId"]) if w else None
        if not host or host["account"] != account or not host.get("incarnation"):
            return error(404, "not_found")
        return 200, {"status": "target", "workspace_id": w["id"], "host_device_id": host["id"],
                     "host_incarnation": host["incarnation"]}
    if action == "offer":
        w = service.workspaces.get(request["workspace_id"])
        host = service.devices.get(w["hostDeviceId"]) if w else None
        if not host or host["account"] != account:
            return error(404, "not_found")
        if host.get("incarnation") != request["host_incarnation"]:
            return error(409, "incarnation_changed")
        open_sessions = [x for x in service.sessions.values() if x["host"] == host["id"] and x["state"] != "closed"]
        if len(open_sessions) >= int(service.control.get("gateway_capacity", 1 << 30)):
            return error(429, "capacity")
        viewer_fp = sdp_fingerprint(request["sdp"])
        if viewer_fp is None:
            return error(400, "invalid_sdp")
        session = {"id": "sess-" + secrets.token_hex(8), "account": account, "workspace": w["id"],
                   "viewer": device, "host": host["id"], "host_incarnation": host["incarnation"],
                   "offer_sdp": request["sdp"], "viewer_fp": viewer_fp, "answer_sdp": None, "host_fp": None,
                   "state": "offered", "epoch": 1, "revision": w.get("grantRevision", 1),
                   "tamper": bool(fault and fault.get("tamper_fingerprint"))}
        service.sessions[session["id"]] = session
        return 200, {"status": "waiting", "session_id": session["id"]}
    if action == "pending_device":
        replayed = service.delivered_offers.get(device)
        if fault and fault.get("replay") and replayed:
            # A gateway, or one in its place, that hands the host an offer it already took: the same
            # session, description and grant, nonce and all.
            return 200, json.loads(json.dumps(replayed))
        if not service.control.get("gateway_hold_offers"):
            for session in service.sessions.values():
                if session["host"] == device and session["state"] == "offered":
                    session["state"] = "delivered"
                    offer = {"status": "offer", "grant": grant_for(service, session, "host"),
                             "sdp": relayed_sdp(session, session["offer_sdp"], session["viewer_fp"])}
                    # The very reply, so that a fault on its grant is kept with it as it was handed.
                    service.delivered_offers[device] = offer
                    return 200, offer
        return 200, {"status": "waiting"}
    session = service.sessions.get(request.get("session_id"))
    if action in ("answer", "poll", "renew", "close"):
        if session is None or session["account"] != account or device not in (session["viewer"], session["host"]):
            return error(404, "not_found")
    if action == "answer":
        if device != session["host"] or session["state"] != "delivered":
            return error(404, "not_found")
        session["answer_sdp"] = request["sdp"]
        session["host_fp"] = sdp_fingerprint(request["sdp"])
        session["state"] = "answered"
        return 200, {"status": "waiting"}
    if action == "poll":
        if device != session["viewer"] or session["state"] == "closed":
            return error(404, "not_found")
        if session["state"] != "answered":
            return 200, {"status": "waiting"}
        return 200, {"status": "answer", "grant": grant_for(service, session, "viewer"),
                     "sdp": relayed_sdp(session, session["answer_sdp"], session["host_fp"])}
    if action == "renew":
        if session["state"] != "answered":
            return error(404, "not_found")
        if service.devices.get(session["host"], {}).get("incarnation") != session["host_incarnation"]:
            return error(409, "incarnation_changed")
        return 200, {"status": "renewed",
                     "grant": grant_for(service, session, "viewer" if device == session["viewer"] else "host")}
    if action == "close":
        session["state"] = "closed"
        return 200, {"status": "closed"}
    return error(400, "unknown_action")


def check_envelope(service, text):
    """The envelope's account and device, or the refusal."""
    try:
        envelope = json.loads(text)
    except ValueError:
        return None, None, None, error(400, "bad_envelope")
    if not isinstance(envelope, dict) or sorted(envelope.keys()) != ENVELOPE_KEYS:
        return envelope, None, None, error(400, "bad_envelope")
    authorization = envelope["authorization"]
    if not isinstance(authorization, str) or not authorization.startswith("Bearer ") or len(authorization) == 7:
        return envelope, None, None, error(401, "unauthenticated")
    token = authorization[7:]
    device, stamp, nonce, proof, body = (envelope[k] for k in ("device", "timestamp", "nonce", "proof", "body"))
    if not all(isinstance(v, str) for v in (device, stamp, nonce, proof, body)) or not stamp.isdigit():
        return envelope, None, None, error(401, "invalid_proof")
    if abs(int(stamp) - service.now_ms() // 1000) > SKEW_SECONDS:
        return envelope, None, None, error(401, "stale_timestamp")
    record = service.devices.get(device)
    if record is None or not record.get("publicKey"):
        return envelope, None, None, error(401, "invalid_proof")
    proof_text = "\n".join(["verlith-device-proof-v1", "POST", EXCHANGE_PATH,
                            b64url(hashlib.sha256(body.encode()).digest()),
                            b64url(hashlib.sha256(token.encode()).digest()), device, stamp, nonce])
    try:
        Ed25519PublicKey.from_public_bytes(record["publicKey"]).verify(b64url_decode(proof), proof_text.encode())
    except (InvalidSignature, ValueError):
        return envelope, None, None, error(401, "invalid_proof")
    if nonce in service.nonces:
        return envelope, None, None, error(401, "replayed_nonce")
    service.nonces.add(nonce)
    return envelope, service.account_of(token), device, None


async def gateway(request):
    service = request.app["service"]
    if service.control.get("gateway_stall_upgrade"):
        await asyncio.Event().wait()
    ws = web.WebSocketResponse(max_msg_size=1 << 20, autoping=True)
    await ws.prepare(request)
    held = []
    async for message in ws:
        if message.type != WSMsgType.TEXT:
            break
        text = message.data
        envelope, account, device, refused = check_envelope(service, text)
        request_id = envelope.get("request_id") if isinstance(envelope, dict) else None
        body = {}
        if isinstance(envelope, dict) and isinstance(envelope.get("body"), str):
            try:
                body = json.loads(envelope["body"])
            except ValueError:
                body = {}
        action = body.get("action", "-") if isinstance(body, dict) else "-"
        fault = take_gateway_fault(service, action, device)
        if refused:
            status, answer = refused
        elif fault and "status" in fault:
            status, answer = fault["status"], ({"error": fault["error"]} if "error" in fault else fault.get("body", {}))
        else:
            try:
                status, answer = gateway_action(service, account, device, body, fault)
            except (KeyError, TypeError, AttributeError):
                status, answer = error(400, "bad_body")
        if isinstance(answer, dict) and "grant" in answer:
            grant_fault = take_gateway_fault(service, action, device, grant_faults=True)
            if grant_fault:
                answer["grant"].update(grant_fault.get("grant", {}))
                if "grant_ms" in grant_fault:
                    answer["grant"]["expires_at_ms"] = answer["grant"]["issued_at_ms"] + int(grant_fault["grant_ms"])
                if "sdp" in grant_fault:
                    answer["sdp"] = grant_fault["sdp"]
        canonical = (isinstance(envelope, dict) and list(envelope.keys()) == ENVELOPE_KEYS
                     and text == json.dumps(envelope, separators=(",", ":"), ensure_ascii=False)
                     and type(envelope["request_id"]) is int and isinstance(envelope["timestamp"], str))
        service.gateway_log.append({"action": action, "request_id": request_id, "device": device or "-",
                                    "status": status, "canonical": canonical,
                                    "timestamp": envelope.get("timestamp") if isinstance(envelope, dict) else None})
        reply = {"request_id": (request_id or 0) + int((fault or {}).get("request_id_offset", 0)),
                 "status": status, "body": answer}
        if fault and fault.get("extra_key"):
            reply["extra"] = 1
        for late in held:
            await ws.send_str(late)
        held = []
        if fault and fault.get("silent"):
            continue
        if fault and fault.get("late"):
            held.append(json.dumps(reply))
            continue
        if fault and fault.get("close"):
            await ws.close()
            break
        for _ in range(int((fault or {}).get("pings", 0))):
            await ws.ping()
        if fault and fault.get("binary"):
            await ws.send_bytes(json.dumps(reply).encode())
            continue
        await ws.send_str(json.dumps(reply) + " " * int((fault or {}).get("pad", 0)))
    return ws


def main():
    folder = sys.argv[1]
    address = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
    make_certificates(folder, address)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    app = web.Application(middlewares=[answering], client_max_size=4 * 1024 * 1024)
    app["service"] = Service(folder)
    app.router.add_get("/v1/workspace-ws", gateway)
    app.router.add_route("*", "/{tail:.*}", handle)

    async def serve():
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, address, 0, ssl_context=context)
        await site.start()
        port = site._server.sockets[0].getsockname()[1]
        sys.stdout.write("%d\n" % port)
        sys.stdout.flush()
        # Runs until the test that started it ends it.
        await asyncio.Event().wait()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
