#!/usr/bin/python3
"""Loopback stand-ins for the AWS services the credential chain calls.

usage: aws_peer.py LOG_FILE

Prints "port N" first and appends one JSON line per request to LOG_FILE
(service, and what was checked). Every answer carries the emulator's keys
(S3RVER / S3RVER) with a session token naming the service, so the keys can
sign a real upload. Services, as AWS documents them:

  POST /   STS, form-encoded. AssumeRole must be SigV4-signed by SOURCEKEY /
           source-secret (checked with botocore); AssumeRoleWithWebIdentity
           must carry the token "web-identity-token".
  GET /federation/credentials?account_id=&role_name=   the SSO portal;
           x-amz-sso_bearer_token must be "sso-access-token".
  GET /container/credentials   the container endpoint; Authorization must
           be "container-token".
  PUT /latest/api/token, GET /latest/meta-data/iam/security-credentials/[role]
           the instance metadata service, IMDSv2: a token is required.
  GET /container/wrong-types, and the SSO portal for account_id
           "wrong-types": answers whose members have the wrong JSON types.
"""
import datetime
import json
import re
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

LOG = sys.argv[1]
SOURCE_KEYS = {"SOURCEKEY": "source-secret"}
IMDS_TOKEN = "imds-session-token"
lock = threading.Lock()


def expiration(hours=1):
    moment = datetime.datetime.utcnow() + datetime.timedelta(hours=hours)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def signature_ok(handler, body):
    match = re.match(r"AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request, "
                     r"SignedHeaders=([^,]+), Signature=([0-9a-f]+)$", handler.headers.get("Authorization", ""))
    if not match:
        return False
    key, _, region, service, signed, signature = match.groups()
    if key not in SOURCE_KEYS:
        return False
    request = AWSRequest(method=handler.command, url="http://%s%s" % (handler.headers["Host"], handler.path),
                         data=body)
    for name in signed.split(";"):
        request.headers[name] = handler.headers[name]
    request.context["timestamp"] = handler.headers["X-Amz-Date"]
    signer = SigV4Auth(Credentials(key, SOURCE_KEYS[key]), service, region)
    canonical = signer.canonical_request(request)
    return signer.signature(signer.string_to_sign(request, canonical), request) == signature


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, **entry):
        with lock, open(LOG, "a") as log:
            log.write(json.dumps(entry) + "\n")

    def answer(self, status, body, content_type="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def sts(self, body):
        form = urllib.parse.parse_qs(body.decode())
        action = form.get("Action", [""])[0]
        if action == "AssumeRole":
            ok = signature_ok(self, body)
        elif action == "AssumeRoleWithWebIdentity":
            ok = form.get("WebIdentityToken") == ["web-identity-token"] and "Authorization" not in self.headers
        else:
            ok = False
        self.record(service="sts", action=action, ok=ok, role=form.get("RoleArn", [""])[0],
                    session=form.get("RoleSessionName", [""])[0])
        if not ok:
            self.answer(403, "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code>"
                             "<Message>not authorized</Message></Error></ErrorResponse>", "text/xml")
            return
        self.answer(200, "<%sResponse><%sResult><Credentials><AccessKeyId>S3RVER</AccessKeyId>"
                         "<SecretAccessKey>S3RVER</SecretAccessKey><SessionToken>sts-%s</SessionToken>"
                         "<Expiration>%s</Expiration></Credentials></%sResult></%sResponse>"
                    % (action, action, action, expiration(), action, action), "text/xml")

    def role_credentials(self, token):
        return json.dumps({"AccessKeyId": "S3RVER", "SecretAccessKey": "S3RVER", "Token": token,
                           "Expiration": expiration()})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        if self.path == "/":
            self.sts(body)
        else:
            self.answer(404, "{}")

    def do_PUT(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        ok = self.path == "/latest/api/token" and "X-aws-ec2-metadata-token-ttl-seconds" in self.headers
        self.record(service="imds", step="token", ok=ok)
        self.answer(200 if ok else 400, IMDS_TOKEN if ok else "", "text/plain")

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/federation/credentials":
            query = urllib.parse.parse_qs(url.query)
            ok = self.headers.get("x-amz-sso_bearer_token") == "sso-access-token"
            self.record(service="sso", ok=ok, account=query.get("account_id", [""])[0],
                        role=query.get("role_name", [""])[0])
            if not ok:
                self.answer(401, "{}")
                return
            if query.get("account_id") == ["wrong-types"]:
                self.answer(200, json.dumps({"roleCredentials": {"accessKeyId": 1, "secretAccessKey": None,
                                                                 "expiration": "soon"}}))
                return
            self.answer(200, json.dumps({"roleCredentials": {
                "accessKeyId": "S3RVER", "secretAccessKey": "S3RVER", "sessionToken": "sso-token",
                "expiration": int((datetime.datetime.utcnow() + datetime.timedelta(hours=1)).timestamp() * 1000)}}))
        elif url.path == "/container/credentials":
            ok = self.headers.get("Authorization") == "container-token"
            self.record(service="container", ok=ok)
            self.answer(200 if ok else 401, self.role_credentials("container-token-session") if ok else "{}")
        elif url.path == "/container/wrong-types":
            self.record(service="container", ok=True)
            self.answer(200, json.dumps({"AccessKeyId": 5, "SecretAccessKey": ["S3RVER"], "Token": None,
                                         "Expiration": 7}))
        elif url.path.startswith("/latest/meta-data/iam/security-credentials/"):
            ok = self.headers.get("X-aws-ec2-metadata-token") == IMDS_TOKEN
            role = url.path[len("/latest/meta-data/iam/security-credentials/"):]
            self.record(service="imds", step="role" if role else "list", ok=ok)
            if not ok:
                self.answer(401, "", "text/plain")
            elif not role:
                self.answer(200, "qel-role", "text/plain")
            else:
                self.answer(200, self.role_credentials("imds-session"))
        else:
            self.answer(404, "{}")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
