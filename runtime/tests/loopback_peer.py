#!/usr/bin/python3
"""Another process on this machine reaching the application's loopback listeners.

  hold HOST:PORT COUNT silent|partial   opens COUNT connections and keeps them idle (partial: the
                                        start of a request line and nothing more), prints
                                        "held N" with the number connected, closes its output and
                                        keeps them until its input ends
  get HOST:PORT TARGET                  one HTTP GET; prints the status line
  call HOST:PORT TOOL REQUEST_ID        one tool bridge request with the token from
                                        MORVANE_DESKLOOM_TOKEN; prints the reply line,
                                        or "connection refused"
"""

import json
import os
import select
import socket
import sys
import time


def address(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def hold(endpoint, count, mode):
    pending = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex(address(endpoint))
        pending.append(s)
    # Wait until each connection is made (or a few seconds have passed), without ever reading.
    connected = []
    deadline = time.monotonic() + 5
    while pending and time.monotonic() < deadline:
        _, writable, _ = select.select([], pending, [], max(0.0, deadline - time.monotonic()))
        for s in writable:
            pending.remove(s)
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                connected.append(s)
    for s in connected:
        if mode == "partial":
            try:
                s.send(b'{"token":"')
            except OSError:
                pass
    sys.stdout.write("held %d\n" % len(connected))
    sys.stdout.flush()
    os.close(1)
    sys.stdin.buffer.read()


def exchange(endpoint, data, until):
    with socket.create_connection(address(endpoint), timeout=60) as s:
        s.sendall(data)
        answer = b""
        while until not in answer:
            piece = s.recv(65536)
            if not piece:
                break
            answer += piece
    return answer.decode("utf-8", "replace")


def get(endpoint, target):
    head = "GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, endpoint)
    answer = exchange(endpoint, head.encode(), b"\r\n")
    sys.stdout.write(answer.split("\r\n", 1)[0] + "\n")


def call(endpoint, tool, request_id):
    line = json.dumps({"token": os.environ.get("MORVANE_DESKLOOM_TOKEN", ""), "request_id": request_id,
                       "tool": tool, "arguments": {}}, separators=(",", ":")) + "\n"
    try:
        sys.stdout.write(exchange(endpoint, line.encode(), b"\n"))
    except ConnectionRefusedError:
        sys.stdout.write("connection refused\n")


def main():
    mode = sys.argv[1]
    if mode == "hold":
        hold(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif mode == "get":
        get(sys.argv[2], sys.argv[3])
    elif mode == "call":
        call(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
