"""SMTP test servers for scripts/peers/smtp (run with /usr/bin/python3).

Listens on free loopback ports and records every message it accepts as
<dir>/messages/<message-id>.eml (the DATA bytes as received, dot-stuffing
undone) beside <message-id>.json (envelope, AUTH login, whether TLS was on).
Writes <dir>/ready with `export` lines once every listener is up. A
recipient whose address starts with "refused" is refused (550), and a
message to one starting with "too-large" is refused after DATA (552).
"""

import asyncio
import json
import os
import re
import socket
import ssl
import sys
from email.parser import BytesHeaderParser

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

USER, PASSWORD = b"qel", b"s3cret"


def context(directory, name):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(os.path.join(directory, name + ".pem"), os.path.join(directory, name + ".key"))
    return ctx


class Recorder:
    def __init__(self, directory, kind):
        self.directory = os.path.join(directory, "messages")
        self.kind = kind
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        # Tests ask for a refused recipient by its name.
        if address.startswith("refused"):
            return f"550 5.1.1 <{address}>: Recipient address rejected: User unknown"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        # ... and for a message the server won't take.
        if any(rcpt.startswith("too-large") for rcpt in envelope.rcpt_tos):
            return "552 5.3.4 Message size exceeds fixed limit"
        raw = envelope.original_content
        message_id = BytesHeaderParser().parsebytes(raw).get("Message-ID")
        self.count += 1
        name = re.sub(r"[^A-Za-z0-9@._-]", "_", message_id.strip("<> \r\n")) if message_id \
            else f"no-message-id-{self.kind}-{self.count}"
        record = {
            "port": self.kind,
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "mail_options": envelope.mail_options,
            "auth": session.auth_data if session.authenticated else None,
            "tls": self.kind in ("tls", "self_signed", "mismatch") or server._tls_protocol is not None,
        }
        base = os.path.join(self.directory, name)
        with open(base + ".eml.tmp", "wb") as f:
            f.write(raw)
        with open(base + ".json.tmp", "w") as f:
            json.dump(record, f)
        # The .json appears last: a reader that sees it sees both.
        os.rename(base + ".eml.tmp", base + ".eml")
        os.rename(base + ".json.tmp", base + ".json")
        return "250 OK"


def authenticate(server, session, envelope, mechanism, auth_data):
    if isinstance(auth_data, LoginPassword) and auth_data.login == USER and auth_data.password == PASSWORD:
        return AuthResult(success=True, auth_data=USER.decode())
    return AuthResult(success=False, handled=False)


async def main(directory):
    loop = asyncio.get_running_loop()
    starttls = context(directory, "localhost")
    servers = {
        # kind: (SMTP arguments, TLS context of the listening socket)
        "plain": (dict(auth_require_tls=False), None),
        "starttls": (dict(tls_context=starttls, require_starttls=True), None),
        "tls": (dict(auth_require_tls=False), context(directory, "localhost")),
        "self_signed": (dict(auth_require_tls=False), context(directory, "self")),
        "mismatch": (dict(auth_require_tls=False), context(directory, "wrong")),
    }
    exports = [f"export QEL_TEST_SMTP_DIR={directory}", f"export QEL_TEST_SMTP_CA={directory}/ca.pem"]
    for kind, (arguments, listen_tls) in servers.items():
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", 0))
        recorder = Recorder(directory, kind)

        def factory(recorder=recorder, arguments=arguments):
            return SMTP(recorder, hostname="localhost", authenticator=authenticate,
                        data_size_limit=64 * 1024 * 1024, **arguments)

        await loop.create_server(factory, sock=sock, ssl=listen_tls)
        exports.append(f"export QEL_TEST_SMTP_{kind.upper()}_PORT={sock.getsockname()[1]}")
    with open(os.path.join(directory, "ready.tmp"), "w") as f:
        f.write("\n".join(exports) + "\n")
    os.rename(os.path.join(directory, "ready.tmp"), os.path.join(directory, "ready"))
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
