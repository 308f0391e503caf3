#!/usr/bin/python3
"""A recording loopback proxy in front of an object store, for the tests.

usage: recording_proxy.py UPSTREAM_URL LOG_FILE MODE

Prints "port N" first. Every request is appended to LOG_FILE as one JSON
line (method, path with query) and passed on unchanged, Host header
included, so signatures still check out upstream. AbortMultipartUpload
(DELETE ?uploadId=...) is answered here with 204, because the emulator
doesn't implement it. MODE:
  pass            nothing else
  fail-part=N     answers every PUT of S3 part N with 500 InternalError
  fail-block=N    answers every Azure Put Block of block N with 500
                  InternalError
  transient=N     answers the first N PUTs in turn with 503 SlowDown and a
                  reset connection, then passes them on
  slowdown        answers every PUT with 503 SlowDown
  refuse-put      answers every PUT with 403 AccessDenied
  retry-after=S   answers the first PUT with 503 and "Retry-After: S"
  stall-parts     never answers an S3 part's PUT
  trickle         answers every PUT with 200 announcing 100000 bytes, then
                  sends one byte every 0.4 s
  complete-error  answers CompleteMultipartUpload with 200 and an <Error>
                  body, as S3 may
  flood           answers every PUT with 500 and a chunked body of 256 MiB
"""
import base64
import http.client
import json
import socket
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

UPSTREAM = urllib.parse.urlsplit(sys.argv[1])
LOG = sys.argv[2]
MODE = sys.argv[3]
lock = threading.Lock()
puts_seen = [0]

SLOWDOWN_BODY = (b'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>SlowDown</Code>'
                 b"<Message>Please reduce your request rate.</Message></Error>")
DENIED_BODY = b'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>'
ERROR_BODY = (b'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>InternalError</Code>'
              b"<Message>We encountered an internal error. Please try again.</Message></Error>")


class Proxy(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/xml", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def flood(self):
        self.send_response(500)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        chunk = b"x" * (1 << 20)
        try:
            for _ in range(256):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            self.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass
        self.close_connection = True

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with lock, open(LOG, "a") as log:
            log.write(json.dumps({"method": self.command, "path": self.path}) + "\n")
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query, keep_blank_values=True)
        if self.command == "DELETE" and "uploadId" in query:
            self.answer(204, b"")
            return
        if MODE.startswith("fail-part=") and self.command == "PUT" and query.get("partNumber") == [MODE[10:]]:
            self.answer(500, ERROR_BODY)
            return
        if MODE.startswith("fail-block=") and self.command == "PUT" and query.get("comp") == ["block"]:
            number = base64.b64decode(query["blockid"][0]).decode().split("-")[1]
            if int(number) == int(MODE[11:]):
                self.answer(500, ERROR_BODY)
                return
        if self.command == "PUT":
            with lock:
                puts_seen[0] += 1
                this_put = puts_seen[0]
            if MODE.startswith("transient=") and this_put <= int(MODE[10:]):
                if this_put % 2 == 1:
                    self.answer(503, SLOWDOWN_BODY)
                else:
                    self.close_connection = True
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    self.connection.close()
                return
            if MODE == "slowdown":
                self.answer(503, SLOWDOWN_BODY)
                return
            if MODE == "refuse-put":
                self.answer(403, DENIED_BODY)
                return
            if MODE.startswith("retry-after=") and this_put == 1:
                self.answer(503, SLOWDOWN_BODY, headers=[("Retry-After", MODE[12:])])
                return
            if MODE == "stall-parts" and "partNumber" in query:
                threading.Event().wait()
            if MODE == "trickle":
                self.send_response(200)
                self.send_header("Content-Length", "100000")
                self.end_headers()
                try:
                    for _ in range(100000):
                        self.wfile.write(b" ")
                        self.wfile.flush()
                        time.sleep(0.4)
                except OSError:
                    pass
                self.close_connection = True
                return
        if MODE == "flood" and self.command == "PUT":
            self.flood()
            return
        if MODE == "complete-error" and self.command == "POST" and "uploadId" in query:
            self.answer(200, b"  \n" + ERROR_BODY)
            return
        upstream = http.client.HTTPConnection(UPSTREAM.hostname, UPSTREAM.port, timeout=120)
        upstream.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
        for name, value in self.headers.items():
            upstream.putheader(name, value)
        upstream.endheaders(body)
        reply = upstream.getresponse()
        data = reply.read()
        self.send_response(reply.status)
        for name, value in reply.getheaders():
            if name.lower() not in ("content-length", "transfer-encoding", "connection", "date", "server"):
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        upstream.close()

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Proxy)
    server.daemon_threads = True
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
