"""A real SMTP server on 127.0.0.1 for the tests: aiosmtpd offering AUTH LOGIN without TLS.

It listens on a free port, prints "PORT <n>" once it accepts connections, and writes every
message it accepts to the spool folder as one file: "mail_from", "rcpt_to" (one line per
recipient) and "auth" (mechanism and login) lines, an empty line, then the message as
received (dot-unstuffed).

Usage: smtp_server.py SPOOL LOGIN PASSWORD [BEHAVIOUR]
Behaviours (how the server misbehaves; "good" by default):
  good            accepts the right login and every message
  refuse-auth     answers every login with 535
  no-auth-login   does not offer AUTH LOGIN
  slow-data       waits 30 s before answering the end of the message
  close-in-data   answers DATA with 354 and then closes the connection
  trickle         sends its greeting one byte every 3 seconds, and nothing else
"""

import asyncio
import logging
import os
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def authenticator(login, password, behaviour):
    def check(server, session, envelope, mechanism, auth_data):
        if behaviour == "refuse-auth" or not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        ok = auth_data.login == login and auth_data.password == password
        session.mechanism = mechanism
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    return check


class SpoolHandler:
    def __init__(self, spool, behaviour):
        self.spool = spool
        self.behaviour = behaviour
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        if self.behaviour == "slow-data":
            await asyncio.sleep(30)
        self.count += 1
        login = session.auth_data.login.decode() if session.auth_data else ""
        mechanism = getattr(session, "mechanism", "")
        lines = ["mail_from " + envelope.mail_from]
        lines += ["rcpt_to " + rcpt for rcpt in envelope.rcpt_tos]
        lines += ["auth " + mechanism + " " + login, ""]
        name = os.path.join(self.spool, "message-%03d" % self.count)
        with open(name + ".part", "wb") as out:
            out.write("\n".join(lines).encode() + b"\n" + envelope.original_content)
        os.rename(name + ".part", name)  # readers see whole messages only
        return "250 OK"


class ClosingInData(SMTP):
    async def smtp_DATA(self, arg):
        await self.push("354 End data with <CR><LF>.<CR><LF>")
        self.transport.close()


class Trickle(asyncio.Protocol):
    def connection_made(self, transport):
        self.task = asyncio.ensure_future(self.trickle(transport))

    async def trickle(self, transport):
        for byte in b"220 wardline-test-smtp ESMTP\r\n":
            transport.write(bytes([byte]))
            await asyncio.sleep(3)

    def connection_lost(self, exc):
        self.task.cancel()


async def serve(spool, login, password, behaviour):
    handler = SpoolHandler(spool, behaviour)
    kind = ClosingInData if behaviour == "close-in-data" else SMTP
    excluded = ["LOGIN"] if behaviour == "no-auth-login" else []

    def factory():
        return kind(
            handler,
            authenticator=authenticator(login, password, behaviour),
            auth_require_tls=False,
            auth_exclude_mechanism=excluded,
            hostname="wardline-test-smtp",
        )

    if behaviour == "trickle":
        factory = Trickle
    server = await asyncio.get_running_loop().create_server(factory, "127.0.0.1", 0)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


def main():
    # aiosmtpd warns about its own use of a deprecated field on every login.
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    spool, login, password = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
    behaviour = sys.argv[4] if len(sys.argv) > 4 else "good"
    asyncio.run(serve(spool, login, password, behaviour))


if __name__ == "__main__":
    main()
