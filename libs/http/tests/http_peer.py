#!/usr/bin/python3
"""Loopback server for the HTTP layer's tests.

usage: http_peer.py CERT KEY   ("-" "-" for plain http)

Prints "port N" first. Paths:
  /echo...         200 with a JSON account of the request as received:
                   method, raw path, headers in order, body
  /status/N        status N, body "answer N"
  /redirect        302 to /echo/target
  /silent          reads the request and never answers
  /flood/N         status N with an endless chunked body
  /trickle         200 announcing 100000 bytes, then one byte every 0.4 s
"""
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path.startswith("/echo"):
            account = {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("latin-1"),
            }
            self.answer(200, json.dumps(account).encode(), [("X-Echo", "yes")])
        elif self.path.startswith("/status/"):
            code = int(self.path[len("/status/"):])
            self.answer(code, b"answer %d" % code)
        elif self.path == "/redirect":
            self.answer(302, b"", [("Location", "/echo/target")])
        elif self.path.startswith("/flood/"):
            self.send_response(int(self.path[len("/flood/"):]))
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b"x" * 65536
            try:
                while True:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            except OSError:
                pass
            self.close_connection = True
        elif self.path == "/trickle":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            try:
                for _ in range(100000):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(0.4)
            except OSError:
                pass
            self.close_connection = True
        elif self.path == "/silent":
            threading.Event().wait()
        else:
            self.answer(404, b"no such path")

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = do_PATCH = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if sys.argv[1] != "-":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[1], sys.argv[2])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
