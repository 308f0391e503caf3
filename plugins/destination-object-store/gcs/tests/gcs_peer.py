#!/usr/bin/python3
"""A loopback stand-in for Google Cloud Storage's resumable uploads and the
OAuth token endpoints, following Google's documentation, for the tests.

usage: gcs_peer.py LOG_FILE PUBLIC_KEY_PEM OBJECTS_DIR

Prints "port N" first; logs one JSON line per request (kind, ok, details).

  POST /token   grant_type jwt-bearer: the assertion must be an RS256 JWT
                signed by the key whose public half is PUBLIC_KEY_PEM, with
                iss qel@test.iam.gserviceaccount.com, the storage scope,
                aud this URL and a lifetime of at most an hour; grant_type
                refresh_token: client cid / csecret, refresh token rtoken.
  GET /computeMetadata/v1/instance/service-accounts/default/token
                the metadata server; needs "Metadata-Flavor: Google".
  POST /upload/storage/v1/b/BUCKET/o?uploadType=resumable&name=NAME
                opens a session; checks the headers' order
                (X-Upload-Content-Length, Content-Type, Authorization),
                the body "{}" and the token.
  PUT /session/ID   one chunk: Content-Range must continue what is held;
                308 with "Range: bytes=0-N" until complete, then 200.
                "bytes */SIZE" with no body asks where the upload stands:
                308 (with the Range held) or, once complete, 200.
  DELETE /session/ID   cancels (499).

The bucket name picks a behaviour: "short" keeps 1000 bytes fewer of the
first chunk; "elsewhere" gives a session URL on another host name;
"silent" never answers a chunk; "nolocation" and "badlocation" answer the
session request without a usable Location; "refuse" refuses it with 403;
"rejectchunk" refuses every chunk with 400; "flaky" answers the first
chunk with 503 and the next one with 500 after keeping it;
"flood" answers the session request with an endless body; "shrink" and "grow" halve or
extend the file at "/" + NAME (the test's own file) when the session opens,
as if it changed under the upload. Completed objects are written
to OBJECTS_DIR/BUCKET/NAME-with-slashes-as-%2F.
"""
import base64
import json
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

LOG, PUBLIC_KEY, OBJECTS = sys.argv[1], sys.argv[2], sys.argv[3]
SCOPE = "https://www.googleapis.com/auth/devstorage.read_write"
TOKENS = {"gcs-token-sa", "gcs-token-user", "gcs-token-metadata"}
lock = threading.Lock()
sessions = {}
port = [0]

