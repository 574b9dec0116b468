#!/usr/bin/python3
"""A viewer that sends a workspace owner's session, once its start-up is done, the messages a viewer
of another build might send and this owner cannot read, each followed by a receipt query, written
from the wire format alone. Messages go out on standard output and come in on standard input, each
as one frame: its lane (one byte), a 4-byte big-endian length and its bytes. It asks for the
document replication probe first. Every unreadable message must go unanswered and the query after
it must be answered with its own receipt; replies other than these and the host clock are not
expected. Exit codes: 0 as expected, 3 a wrong probe answer, 4 an answer to a dropped message (or
any reply but the query's receipt), 5 the end of the session."""

import json
import os
import struct
import sys

from session_lanes import compact, read_exact, send


def reply(source):
    """The next reply on the control lane apart from the host clock, or None at the end."""
    while True:
        header = read_exact(source, 5)
        if header is None:
            return None
        lane, length = struct.unpack(">BI", header)
        body = read_exact(source, length)
        if body is None:
            return None
        if lane != 0:
            continue  # the record stream
        message = json.loads(body.decode("utf-8"))
        if message.get("type") != "host_clock":
            return message


def unsubscribe(id):
    return compact({"type": "sync", "id": id, "request": {"operation": "unsubscribe"}})


UNREADABLE = [
    "not JSON at all",
    compact({"hello": 1}),
    compact({"type": "query", "id": "a1"}),
    compact({"type": "receipt_query", "id": "a1", "extra": True}),
    compact({"type": "receipt_query"}),
    '{"type":"receipt_query","id":"a1","extra":' + "[" * 300 + "]" * 300 + "}",
    compact({"type": "receipt_query", "id": "q" * 8193}),
    unsubscribe("a_b"),
    unsubscribe("d" * 97),
]


def main():
    out = sys.stdout.buffer
    source = sys.stdin.buffer
    probe = {"type": "read", "id": "verlith-document-sync-v1",
             "request": {"document": {"surface": "workspace"}, "revision": None, "offset": 0, "limit": 1}}
    send(out, compact(probe))
    if reply(source) != {"type": "sync_capabilities", "id": "verlith-document-sync-v1", "version": 1}:
        return 3
    for n, message in enumerate(UNREADABLE):
        send(out, message)
        id = "q-%d" % n
        send(out, compact({"type": "receipt_query", "id": id}))
        answer = reply(source)
        if answer is None:
            return 5
        if answer.get("type") != "command_receipt" or answer.get("id") != id:
            sys.stderr.write("after message %d: %s\n" % (n, compact(answer)[:200]))
            return 4
    return 0


os._exit(main())
