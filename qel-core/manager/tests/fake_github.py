"""A stand-in for the GitHub releases API over HTTPS, for the installer's tests.

    fake_github.py CERT KEY FOLDER      (CERT "-": plain http, for the tests that refuse it)

Serves, on 127.0.0.1 and a free port (printed as "port N" on the first line):
  /repos/<owner>/<repo>/releases   the releases of FOLDER/<owner>/<repo>/releases.json, whose
                                   asset "url"s may use {api} for this server's address
  /repos/.../releases/assets/<f>   a redirect to https://localhost:<port>/files/<f>, a second
                                   host name for the same server, as GitHub sends asset
                                   downloads to another host
  /files/<f>                       FOLDER/files/<f>
  /downgrade                       a redirect to plain http on another host
Every request is appended to FOLDER/requests.log as one JSON line: host, path, and the
Authorization and Accept headers it carried.
"""
import http.server
import json
import os
import ssl
import sys

cert, key, folder = sys.argv[1:4]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with open(os.path.join(folder, "requests.log"), "a") as log:
            log.write(json.dumps({"host": self.headers.get("Host", "").split(":")[0], "path": self.path,
                                  "authorization": self.headers.get("Authorization"),
                                  "accept": self.headers.get("Accept")}) + "\n")
        port = self.server.server_address[1]
        path = self.path.split("?")[0]
        parts = path.strip("/").split("/")
        if len(parts) == 4 and parts[0] == "repos" and parts[3] == "releases":
            file = os.path.join(folder, parts[1], parts[2], "releases.json")
            if not os.path.exists(file):
                return self.send(404, b'{"message": "Not Found"}')
            with open(file) as f:
                scheme = "http" if cert == "-" else "https"
                text = f.read().replace("{api}", f"{scheme}://127.0.0.1:{port}")
            return self.send(200, text.encode(), [("Content-Type", "application/json")])
        if len(parts) == 6 and parts[3:5] == ["releases", "assets"]:
            return self.send(302, headers=[("Location", f"https://localhost:{port}/files/{parts[5]}")])
        if path == "/downgrade":
            return self.send(302, headers=[("Location", "http://example.invalid/file")])
        if len(parts) == 2 and parts[0] == "files":
            file = os.path.join(folder, "files", parts[1])
            if os.path.exists(file):
                with open(file, "rb") as f:
                    return self.send(200, f.read())
        self.send(404, b"not found")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if cert != "-":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(f"port {server.server_address[1]}", flush=True)
server.serve_forever()
