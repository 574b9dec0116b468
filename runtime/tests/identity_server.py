#!/usr/bin/env python3
"""A loopback identity service for the tests: OAuth 2.0 authorization code with PKCE over HTTPS.

Usage: identity_server.py FOLDER [ADDRESS]

Makes its certificate authority FOLDER/ca.pem with the recipe of https_document_server.py, listens
on an ephemeral port of ADDRESS (127.0.0.1 by default) and writes that port and a line feed to
standard output.

- GET /oauth/authorize answers 302 to redirect_uri with a new code and the state, after checking
  the request's fields; the code remembers the client, the redirect address, the scopes and the
  challenge.
- POST /oauth/token (grant_type authorization_code or refresh_token) checks the grant, client_id,
  redirect_uri and that base64url(sha256(code_verifier)) equals the challenge, issues an access
  token and a refresh token, and rotates the refresh token on every refresh.
- POST /oauth/revoke forgets the token; its refresh answers invalid_grant afterwards.

FOLDER/control.json, read at every request, picks faults: {"token": FAULT, "revoke": FAULT,
"once": true (the faults are cleared after their first use), "subject": "...", "display_name":
"...", "expires_in": N, "scopes": "granted scope text", "stall": seconds}. FAULT is one of "302",
"invalid_grant", "invalid_client", "revoked", "other", "401", "429", "500", "html", "bearer",
"fraction", "no_user", "blank_scope", "body_65536", "body_65537", "length_65537", "headers_65",
"headers_64", "stall", "subject", "extra_keys".

Every token issued is appended to FOLDER/issued.log, one a line. Every request is appended to FOLDER/requests.log as "METHOD PATH NAMES" where NAMES are the form
field names in order (never their values).
"""

import base64
import hashlib
import http.server
import json
import os
import secrets
import ssl
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from https_document_server import make_certificates  # noqa: E402

