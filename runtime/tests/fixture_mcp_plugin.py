#!/usr/bin/env python3
"""A scripted MCP plugin: JSON-RPC 2.0, one message per line over standard streams.

Usage: fixture_mcp_plugin.py [mode]. Modes: normal, tidy (only well-formed tools, for providers
whose clients refuse a list with a malformed entry), bare (no serverInfo), exit-in-handshake,
silent. The tools it offers choose what a "tools/call" does (see call())."""

import json
import os
import sys
import time

MODE = sys.argv[1] if len(sys.argv) > 1 else "normal"
out = sys.stdout.buffer


def send(message):
    out.write(json.dumps(message, separators=(",", ":")).encode() + b"\n")
    out.flush()


def send_raw(data):
    out.write(data)
    out.flush()


def read():
    line = sys.stdin.buffer.readline()
    if not line:
        sys.exit(0)
    return json.loads(line)


def text(*pieces, is_error=None):
    result = {"content": [{"type": "text", "text": p} if isinstance(p, str) else p for p in pieces]}
    if is_error is not None:
        result["isError"] = is_error
    return result


TOOLS = [
    {"name": "echo", "description": "Echoes its message.", "inputSchema": {"type": "object"}},
    {"description": "no name"},
    {"name": "verlith_panel"},
    {"name": "mixed", "description": 5},
]


def call(request):
    name = request["params"]["name"]
    args = request["params"].get("arguments") or {}
    rid = request["id"]
    if name == "echo":
        return text(str(args.get("message", "")))
    if name == "mixed":
        # One picture kept; one whose type is no image type and one without data left out.
        return text("a", {"type": "image", "data": "AAAA", "mimeType": "image/png"}, "b",
                    {"type": "image", "data": "BBBB", "mimeType": "text/plain"}, {"type": "image", "mimeType": "image/png"},
                    is_error=args.get("error"))
    if name == "empty-error":
        return text(is_error=True)
    if name == "bad":
        send({"jsonrpc": "2.0", "id": rid, "error": {"code": -1, "message": "bad"}})
        return None
    if name == "bad-bare":
        send({"jsonrpc": "2.0", "id": rid, "error": {"code": -1}})
        return None
    if name == "env":
        return text(os.environ.get(args["name"], "<unset>"))
    if name == "ask":
        # Requests of the plugin are refused; each refusal is returned.
        refusals = []
        for ask_id in (7, None, "x"):
            send({"jsonrpc": "2.0", "id": ask_id, "method": "roots/list"})
            refusals.append(json.dumps(read(), sort_keys=True, separators=(",", ":")))
        return text(*refusals)
    if name == "notify":
        for i in range(args.get("count", 3)):
            send({"jsonrpc": "2.0", "method": "notifications/message/" + str(i), "params": {"n": i}})
        return text("notified")
    if name == "refresh":
        send({"jsonrpc": "2.0", "method": "notifications/verlith/refresh"})
        return text("ok")
    if name == "string-id":
        send({"jsonrpc": "2.0", "id": str(rid), "result": text("wrong")})
        return None
    if name == "junk":
        send_raw(b"starting up...\n\n   \n[1,2]\n{\"jsonrpc\":\"2.0\",\"id\":999,\"result\":{}}\n\xff\xfe not json\n")
        return text("after junk")
    if name == "frame":
        # One notification line of exactly `size` bytes, its line feed included.
        size = args["size"]
        head = b'{"jsonrpc":"2.0","method":"big","params":{"p":"'
        tail = b'"}}'
        send_raw(head + b"a" * (size - len(head) - len(tail) - 1) + tail + b"\n")
        return text("framed")
    if name == "flood":
        # Answers, then sends notifications of `size` bytes (line feed included) for as long as
        # they are read.
        send({"jsonrpc": "2.0", "id": request["id"], "result": text("flooding")})
        size = args["size"]
        head = b'{"jsonrpc":"2.0","method":"notifications/flood","params":{"p":"'
        tail = b'"}}'
        frame = head + b"f" * (size - len(head) - len(tail) - 1) + tail + b"\n"
        while True:
            send_raw(frame)
    if name == "stderr-flood":
        chunk = b"e" * 65536 + b"\n"
        for _ in range(1024):
            sys.stderr.buffer.write(chunk)
        sys.stderr.buffer.flush()
        return text("flooded")
    if name == "exit":
        sys.stderr.write("leaving now\n")
        sys.stderr.flush()
        time.sleep(0.1)
        os._exit(4)
    return text("unknown tool " + name, is_error=True)


def main():
    while True:
        request = read()
        method = request.get("method")
        if "id" not in request:
            continue
        if method == "initialize":
            if MODE == "silent":
                time.sleep(3600)
            if MODE == "exit-in-handshake":
                sys.stderr.write("cannot open the mailbox\n")
                sys.stderr.flush()
                time.sleep(0.2)
                sys.exit(3)
            result = {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}}}
            if MODE != "bare":
                result["serverInfo"] = {"name": "fixture", "version": "1.2.3"}
            send({"jsonrpc": "2.0", "id": request["id"], "result": result})
        elif method == "tools/list":
            # The client under test never follows a cursor; the providers' clients do.
            result = {"tools": TOOLS[:1]} if MODE == "tidy" else {"tools": TOOLS, "nextCursor": "more"}
            send({"jsonrpc": "2.0", "id": request["id"], "result": result})
        elif method == "tools/call":
            result = call(request)
            if result is not None:
                send({"jsonrpc": "2.0", "id": request["id"], "result": result})
        else:
            send({"jsonrpc": "2.0", "id": request["id"], "error": {"code": -32601, "message": "no " + method}})


main()
