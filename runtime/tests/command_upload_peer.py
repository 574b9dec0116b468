#!/usr/bin/python3
"""A viewer that uploads one command control to a workspace owner, written from the wire format
alone: the command and control JSON, the 12,288-byte fragments with the SHA-256 of the whole text,
and, when asked, one way of misbehaving. Each message goes to standard output as a 4-byte
big-endian length and the message's bytes. The first message is a JSON report of what the peer
computed itself: the command digest and the receipt key of its identity."""

import hashlib
import json
import struct
import sys

CHUNK = 12288


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def send(out, text):
    data = text.encode("utf-8")
    out.write(struct.pack(">I", len(data)))
    out.write(data)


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
    send(out, compact(report))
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
    for piece in pieces:
        send(out, compact(piece))
    out.flush()


main()
