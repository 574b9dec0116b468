#!/usr/bin/python3
"""A viewer that uploads one command control to a workspace owner, written from the wire format
alone: the command and control JSON, the 12,288-byte fragments with the SHA-256 of the whole text,
and, when asked, one way of misbehaving. Messages go out on standard output and come in on
standard input, each as one frame: its lane (one byte), a 4-byte big-endian length and its bytes.
The first message is a JSON report of what the peer computed itself: the command digest and the
receipt key of its identity. Then it asks for the document replication probe and waits for the
owner's answer before it uploads. At the end it waits for the owner: a well-formed upload must be
answered with the command's receipt, a misbehaving one with the end of the session. Exit codes:
0 as expected, 3 a wrong probe answer, 4 a wrong receipt, 5 an answer where the end was due or
the end where a receipt was due."""

import hashlib
import json
import os
import struct
import sys

from session_lanes import compact, read_exact, send

CHUNK = 12288


def receive(source):
    """The next message as parsed JSON, or None at the end of the session."""
    header = read_exact(source, 5)
    if header is None:
        return None
    lane, length = struct.unpack(">BI", header)
    body = read_exact(source, length)
    if body is None or lane != 0:
        return None
    return json.loads(body.decode("utf-8"))


def main():
    scenario = sys.argv[1]
    deadline = sys.argv[2]
    command = {
        "version": 2,
        "id": deadline + "-" + "0123456789abcdef0123456789abcdef",
        "workspace": "remote-w",
        "incarnation": "host-1",
        "action": {"operation": "message", "agent": 200, "generation": 1, "text": "from the peer"},
    }
    control = {"type": "command", "command": command}
    if scenario == "huge":
        # The whole control is exactly the upload limit.
        base = len(compact(control).encode("utf-8"))
        command["action"]["text"] += "x" * (2097152 - base)
    if scenario in ("skip", "repeat", "late"):
        # Three fragments, so that one can go missing, come twice or come late.
        command["action"]["text"] += "y" * 30000
    if scenario == "not_command":
        control = {"type": "receipt_query", "id": command["id"]}
    text = compact(control).encode("utf-8")
    digest = hashlib.sha256(text).hexdigest()
    report = {
        "digest": hashlib.sha256(compact(command).encode("utf-8")).hexdigest(),
        "receipt_key": hashlib.sha256(
            compact(["account-7", "phone", 1, "remote-w", command["id"]]).encode("utf-8")).hexdigest(),
        "fragments": (len(text) + CHUNK - 1) // CHUNK,
    }
    out = sys.stdout.buffer
    source = sys.stdin.buffer
    send(out, compact(report))
    probe = {"type": "read", "id": "verlith-document-sync-v1",
             "request": {"document": {"surface": "workspace"}, "revision": None, "offset": 0, "limit": 1}}
    send(out, compact(probe))
    answer = receive(source)
    if answer != {"type": "sync_capabilities", "id": "verlith-document-sync-v1", "version": 1}:
        return 3
    pieces = []
    for offset in range(0, len(text), CHUNK):
        chunk = text[offset:offset + CHUNK]
        pieces.append({"command_fragment": {"offset": offset, "total": len(text),
                                            "digest": digest.upper() if scenario == "digest" else digest,
                                            "bytes": list(chunk)}})
    if scenario == "skip":
        del pieces[1]
    if scenario == "repeat":
        pieces.insert(1, pieces[0])
    try:
        for piece in pieces:
            send(out, compact(piece))
    except BrokenPipeError:
        pass  # the owner ended the session before the last piece
    answer = receive(source)
    if scenario in ("whole", "huge"):
        if answer is None:
            return 5
        if answer.get("type") != "command_receipt" or answer.get("id") != command["id"]:
            return 4
    elif answer is not None:
        return 5
    return 0


# Leave without flushing again: after the owner ended the session the pipe is gone.
os._exit(main())
