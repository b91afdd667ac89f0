#!/usr/bin/python3
"""A real SMTP submission server for tests, on Debian's aiosmtpd.

Binds HOST on port 0 and prints "PORT <n>" once it listens. With --cert and --key it offers
STARTTLS and requires it before AUTH and MAIL; with --implicit as well it speaks TLS from the
first byte instead (port 465 style); without them it speaks plain text. It offers
AUTH PLAIN, LOGIN and CRAM-MD5 (narrowed by --mechanisms) for the one user and password given,
taken from --user and the environment variable SMTP_PEER_PASSWORD. RCPT TO is refused (550) for
each address given with --refuse. Every delivered message is
kept in --spool as NNNN.eml (the bytes after DATA) and NNNN.json, written after it: envelope
sender, recipients, MAIL FROM options, whether TLS was on, the mechanism that authenticated,
and the subject and body as Python's email package decodes them (the body's line ends as LF).
It runs until killed.
"""

import argparse
import logging
import asyncio
import email
import email.policy
import hmac
import json
import os
import ssl
import sys
import time

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword

ALL_MECHANISMS = ("PLAIN", "LOGIN", "CRAM-MD5")


class Server(SMTP):
    # The LOGIN prompts most servers send (aiosmtpd's own differ).
    AuthLoginUsernameChallenge = "Username:"
    AuthLoginPasswordChallenge = "Password:"


class Handler:
    def __init__(self, spool, user, password, refused):
        self.spool = spool
        self.user = user.encode()
        self.password = password.encode()
        self.refused = refused
        self.count = 0
        self.implicit = False  # set: every session is TLS from the first byte

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refused:
            return "550 5.1.1 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def auth_CRAM__MD5(self, server, args):
        challenge = f"<{os.getpid()}.{time.time_ns()}@localhost>".encode()
        response = await server.challenge_auth(challenge)
        if response is MISSING:
            return AuthResult(success=False)
        user, _, digest = response.partition(b" ")
        expected = hmac.new(self.password, challenge, "md5").hexdigest().encode()
        ok = user == self.user and hmac.compare_digest(digest, expected)
        return AuthResult(success=ok, handled=False, auth_data="CRAM-MD5" if ok else None)

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == self.user
              and auth_data.password == self.password)
        return AuthResult(success=ok, handled=False, auth_data=mechanism if ok else None)

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        stem = os.path.join(self.spool, f"{self.count:04d}")
        content = envelope.original_content
        with open(stem + ".eml", "wb") as out:
            out.write(content)
        parsed = email.message_from_bytes(content, policy=email.policy.default)
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "mail_options": envelope.mail_options,
            "tls": session.ssl is not None or self.implicit,
            "auth": session.auth_data if session.authenticated else None,
            "subject": str(parsed.get("subject", "")),
            # A multipart mail's body is its text/plain part, as a text-only client shows it.
            "body": (parsed.get_body(preferencelist=("plain",)) if parsed.is_multipart()
                     else parsed).get_content().replace("\r\n", "\n"),
            "header_names": list(parsed.keys()),
        }
        with open(stem + ".tmp", "w", encoding="utf-8") as out:
            json.dump(record, out, ensure_ascii=False)
        os.rename(stem + ".tmp", stem + ".json")
        return "250 OK"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--spool", required=True)
    parser.add_argument("--user", default="")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--implicit", action="store_true")
    parser.add_argument("--mechanisms", default=",".join(ALL_MECHANISMS))
    parser.add_argument("--refuse", action="append", default=[])
    args = parser.parse_args()
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
    password = os.environ.get("SMTP_PEER_PASSWORD", "")
    wanted = set(m for m in args.mechanisms.split(",") if m)

    tls = None
    if args.cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.cert, args.key)
    handler = Handler(args.spool, args.user, password, set(args.refuse))
    handler.implicit = args.implicit

    # aiosmtpd 1.4 takes a session for plain text unless STARTTLS ran, so on a server that is TLS
    # from the first byte it would hide AUTH: an upstream bug. auth_require_tls=False shows it;
    # the transport is TLS all the same.
    starttls = tls is not None and not args.implicit

    def factory():
        return Server(handler, hostname="peer.test", tls_context=tls if starttls else None,
                    require_starttls=starttls, auth_require_tls=starttls,
                    authenticator=handler.authenticate,
                    auth_exclude_mechanism=[m for m in ALL_MECHANISMS if m not in wanted],
                    decode_data=False)

    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(
        loop.create_server(factory, args.host, 0, ssl=tls if args.implicit else None))
    print(f"PORT {server.sockets[0].getsockname()[1]}", flush=True)
    loop.run_forever()


if __name__ == "__main__":
    sys.exit(main())