with open(PUBLIC_KEY, "rb") as f:
    public_key = serialization.load_pem_public_key(f.read())


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def jwt_ok(assertion, audience):
    try:
        header, claims, signature = assertion.split(".")
        public_key.verify(unb64(signature), ("%s.%s" % (header, claims)).encode(), padding.PKCS1v15(), hashes.SHA256())
        head, body = json.loads(unb64(header)), json.loads(unb64(claims))
    except Exception:
        return False
    return (head.get("alg") == "RS256" and body.get("iss") == "qel@test.iam.gserviceaccount.com"
            and body.get("scope") == SCOPE and body.get("aud") == audience
            and 0 < body["exp"] - body["iat"] <= 3600 and abs(body["iat"] - time.time()) < 300)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, **entry):
        with lock, open(LOG, "a") as log:
            log.write(json.dumps(entry) + "\n")

    def answer(self, status, body=b"", headers=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def do_POST(self):
        body = self.body()
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/token":
            form = urllib.parse.parse_qs(body.decode())
            grant = form.get("grant_type", [""])[0]
            if grant == "urn:ietf:params:oauth:grant-type:jwt-bearer":
                ok = jwt_ok(form.get("assertion", [""])[0], "http://127.0.0.1:%d/token" % port[0])
                token = "gcs-token-sa"
            else:
                ok = (grant == "refresh_token" and form.get("client_id") == ["cid"]
                      and form.get("client_secret") == ["csecret"] and form.get("refresh_token") == ["rtoken"])
                token = "gcs-token-user"
            self.record(kind="token", grant=grant, ok=ok)
            self.answer(200 if ok else 400, json.dumps({"access_token": token, "expires_in": 3599})
                        if ok else '{"error": "invalid_grant"}')
            return
        prefix = "/upload/storage/v1/b/"
        if not url.path.startswith(prefix) or not url.path.endswith("/o"):
            self.answer(404)
            return
        bucket = urllib.parse.unquote(url.path[len(prefix):-2])
        raw_query = dict(part.split("=", 1) for part in url.query.split("&") if "=" in part)
        names = [name.lower() for name, _ in self.headers.items()]
        wanted = ["x-upload-content-length", "content-type", "authorization"]
        present = [n for n in names if n in wanted]
        auth = self.headers.get("Authorization", "")
        ok = (raw_query.get("uploadType") == "resumable" and body == b"{}"
              and present == [w for w in wanted if w in present] and "x-upload-content-length" in present
              and self.headers.get("Content-Type") == "application/json"
              and (auth[len("Bearer "):] in TOKENS if auth else True))
        self.record(kind="open", bucket=bucket, name=raw_query.get("name"), ok=ok, auth=bool(auth),
                    size=self.headers.get("X-Upload-Content-Length"))
        if not ok:
            self.answer(400, "bad session request")
        elif bucket == "flood":
            self.send_response(200)
            self.send_header("Location", "http://127.0.0.1:%d/session/flood" % port[0])
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b"x" * (1 << 20)
            try:
                while True:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            except OSError:
                pass
            self.close_connection = True
        elif bucket == "refuse":
            self.answer(403, "x" * 400)
        elif bucket == "nolocation":
            self.answer(200)
        elif bucket == "badlocation":
            self.answer(200, b"", [("Location", "http://127.0.0.1:%d/session/\x01bad" % port[0])])
        else:
            if bucket in ("shrink", "grow"):
                changed = "/" + urllib.parse.unquote(raw_query["name"])
                size = os.path.getsize(changed)
                with open(changed, "r+b") as f:
                    if bucket == "shrink":
                        f.truncate(size // 2)
                    else:
                        f.seek(0, 2)
                        f.write(b"more")
            session = os.urandom(8).hex()
            with lock:
                sessions[session] = {"bucket": bucket, "name": urllib.parse.unquote(raw_query["name"]),
                                     "size": int(self.headers["X-Upload-Content-Length"]), "data": b"",
                                     "shorted": False}
            host = "localhost" if bucket == "elsewhere" else "127.0.0.1"
            self.answer(200, b"", [("Location", "http://%s:%d/session/%s?upload_id=%s" % (host, port[0], session, session))])

    def do_PUT(self):
        body = self.body()
        url = urllib.parse.urlsplit(self.path)
        session = sessions.get(url.path[len("/session/"):])
        if session is None:
            self.answer(404)
            return
        content_range = self.headers.get("Content-Range", "")
        held = len(session["data"])
        ok = False
        status_query = content_range == "bytes */%d" % session["size"] and not body
        if content_range == "bytes */%d" % session["size"]:
            ok = not body
        elif content_range.startswith("bytes "):
            span, _, total = content_range[6:].partition("/")
            first, _, last = span.partition("-")
            ok = (total == str(session["size"]) and int(first) == held
                  and int(last) - int(first) + 1 == len(body))
        self.record(kind="chunk", range=content_range, ok=ok, auth="Authorization" in self.headers)
        if session["bucket"] == "silent":
            threading.Event().wait()
        if not ok:
            self.answer(400, "bad chunk")
            return
        if session["bucket"] == "rejectchunk":
            self.answer(400, "bad chunk")
            return
        if status_query and held < session["size"]:
            self.answer(308, b"", [("Range", "bytes=0-%d" % (held - 1))] if held else [])
            return
        if session["bucket"] == "flaky" and body:
            session["tries"] = session.get("tries", 0) + 1
            if session["tries"] == 1:
                self.answer(503, "try again")
                return
            if session["tries"] == 2:
                session["data"] += body
                self.answer(500, "kept, but said otherwise")
                return
        keep = body
        if session["bucket"] == "short" and not session["shorted"] and len(body) > 1000:
            keep = body[:-1000]
            session["shorted"] = True
        session["data"] += keep
        held = len(session["data"])
        if held == session["size"]:
            folder = os.path.join(OBJECTS, session["bucket"])
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, session["name"].replace("/", "%2F")), "wb") as out:
                out.write(session["data"])
            self.answer(200, json.dumps({"bucket": session["bucket"], "name": session["name"], "size": str(held)}))
        else:
            self.answer(308, b"", [("Range", "bytes=0-%d" % (held - 1))] if held else [])

    def do_DELETE(self):
        self.record(kind="cancel", ok=self.path.startswith("/session/"))
        self.answer(499)

    def do_GET(self):
        if self.path == "/computeMetadata/v1/instance/service-accounts/default/token":
            ok = self.headers.get("Metadata-Flavor") == "Google"
            self.record(kind="token", grant="metadata", ok=ok)
            self.answer(200 if ok else 403, json.dumps({"access_token": "gcs-token-metadata", "expires_in": 3599}))
        else:
            self.answer(404)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    port[0] = server.server_address[1]
    print("port %d" % port[0], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
