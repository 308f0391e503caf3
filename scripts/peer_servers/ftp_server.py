#!/usr/bin/python3
"""pyftpdlib FTP servers for the FTP destination's tests, all in one process.

Usage: ftp_server.py DIR USER PASSWORD

Serves on free 127.0.0.1 ports it picks itself, each with its own home
folder DIR/<name>:
  plain       plain FTP; "locked/" is read-only (holds locked/old.txt), and
              an upload whose name starts with "cut" loses its data
              connection after 64 KiB
  tls         explicit FTPS, TLS 1.2 and 1.3, certificate from DIR/localhost.pem
  tls13       explicit FTPS, TLS 1.3 only
  selfsigned  explicit FTPS with a self-signed certificate (DIR/self.pem)
  wrongname   explicit FTPS with a certificate for wrong.example
When every server listens, writes `export QEL_TEST_FTP_<NAME>_PORT=...`
lines to DIR/ready.
"""
import os
import sys

from OpenSSL import SSL
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler, TLS_FTPHandler
from pyftpdlib.ioloop import IOLoop
from pyftpdlib.log import logger
from pyftpdlib.servers import FTPServer

CUT_AFTER = 64 * 1024


class CuttingDTPHandler(DTPHandler):
    """Drops the data connection of a "cut*" upload part-way."""

    def handle_read(self):
        DTPHandler.handle_read(self)
        name = os.path.basename(getattr(self.file_obj, "name", "") or "")
        if name.startswith("cut") and self.tot_bytes_received >= CUT_AFTER:
            # As a server whose disk or peer failed would answer.
            self._resp = ("426 Connection closed; transfer aborted.", logger.info)
            self.close()

    handle_read_event = handle_read  # the base class binds its own


def authorizer(home, user, password, locked=False):
    a = DummyAuthorizer()
    a.add_user(user, password, home, perm="elradfmwMT")
    if locked:
        a.override_perm(user, os.path.join(home, "locked"), perm="elr", recursive=True)
    return a


def tls_handler(cert, key, minimum):
    ctx = SSL.Context(SSL.TLS_METHOD)
    ctx.set_min_proto_version(minimum)
    ctx.use_certificate_chain_file(cert)
    ctx.use_privatekey_file(key)
    return type("Handler", (TLS_FTPHandler,), {"ssl_context": ctx})


def main():
    base, user, password = sys.argv[1:4]
    ioloop = IOLoop()
    ports = {}

    def serve(name, handler_base, **attrs):
        home = os.path.join(base, name)
        os.makedirs(home, exist_ok=True)
        handler = type(name, (handler_base,), attrs)
        server = FTPServer(("127.0.0.1", 0), handler, ioloop=ioloop)
        ports[name] = server.socket.getsockname()[1]

    for name in ("plain", "tls", "tls13", "selfsigned", "wrongname"):
        os.makedirs(os.path.join(base, name), exist_ok=True)
    plain_home = os.path.join(base, "plain")
    os.makedirs(os.path.join(plain_home, "locked"), exist_ok=True)
    with open(os.path.join(plain_home, "locked", "old.txt"), "w") as f:
        f.write("old\n")
    serve("plain", FTPHandler, authorizer=authorizer(plain_home, user, password, locked=True),
          dtp_handler=CuttingDTPHandler)
    certs = {"tls": "localhost", "tls13": "localhost", "selfsigned": "self", "wrongname": "wrong"}
    for name, cert in certs.items():
        minimum = SSL.TLS1_3_VERSION if name == "tls13" else SSL.TLS1_2_VERSION
        serve(name, tls_handler(os.path.join(base, cert + ".pem"), os.path.join(base, cert + ".key"), minimum),
              authorizer=authorizer(os.path.join(base, name), user, password))

    with open(os.path.join(base, "ready.tmp"), "w") as f:
        for name, port in ports.items():
            f.write(f"export QEL_TEST_FTP_{name.upper()}_PORT={port}\n")
    os.rename(os.path.join(base, "ready.tmp"), os.path.join(base, "ready"))
    ioloop.loop()


if __name__ == "__main__":
    main()