CLIENT_ID = "verlith"
lock = threading.Lock()
codes = {}
refresh_tokens = {}
access_tokens = {}


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    folder = "."

    def log_message(self, *args):
        pass

    def control(self):
        path = os.path.join(self.folder, "control.json")
        try:
            with open(path) as control_file:
                control = json.load(control_file)
        except (FileNotFoundError, ValueError):
            control = {}
        return control

    def take_fault(self, key):
        with lock:
            control = self.control()
            fault = control.get(key)
            if fault and control.get("once"):
                control.pop(key)
                with open(os.path.join(self.folder, "control.json"), "w") as out:
                    json.dump(control, out)
            return fault, control

    def log_request_line(self, names):
        with lock:
            with open(os.path.join(self.folder, "requests.log"), "a") as log:
                log.write("%s %s %s\n" % (self.command, self.path.split("?")[0], ",".join(names)))

    def answer(self, status, body, content_type="application/json", headers=(), length=None):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data) if length is None else length))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        try:
            self.wfile.write(data)
        except OSError:
            pass

    def error(self, status, code):
        self.answer(status, json.dumps({"error": code}))

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        self.log_request_line(list(query.keys()))
        if url.path != "/oauth/authorize":
            self.answer(404, "not found", "text/plain")
            return
        if (query.get("response_type") != "code" or query.get("client_id") != CLIENT_ID
                or query.get("code_challenge_method") != "S256" or not query.get("state")
                or not query.get("code_challenge") or not query.get("redirect_uri", "").startswith("http://127.0.0.1:")):
            self.answer(400, "bad authorization request", "text/plain")
            return
        code = secrets.token_urlsafe(24)
        with lock:
            codes[code] = {"redirect_uri": query["redirect_uri"], "challenge": query["code_challenge"],
                           "scope": query.get("scope", "")}
        target = query["redirect_uri"] + "?" + urllib.parse.urlencode({"code": code, "state": query["state"]})
        self.send_response(302)
        self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def read_form(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode()
        pairs = urllib.parse.parse_qsl(body, keep_blank_values=True, strict_parsing=True)
        self.log_request_line([name for name, _ in pairs])
        return dict(pairs)

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        form = self.read_form()
        if url.path == "/oauth/token":
            self.token(form)
        elif url.path == "/oauth/revoke":
            self.revoke(form)
        else:
            self.answer(404, "not found", "text/plain")

    def faulted(self, fault, control):
        """Answers a fault that needs no tokens; True when it did."""
        if fault == "302":
            self.answer(302, "", headers=[("Location", "https://127.0.0.1/elsewhere")])
        elif fault in ("invalid_grant", "invalid_client", "revoked"):
            self.error(400 if fault != "invalid_client" else 401, fault)
        elif fault == "other":
            self.error(400, "temporarily_unavailable_elsewhere")
        elif fault == "401":
            self.error(401, "invalid_token")
        elif fault == "429":
            self.error(429, "slow_down")
        elif fault == "500":
            self.error(500, "server_error")
        elif fault == "html":
            self.answer(400, "<html><body>Bad Request</body></html>", "text/html")
        elif fault == "length_65537":
            self.answer(200, "{}", length=65537)
        elif fault == "stall":
            time.sleep(float(control.get("stall", 30)))
            self.error(500, "stalled")
        else:
            return False
        return True

    def token(self, form):
        fault, control = self.take_fault("token")
        if self.faulted(fault, control):
            return
        if form.get("client_id") != CLIENT_ID:
            self.error(401, "invalid_client")
            return
        grant = form.get("grant_type")
        with lock:
            if grant == "authorization_code":
                entry = codes.pop(form.get("code", ""), None)
                if (entry is None or entry["redirect_uri"] != form.get("redirect_uri")
                        or b64url(hashlib.sha256(form.get("code_verifier", "").encode()).digest()) != entry["challenge"]):
                    self.error(400, "invalid_grant")
                    return
                scope = entry["scope"]
            elif grant == "refresh_token":
                # A faulted answer leaves the refresh token usable, as a lost answer would.
                take = refresh_tokens.get if fault else refresh_tokens.pop
                entry = take(form.get("refresh_token", ""), None)
                if entry is None:
                    self.error(400, "invalid_grant")
                    return
                scope = entry["scope"]
            else:
                self.error(400, "unsupported_grant_type")
                return
            access = "at-" + secrets.token_urlsafe(24)
            refresh = "rt-" + secrets.token_urlsafe(24)
            subject = control.get("subject", "subject-0001")
            if fault == "subject":
                subject = "subject-9999"
            refresh_tokens[refresh] = {"scope": scope, "subject": subject}
            access_tokens[access] = subject
            # The tokens issued, for tests that look for them where they must never appear.
            with open(os.path.join(self.folder, "issued.log"), "a") as issued:
                issued.write(access + "\n" + refresh + "\n")
        record = {
            "access_token": access,
            "token_type": "Bearer" if fault != "bearer" else "bearer",
            "expires_in": control.get("expires_in", 3600) if fault != "fraction" else 3600.5,
            "refresh_token": refresh,
            "scope": control.get("scopes", scope) if fault != "blank_scope" else "   ",
            "user": {"subject": subject, "displayName": control.get("display_name", "Ada Lovelace")},
        }
        if fault == "no_user":
            del record["user"]
        if fault == "extra_keys":
            record["id_token"] = "ignored"
            record["note"] = {"nested": [1, 2, 3]}
        body = json.dumps(record)
        headers = []
        if fault in ("body_65536", "body_65537"):
            target = 65536 if fault == "body_65536" else 65537
            record["padding"] = ""
            base = len(json.dumps(record))
            record["padding"] = "x" * (target - base)
            body = json.dumps(record)
            assert len(body) == target
        if fault in ("headers_65", "headers_64"):
            # Server, Date, Content-Type and Content-Length are four values already.
            count = (65 if fault == "headers_65" else 64) - 4
            headers = [("X-Fill-%d" % i, "v") for i in range(count)]
        self.answer(200, body, headers=headers)

    def revoke(self, form):
        fault, control = self.take_fault("revoke")
        if self.faulted(fault, control):
            return
        if form.get("client_id") != CLIENT_ID:
            self.error(401, "invalid_client")
            return
        with lock:
            refresh_tokens.pop(form.get("token", ""), None)
            access_tokens.pop(form.get("token", ""), None)
        self.answer(200, "")


def main():
    folder = sys.argv[1]
    address = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
    make_certificates(folder, address)
    Handler.folder = folder
    server = http.server.ThreadingHTTPServer((address, 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
