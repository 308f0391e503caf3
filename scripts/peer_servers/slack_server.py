"""A loopback stand-in for the Slack Web API, for scripts/peers/slack (run
with /usr/bin/python3). It follows Slack's documentation of the methods the
Slack destination uses and records every request it gets.

usage: slack_server.py DIR     writes DIR/ready with the `export` lines

Web API calls are POSTs to /api/<method> with a form body and
"Authorization: Bearer <token>". The token picks the behaviour, so tests
running at once never meet each other: "xoxb-<scenario>-<anything>". Every
request (API calls and uploads) is recorded under its token and can be read
back with GET /_requests/<token>, a JSON list in arrival order.

Scenarios (anything else behaves as "ok"):
  ok                 three pages of conversations.list (#reports on the third,
                     after an entry named reports whose id isn't a string),
                     conversations.open, uploads, completion with permalinks
  no_permalinks      completion reply without permalinks
  ratelimit_once_<v> the first API call answers 429 with retry-after <v>
                     ("none": no header, "date": an HTTP date), the rest as ok
  ratelimit_always_<v>  every API call answers 429 with retry-after <v>
  status_500         every API call answers HTTP 500
  upload_413         the upload URL answers 413
  not_json           API calls answer 200 with an HTML page
  number_overflow    API calls answer 200 with JSON holding the number 1e400
  ok_text_true       API replies carry "ok": "true" (a string)
  refuse_<code>      API calls answer ok false with error <code>;
                     refuse_missing_scope adds needed "files:write",
                     refuse_missing_scope_bare doesn't, refuse_no_code has no error,
                     refuse_echo sends the token back as the error code
  repeat_cursor      conversations.list repeats the cursor "again" forever
  endless            conversations.list always has another page
  open_no_id         conversations.open replies without a channel
  upload_no_id       files.getUploadURLExternal replies without file_id
  remote_upload      files.getUploadURLExternal hands out an upload URL on
                     another host over plain http
"""

import hashlib
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl

RECORDS = {}
LOCK = threading.Lock()


