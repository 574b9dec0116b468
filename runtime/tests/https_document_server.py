#!/usr/bin/env python3
"""A loopback HTTPS server for the tests: serves documents from a folder by path.

Usage: https_document_server.py FOLDER [--port-443]

On first use it makes, with the openssl command, a certificate authority (FOLDER/ca.pem) and a
certificate for its address signed by it. It listens on an ephemeral port of 127.0.0.1 and writes
that port and a line feed to standard output once it accepts connections. With --port-443 it
listens on port 443 of a free address of its own in 127.0.0.0/8 (chosen at random; binding there
needs root) and writes "ADDRESS:443" and a line feed instead, so that addresses naming no port
reach it.

What each path answers is read from FOLDER/routes.json at every request, so a test may change it
between requests: {"/path": {"status": 200, "body": "text" | "body_file": "name in FOLDER",
"delay": seconds before answering, "length": the "Content-Length" header's text in place of the
body's true length or null for none (the connection then closes after the body), "headers":
{"Name": "value"} sent as well, "pause_after": bytes of the body sent before a pause of "pause"
seconds, "ranges": honour a "Range: bytes=A-B" request header for a body file with 206 and
"Content-Range", or break it on purpose by naming one fault: "ignore" (the whole body with 200),
"extra" (one byte past the range), "short" (one byte short), "wrong" (a Content-Range naming
another range)}}. Body files are sent in pieces, never read whole. An unknown path answers 404. Every request's path is appended
to FOLDER/requests.log, one line each.
"""

import http.server
import json
import os
import random
import ssl
import subprocess
import sys
import threading
import time


def make_certificates(folder, address):
    ca_key = os.path.join(folder, "ca.key")
    ca_pem = os.path.join(folder, "ca.pem")
    if os.path.exists(ca_pem):
        return

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", ca_key, "-out", ca_pem + ".part", "-days", "2",
        "-subj", "/CN=Loomhall test authority", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    csr = os.path.join(folder, "server.csr")
    run("req", "-new", *ec, "-keyout", os.path.join(folder, "server.key"), "-out", csr,
        "-subj", "/CN=" + address)
    extensions = os.path.join(folder, "server.ext")
    with open(extensions, "w") as out:
        out.write("subjectAltName=IP:%s,DNS:localhost\nextendedKeyUsage=serverAuth\n" % address)
    run("x509", "-req", "-in", csr, "-CA", ca_pem + ".part", "-CAkey", ca_key, "-CAcreateserial",
        "-out", os.path.join(folder, "server.pem"), "-days", "2", "-extfile", extensions)
    os.replace(ca_pem + ".part", ca_pem)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    folder = "."
    log_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def do_GET(self):
        with self.log_lock:
            with open(os.path.join(self.folder, "requests.log"), "a") as log:
                log.write(self.path + "\n")
        try:
            with open(os.path.join(self.folder, "routes.json")) as routes_file:
                routes = json.load(routes_file)
        except FileNotFoundError:
            routes = {}
        route = routes.get(self.path)
        if route is None:
            self.answer(404, 9, iter([b"not found"]))
            return
        time.sleep(route.get("delay", 0))
        ranges = route.get("ranges")
        wanted = self.headers.get("Range", "")
        if "body_file" in route and ranges and wanted.startswith("bytes=") and ranges != "ignore":
            path = os.path.join(self.folder, route["body_file"])
            total = os.path.getsize(path)
            first, last = (int(part) for part in wanted[len("bytes="):].split("-"))
            named = (first, last)
            if ranges == "extra":
                last += 1
            elif ranges == "short":
                last -= 1
            elif ranges == "wrong":
                named = (first + 1, last)
            with open(path, "rb") as body_file:
                body_file.seek(first)
                body = body_file.read(last - first + 1)
            headers = dict(route.get("headers", {}))
            headers["Content-Range"] = "bytes %d-%d/%d" % (named[0], named[1], total)
            self.answer(206, len(body), iter([body]), dict(route, headers=headers))
            return
        if "body_file" in route:
            path = os.path.join(self.folder, route["body_file"])
            size = os.path.getsize(path)
            chunks = self.file_chunks(path)
        else:
            body = route.get("body", "").encode()
            size = len(body)
            chunks = iter([body])
        self.answer(route.get("status", 200), size, chunks, route)

    @staticmethod
    def file_chunks(path):
        with open(path, "rb") as body_file:
            while True:
                chunk = body_file.read(1 << 16)
                if not chunk:
                    return
                yield chunk

    def answer(self, status, size, chunks, route=None):
        route = route or {}
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            length = route.get("length", str(size))
            if length is None:
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", length)
            for name, value in route.get("headers", {}).items():
                self.send_header(name, value)
            self.end_headers()
            pause_after = route.get("pause_after")
            sent = 0
            for chunk in chunks:
                if pause_after is not None and sent <= pause_after < sent + len(chunk):
                    cut = pause_after - sent
                    self.wfile.write(chunk[:cut])
                    self.wfile.flush()
                    time.sleep(route.get("pause", 0))
                    chunk = chunk[cut:]
                    sent += cut
                self.wfile.write(chunk)
                sent += len(chunk)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that refuse the certificate or hang up early are part of the tests.
        pass


def bind_port_443():
    """A server on port 443 of a random address in 127.0.0.0/8 that nothing else holds."""
    for _ in range(64):
        address = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 255), random.randint(1, 254))
        try:
            return address, Server((address, 443), Handler)
        except OSError:
            continue
    raise SystemExit("no free loopback address for port 443")


def main():
    folder = sys.argv[1]
    port_443 = "--port-443" in sys.argv[2:]
    if port_443:
        address, server = bind_port_443()
    else:
        address, server = "127.0.0.1", Server(("127.0.0.1", 0), Handler)
    make_certificates(folder, address)
    Handler.folder = folder
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    if port_443:
        sys.stdout.write("%s:443\n" % address)
    else:
        sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
