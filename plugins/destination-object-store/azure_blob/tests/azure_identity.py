#!/usr/bin/python3
"""Loopback stand-ins for the Azure identity endpoints, for the tests.

usage: azure_identity.py LOG_FILE

Prints "port N" first and logs one JSON line per request (kind, ok). Each
endpoint checks what its documentation requires and answers a token for
https://storage.azure.com/: an unsigned JWT with the audience, issuer and
lifetime (iat, nbf, exp) the emulator's basic OAuth check reads.

  GET  /msi?api-version=2019-08-01&resource=...      X-IDENTITY-HEADER "identity-header"
  POST /{tenant}/oauth2/v2.0/token                    client_assertion "federated-token",
                                                      grant_type client_credentials
  GET  /metadata/identity/oauth2/token?api-version=2018-02-01&resource=...   Metadata: true
"""
import base64
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = sys.argv[1]
RESOURCE = "https://storage.azure.com/"
lock = threading.Lock()


def b64(data):
    return base64.urlsafe_b64encode(json.dumps(data).encode()).rstrip(b"=").decode()


def token():
    now = int(time.time())
    claims = {"aud": "https://storage.azure.com", "iss": "https://sts.windows.net/qel-test-tenant/",
              "iat": now - 60, "nbf": now - 60, "exp": now + 3600, "oid": "qel-test"}
    return "%s.%s.%s" % (b64({"alg": "HS256", "typ": "JWT"}), b64(claims), "c2lnbmF0dXJl")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, kind, ok):
        with lock, open(LOG, "a") as log:
            log.write(json.dumps({"kind": kind, "ok": ok}) + "\n")
        body = json.dumps({"access_token": token(), "expires_in": "3600", "token_type": "Bearer"}
                          if ok else {"error": "invalid_request"}).encode()
        self.send_response(200 if ok else 400)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/msi":
            self.reply("app-service", query.get("api-version") == ["2019-08-01"]
                       and query.get("resource") == [RESOURCE]
                       and self.headers.get("X-IDENTITY-HEADER") == "identity-header")
        elif url.path == "/metadata/identity/oauth2/token":
            self.reply("imds", query.get("api-version") == ["2018-02-01"] and query.get("resource") == [RESOURCE]
                       and self.headers.get("Metadata") == "true")
        else:
            self.reply("unknown", False)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        form = urllib.parse.parse_qs(self.rfile.read(length).decode())
        ok = (self.path == "/qel-tenant/oauth2/v2.0/token" and form.get("client_assertion") == ["federated-token"]
              and form.get("grant_type") == ["client_credentials"] and form.get("client_id") == ["qel-client"]
              and form.get("scope") == ["https://storage.azure.com/.default"])
        self.reply("workload", ok)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
