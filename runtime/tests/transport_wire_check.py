#!/usr/bin/python3
"""An independent reading of the workspace data channel's frame and of the session grant's wire form,
written from their descriptions only.

frames                     prints golden frames, one a line: HEX <tab> FIELDS-JSON (payload as hex)
fragments SIZE             prints, one hex line each, the frames that a message of SIZE bytes is cut
                           into (payload byte i is (7*i + 3) mod 256), session "sess-1", workspace
                           "ws.A:b_c", epoch 2**64-1, message 9, lane 1
decode FILE                reads hex frames, one a line; prints FIELDS-JSON or "invalid" for each
grants                     prints grant bodies: "ok" or "refuse" <tab> JSON
"""
import json
import struct
import sys

PAYLOAD_MAX = 16384
FRAME_MAX = 16544
IDENT = set(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.:_")


def encode(f):
    session = f["session_id"].encode("ascii")
    workspace = f["workspace_id"].encode("ascii")
    payload = bytes.fromhex(f["payload"])
    return (struct.pack(">HB", f["version"], len(session)) + session + struct.pack(">B", len(workspace)) + workspace
            + struct.pack(">QQBHH", f["connection_epoch"], f["message_id"], f["lane"], f["fragment_index"],
                          f["fragment_count"]) + payload)


def decode(b):
    """The fields of a frame, or None when the bytes are not a frame (structure or identifiers)."""
    if len(b) > FRAME_MAX or len(b) < 3:
        return None
    version, n = struct.unpack(">HB", b[:3])
    pos = 3
    texts = []
    for _ in range(2):
        if len(texts) == 1:
            if pos >= len(b):
                return None
            n = b[pos]
            pos += 1
        raw = b[pos:pos + n]
        if len(raw) < n or not 1 <= n <= 64 or any(c not in IDENT for c in raw):
            return None
        texts.append(raw.decode("ascii"))
        pos += n
    rest = b[pos:]
    if len(rest) < 21 or rest[16] > 1 or len(rest) > 21 + PAYLOAD_MAX:
        return None
    epoch, message, lane, index, count = struct.unpack(">QQBHH", rest[:21])
    return {"version": version, "session_id": texts[0], "workspace_id": texts[1], "connection_epoch": epoch,
            "message_id": message, "lane": lane, "fragment_index": index, "fragment_count": count,
            "payload": rest[21:].hex()}


def pattern(size):
    return bytes((7 * i + 3) % 256 for i in range(size))


def golden_frames():
    big = (1 << 64) - 1
    cases = [
        (1, "s", "w", 1, 1, 0, 0, 1, b""),
        (1, "sess-1", "ws.A:b_c", big, big, 1, 15, 16, pattern(16384)),
        (1, "S" * 64, "W" * 64, 0x0102030405060708, 0x1112131415161718, 0, 2, 3, pattern(40000 - 32768)),
        # The codec leaves these to the reassembler: version 2, message 0, index past count.
        (2, "a-b", "c_d", 5, 0, 1, 7, 3, b"\x00\xff"),
        (0xFFFF, "z", "z", 0, 1, 0, 0xFFFF, 0, pattern(1)),
    ]
    for version, session, workspace, epoch, message, lane, index, count, payload in cases:
        f = {"version": version, "session_id": session, "workspace_id": workspace, "connection_epoch": epoch,
             "message_id": message, "lane": lane, "fragment_index": index, "fragment_count": count,
             "payload": payload.hex()}
        raw = encode(f)
        assert decode(raw) == f
        print(raw.hex() + "\t" + json.dumps(f, separators=(",", ":")))


def fragments(size):
    payload = pattern(size)
    count = max(1, -(-size // PAYLOAD_MAX))
    for i in range(count):
        print(encode({"version": 1, "session_id": "sess-1", "workspace_id": "ws.A:b_c", "connection_epoch": (1 << 64) - 1,
                      "message_id": 9, "lane": 1, "fragment_index": i, "fragment_count": count,
                      "payload": payload[i * PAYLOAD_MAX:(i + 1) * PAYLOAD_MAX].hex()}).hex())


def grant(**changes):
    g = {"protocol_version": 1, "session_id": "sess-1", "principal": "user:42", "source_device": "dev-viewer",
         "destination_device": "dev-host", "workspace_id": "ws-1", "host_incarnation": "inc-7", "grant_revision": 3,
         "nonce": "nonce_AbC-09", "peer_fingerprint": "sha-256:AB:CD", "connection_epoch": 11,
         "issued_at_ms": 1000, "expires_at_ms": 61000}
    g.update(changes)
    return g


def dump(obj):
    return json.dumps(obj, separators=(",", ":"))


def grants():
    ok = [
        grant(),
        grant(principal="p" * 96, peer_fingerprint="F" * 128, grant_revision=(1 << 64) - 1,
              connection_epoch=(1 << 64) - 1, issued_at_ms=(1 << 64) - 60001, expires_at_ms=(1 << 64) - 1),
        # The reader reads types only; the grant's own checks refuse these values later.
        grant(protocol_version=65535, grant_revision=0, session_id="has space"),
    ]
    for g in ok:
        print("ok\t" + dump(g))
    missing = grant()
    del missing["nonce"]
    extra = grant()
    extra["scope"] = "all"
    body = dump(grant())
    refused = [
        dump(missing),
        dump(extra),
        body[:-1] + ',"session_id":"again"}',
        dump(grant(grant_revision="3")),
        dump(grant(protocol_version=65536)),
        dump(grant(connection_epoch=-1)),
        dump(grant(issued_at_ms=1.5)),
        dump(grant(expires_at_ms=1 << 64)),
        dump(grant(nonce=None)),
        dump([grant()]),
    ]
    for text in refused:
        print("refuse\t" + text)


def main():
    mode = sys.argv[1]
    if mode == "frames":
        golden_frames()
    elif mode == "fragments":
        fragments(int(sys.argv[2]))
    elif mode == "decode":
        with open(sys.argv[2]) as lines:
            for line in lines:
                f = decode(bytes.fromhex(line.strip()))
                print("invalid" if f is None else dump(f))
    elif mode == "grants":
        grants()
    else:
        sys.exit("unknown mode " + mode)


main()
