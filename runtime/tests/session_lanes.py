"""The frames of a workspace session between a viewer and an owner, as the test peers speak them:
each message is its lane (one byte), a 4-byte big-endian length and its bytes; the text of a
control is compact JSON."""

import json
import struct


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def send(out, text):
    data = text.encode("utf-8")
    out.write(struct.pack(">BI", 0, len(data)))
    out.write(data)
    out.flush()


def read_exact(source, n):
    data = b""
    while len(data) < n:
        chunk = source.read(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data
