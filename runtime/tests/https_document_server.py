#!/usr/bin/env python3
"""A loopback HTTPS server for the tests: serves documents from a folder by path.

Usage: https_document_server.py FOLDER

On first use it makes, with the openssl command, a certificate authority (FOLDER/ca.pem) and a
certificate for 127.0.0.1 signed by it. It listens on an ephemeral port of 127.0.0.1 and writes
that port and a line feed to standard output once it accepts connections.

What each path answers is read from FOLDER/routes.json at every request, so a test may change it
between requests: {"/path": {"status": 200, "body": "text" | "body_file": "name in FOLDER",
"delay": seconds before answering}}. An unknown path answers 404. Every request's path is appended
to FOLDER/requests.log, one line each.
"""

import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time


def make_certificates(folder):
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
        "-subj", "/CN=127.0.0.1")
    extensions = os.path.join(folder, "server.ext")
    with open(extensions, "w") as out:
        out.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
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
            self.answer(404, b"not found")
            return
        time.sleep(route.get("delay", 0))
        if "body_file" in route:
            with open(os.path.join(self.folder, route["body_file"]), "rb") as body_file:
                body = body_file.read()
        else:
            body = route.get("body", "").encode()
        self.answer(route.get("status", 200), body)

    def answer(self, status, body):
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that refuse the certificate or hang up early are part of the tests.
        pass


def main():
    folder = sys.argv[1]
    make_certificates(folder)
    Handler.folder = folder
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
