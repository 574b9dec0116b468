#!/usr/bin/env python3
"""A loopback discovery service for the tests: devices, availability policies, workspace
registrations and presence leases over HTTPS, with every device proof checked.

Usage: discovery_service.py FOLDER

Makes its certificate authority FOLDER/ca.pem with the recipe of https_document_server.py, listens
on an ephemeral port of 127.0.0.1 and writes that port and a line feed to standard output.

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
      answer waits), "extra_key": true, "oversized": bytes of body, "redirect": true (302)}
  "accounts": {token: account}, "heartbeat_after_ms": N, "lease_ms": N, "clock_offset_ms": N,
  "page_size": N (items per directory page, at most the asked limit).
POST /test/seed {"account": A, "devices": [{"id", "displayName", "online", "revoked"}],
  "workspaces": [{"id", "hostDeviceId", "displayName"}]} adds other devices of an account.
POST /test/revoke {"deviceId": D} revokes a device.
GET /test/state answers the devices, workspaces and the request log as JSON.

Every request is logged in FOLDER/requests.log as "METHOD PATH DEVICE OPERATION STATUS".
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

from aiohttp import web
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
                "id": d["id"], "account": account, "publicKey": b"", "displayName": d["displayName"],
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
    if request.path == "/test/state":
        return 200, {"devices": [dict(service.device_view(d), account=d["account"]) for d in service.devices.values()],
                     "workspaces": [dict(service.workspace_view(w), localWorkspaceRef=w["localWorkspaceRef"])
                                    for w in service.workspaces.values()],
                     "requests": service.log}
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


def main():
    folder = sys.argv[1]
    make_certificates(folder, "127.0.0.1")
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    app = web.Application(middlewares=[answering], client_max_size=4 * 1024 * 1024)
    app["service"] = Service(folder)
    app.router.add_route("*", "/{tail:.*}", handle)

    async def serve():
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=context)
        await site.start()
        port = site._server.sockets[0].getsockname()[1]
        sys.stdout.write("%d\n" % port)
        sys.stdout.flush()
        # Runs until the test that started it ends it.
        await asyncio.Event().wait()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
