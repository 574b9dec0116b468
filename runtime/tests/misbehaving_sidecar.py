#!/usr/bin/python3
"""A sidecar that misbehaves on request, for the transport tests.

Each request names what to do: "reason" of close_session, else "sessionId" (observe, list_actions,
open_session), else "runnerKey" (connect). Words: answer, hold, late:<ms>, long:<bytes>, blank,
unknown, wrong-id, exit, stderr:<bytes>, env, crlf, close-stdin, mismatch. A held request is never
answered; "held ID" on standard error tells a test that it arrived.
"""
import json
import os
import sys
import threading
import time

out_lock = threading.Lock()


def write(data: bytes):
    with out_lock:
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()


def response(rid, result=None, extra=None):
    body = {"version": 1, "requestId": rid, "ok": True, "outcome": "accepted"}
    if result is not None:
        body["result"] = result
    if extra:
        body.update(extra)
    return json.dumps(body, separators=(",", ":"))


def handle(request):
    rid = request.get("requestId")
    word = request.get("reason") or request.get("sessionId") or request.get("runnerKey") or "answer"
    name, _, arg = word.partition(":")
    if name == "hold":
        sys.stderr.write("held %s\n" % rid)
        sys.stderr.flush()
        return
    if name == "late":
        threading.Timer(int(arg) / 1000.0, lambda: write((response(rid) + "\n").encode())).start()
        return
    if name == "long":
        frame = response(rid, "")
        pad = int(arg) - len(frame) - 1
        write((response(rid, "x" * pad) + "\n").encode())
        return
    if name == "blank":
        write(b"\n")
        return
    if name == "unknown":
        write((response(rid, extra={"surprise": 1}) + "\n").encode())
        return
    if name == "wrong-id":
        write((response("nobody-waits") + "\n").encode())
        write((response(rid) + "\n").encode())
        return
    if name == "exit":
        os._exit(3)
    if name == "stderr":
        sys.stderr.write("e" * (int(arg) - 5) + "tail!")
        sys.stderr.flush()
        write((response(rid) + "\n").encode())
        return
    if name == "env":
        write((response(rid, {"argv": sys.argv, "env": dict(os.environ)}) + "\n").encode())
        return
    if name == "crlf":
        write((response(rid) + "\r\n").encode())
        return
    if name == "close-stdin":
        os.close(0)
        write((response(rid) + "\n").encode())
        while True:
            time.sleep(1)
    if name == "mismatch":
        write((json.dumps({"version": 1, "requestId": rid, "ok": False, "outcome": "uncertain"}) + "\n").encode())
        return
    write((response(rid) + "\n").encode())


for line in sys.stdin.buffer:
    handle(json.loads(line))