def scenario_of(token):
    if not token.startswith("xoxb-"):
        return ""
    return token[len("xoxb-"):].rsplit("-", 1)[0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in two writes; without this each reply would
    # wait for the client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=(), content_type="application/json; charset=utf-8"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def record(self, token, entry):
        with LOCK:
            RECORDS.setdefault(token, []).append(entry)
            return len(RECORDS[token])

    def do_GET(self):
        if self.path.startswith("/_requests/"):
            token = self.path[len("/_requests/"):]
            with LOCK:
                self.answer(200, RECORDS.get(token, []))
        else:
            self.answer(404, "no such path", content_type="text/plain")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        headers = {k.lower(): v for k, v in self.headers.items()}
        if self.path.startswith("/upload/"):
            _, _, token, file_id = self.path.split("/", 3)
            self.record(token, {"path": self.path, "headers": headers, "length": len(body),
                                "sha256": hashlib.sha256(body).hexdigest()})
            if scenario_of(token) == "upload_413":
                return self.answer(413, "too large", content_type="text/plain")
            return self.answer(200, "OK - %d" % len(body), content_type="text/plain")
        if not self.path.startswith("/api/"):
            return self.answer(404, "no such path", content_type="text/plain")
        method = self.path[len("/api/"):]
        auth = headers.get("authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        form = parse_qsl(body.decode(), keep_blank_values=True, strict_parsing=False)
        count = self.record(token, {"path": self.path, "headers": headers, "form": form})
        if not token:
            return self.answer(200, {"ok": False, "error": "not_authed"})
        if headers.get("content-type") != "application/x-www-form-urlencoded":
            return self.answer(200, {"ok": False, "error": "invalid_form_data"})
        self.api(token, scenario_of(token), method, dict(form), count)

    def api(self, token, scenario, method, form, count):
        if scenario.startswith("ratelimit_"):
            _, when, value = scenario.split("_", 2)
            if when == "always" or count == 1:
                header = {"none": [], "date": [("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT")]}.get(
                    value, [("Retry-After", value)])
                return self.answer(429, {"ok": False, "error": "ratelimited"}, header)
        if scenario == "status_500":
            return self.answer(500, "<html>oops</html>", content_type="text/html")
        if scenario == "not_json":
            return self.answer(200, "<html>not json</html>", content_type="text/html")
        if scenario == "number_overflow":
            return self.answer(200, '{"ok": true, "upload_url": 1e400}', content_type="application/json")
        if scenario.startswith("refuse_"):
            code = scenario[len("refuse_"):]
            if code == "no_code":
                return self.answer(200, {"ok": False})
            if code == "echo":
                return self.answer(200, {"ok": False, "error": token})
            if code == "missing_scope_bare":
                return self.answer(200, {"ok": False, "error": "missing_scope"})
            reply = {"ok": False, "error": code}
            if code == "missing_scope":
                reply["needed"] = "files:write"
                reply["provided"] = "chat:write"
            return self.answer(200, reply)
        ok = "true" if scenario == "ok_text_true" else True
        host = "127.0.0.1:%d" % self.server.server_address[1]

        if method == "conversations.list":
            cursor = form.get("cursor", "")
            if scenario == "repeat_cursor":
                return self.answer(200, {"ok": ok, "channels": [{"id": "C1", "name": "general"}],
                                         "response_metadata": {"next_cursor": "again"}})
            if scenario == "endless":
                page = int(cursor or "0") + 1
                return self.answer(200, {"ok": ok, "channels": [{"id": "C%d" % page, "name": "c%d" % page}],
                                         "response_metadata": {"next_cursor": str(page)}})
            pages = {
                "": ([{"id": "C0GENERAL", "name": "general"}, {"id": "C0RANDOM", "name": "random"}], "dXNlcjpVMEc5V0ZYTlo="),
                "dXNlcjpVMEc5V0ZYTlo=": ([{"id": 42, "name": "reports"}, {"id": "C0WRONG", "name": "reports"},
                                           {"name": "no-id"}], "page+3/="),
                "page+3/=": ([{"id": "C0REPORTS", "name": "reports"}, {"id": "C0LATER", "name": "reports"}], ""),
            }
            if cursor not in pages:
                return self.answer(200, {"ok": False, "error": "invalid_cursor"})
            channels, following = pages[cursor]
            return self.answer(200, {"ok": ok, "channels": channels, "response_metadata": {"next_cursor": following}})
        if method == "conversations.open":
            if scenario == "open_no_id":
                return self.answer(200, {"ok": ok, "no_op": True})
            return self.answer(200, {"ok": ok, "channel": {"id": "D0" + form.get("users", "")}})
        if method == "files.getUploadURLExternal":
            if not form.get("filename") or not form.get("length", "").isdigit():
                return self.answer(200, {"ok": False, "error": "invalid_arguments"})
            file_id = "F%d" % count
            if scenario == "upload_no_id":
                return self.answer(200, {"ok": ok, "upload_url": "http://%s/upload/%s/x" % (host, token)})
            base = "http://files.slack.invalid" if scenario == "remote_upload" else "http://" + host
            return self.answer(200, {"ok": ok, "upload_url": "%s/upload/%s/%s" % (base, token, file_id),
                                     "file_id": file_id})
        if method == "files.completeUploadExternal":
            files = json.loads(form.get("files", "[]"))
            shared = []
            for f in files:
                entry = {"id": f["id"], "title": f.get("title", "")}
                if scenario != "no_permalinks":
                    entry["permalink"] = "https://example.slack.com/files/U0BOT/%s/x" % f["id"]
                shared.append(entry)
            return self.answer(200, {"ok": ok, "files": shared})
        return self.answer(200, {"ok": False, "error": "unknown_method"})


def main(directory):
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    port = server.server_address[1]
    with open(os.path.join(directory, "ready.tmp"), "w") as f:
        f.write(f"export QEL_TEST_SLACK_DIR={directory}\n")
        f.write(f"export QEL_TEST_SLACK_URL=http://127.0.0.1:{port}/api\n")
    os.rename(os.path.join(directory, "ready.tmp"), os.path.join(directory, "ready"))
    server.serve_forever()


if __name__ == "__main__":
    main(sys.argv[1])
