#!/usr/bin/python3
"""An independent check of replicated documents, written from the wire description only.

packets TEXT SUBSCRIPTION DELIVERY   prints the VLD1 packets of the batch text in TEXT, one hex line each
decode PACKETS                       reassembles hex packets (one per line), checks every header and the
                                     digest, prints "ok TOTAL SHA256"
apply CASES                          each line {"before","patches","after"}: applies the patches with a
                                     type-strict applier and prints "equal" or "differ" or "error TEXT"
"""
import hashlib
import json
import struct
import sys

CHUNK = 12288


def packets(text, subscription, delivery):
    digest = hashlib.sha256(text).digest()
    ident = subscription.encode("ascii")
    out = []
    for offset in range(0, len(text), CHUNK):
        header = b"VLD1" + struct.pack(">B", len(ident)) + ident
        header += struct.pack(">QII", delivery, len(text), offset) + digest
        out.append(header + text[offset:offset + CHUNK])
    return out


def decode(lines):
    body = b""
    expected = None
    for line in lines:
        packet = bytes.fromhex(line)
        assert packet[:4] == b"VLD1", "magic"
        n = packet[4]
        assert 1 <= n <= 96, "identifier length"
        ident = packet[5:5 + n].decode("ascii")
        delivery, total, offset = struct.unpack(">QII", packet[5 + n:21 + n])
        digest = packet[21 + n:53 + n]
        chunk = packet[53 + n:]
        assert delivery != 0 and offset == len(body) and offset % CHUNK == 0, "order"
        assert len(chunk) == min(total - offset, CHUNK), "chunk length"
        if expected is None:
            expected = (ident, delivery, total, digest)
        assert expected == (ident, delivery, total, digest), "header changed"
        body += chunk
    assert len(body) == expected[2], "total"
    assert hashlib.sha256(body).digest() == expected[3], "digest"
    json.loads(body)
    return "ok %d %s" % (len(body), hashlib.sha256(body).hexdigest())


def same(a, b):
    """Equality in which 1, 1.0 and True are three different values."""
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


class Refused(Exception):
    pass


def walk(root, path):
    if len(path) > 128:
        raise Refused("Document path depth")
    node = root
    for seg in path:
        if isinstance(seg, str) and isinstance(node, dict) and seg in node:
            node = node[seg]
        elif isinstance(seg, int) and isinstance(node, list) and seg < len(node):
            node = node[seg]
        else:
            raise Refused("Document patch base is missing")
    return node


def boundary(raw, at):
    return at == 0 or at == len(raw) or not (0x80 <= raw[at] <= 0xBF)


def apply(root, patches):
    holder = [root]
    for p in patches:
        path = p["path"]
        op = p["op"]
        if op == "set":
            if not path:
                holder[0] = p["value"]
                continue
            parent = walk(holder[0], path[:-1])
            last = path[-1]
            if isinstance(last, str):
                if not isinstance(parent, dict):
                    raise Refused("Expected object")
                parent[last] = p["value"]
            else:
                if not isinstance(parent, list) or last >= len(parent):
                    raise Refused("Expected array member")
                parent[last] = p["value"]
        elif op == "delete":
            parent = walk(holder[0], path[:-1])
            if not isinstance(parent, dict):
                raise Refused("Expected object")
            if path[-1] not in parent:
                raise Refused("Missing document member")
            del parent[path[-1]]
        elif op == "splice":
            target = walk(holder[0], path)
            if not isinstance(target, list):
                raise Refused("Expected array")
            at, delete = p["at"], p["delete"]
            if at > len(target) or delete > len(target) - at:
                raise Refused("Array patch bounds")
            target[at:at + delete] = p["items"]
        elif op == "text":
            parent = walk(holder[0], path[:-1]) if path else None
            target = walk(holder[0], path)
            if not isinstance(target, str):
                raise Refused("Expected text")
            raw = target.encode("utf-8")
            at, delete = p["at"], p["delete"]
            if at > len(raw) or delete > len(raw) - at or not boundary(raw, at) or not boundary(raw, at + delete):
                raise Refused("UTF-8 patch bounds")
            changed = (raw[:at] + p["text"].encode("utf-8") + raw[at + delete:]).decode("utf-8")
            if not path:
                holder[0] = changed
            else:
                parent[path[-1]] = changed
        else:
            raise Refused("unknown op " + op)
    return holder[0]


def main():
    mode = sys.argv[1]
    if mode == "packets":
        with open(sys.argv[2], "rb") as f:
            text = f.read()
        for packet in packets(text, sys.argv[3], int(sys.argv[4])):
            print(packet.hex())
    elif mode == "decode":
        with open(sys.argv[2]) as f:
            print(decode([line.strip() for line in f if line.strip()]))
    elif mode == "apply":
        with open(sys.argv[2], encoding="utf-8") as f:
            for line in f:
                case = json.loads(line)
                try:
                    result = apply(case["before"], case["patches"])
                    print("equal" if same(result, case["after"]) else "differ")
                except Refused as refusal:
                    print("error " + str(refusal))


if __name__ == "__main__":
    main()
