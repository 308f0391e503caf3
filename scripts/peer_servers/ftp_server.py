#!/usr/bin/python3
"""pyftpdlib FTP servers for the FTP destination's tests.

Usage: ftp_server.py DIR USER PASSWORD NAME

Serves server NAME on a free 127.0.0.1 port it picks itself, with its home
folder DIR/NAME and a process per session (so one stuck session can't hold
up the tests running beside it). The servers:
  plain       plain FTP; "locked/" is read-only (holds locked/old.txt), and
              an upload whose name starts with "cut" loses its data
              connection after 64 KiB
  tls         explicit FTPS, TLS 1.2 and 1.3, certificate from DIR/localhost.pem
  tls13       explicit FTPS, TLS 1.3 only
  selfsigned  explicit FTPS with a self-signed certificate (DIR/self.pem)
  wrongname   explicit FTPS with a certificate for wrong.example
Once it listens, writes `export QEL_TEST_FTP_<NAME>_PORT=...` to DIR/NAME.port.
"""
import os
import sys

from OpenSSL import SSL
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler, TLS_FTPHandler
from pyftpdlib.log import logger
from pyftpdlib.servers import MultiprocessFTPServer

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
    base, user, password, name = sys.argv[1:5]
    home = os.path.join(base, name)
    os.makedirs(home, exist_ok=True)
    if name == "plain":
        os.makedirs(os.path.join(home, "locked"), exist_ok=True)
        with open(os.path.join(home, "locked", "old.txt"), "w") as f:
            f.write("old\n")
        handler = type(name, (FTPHandler,), {"authorizer": authorizer(home, user, password, locked=True),
                                             "dtp_handler": CuttingDTPHandler})
    else:
        cert = {"tls": "localhost", "tls13": "localhost", "selfsigned": "self", "wrongname": "wrong"}[name]
        minimum = SSL.TLS1_3_VERSION if name == "tls13" else SSL.TLS1_2_VERSION
        base_handler = tls_handler(os.path.join(base, cert + ".pem"), os.path.join(base, cert + ".key"), minimum)
        handler = type(name, (base_handler,), {"authorizer": authorizer(home, user, password)})
    server = MultiprocessFTPServer(("127.0.0.1", 0), handler)
    port_file = os.path.join(base, name + ".port")
    with open(port_file + ".tmp", "w") as f:
        f.write(f"export QEL_TEST_FTP_{name.upper()}_PORT={server.socket.getsockname()[1]}\n")
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
