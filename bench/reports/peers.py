#!/usr/bin/python3
"""Peers of the report load harness (bench/reports/run), each a process of its own.

  peers.py smtp-sink --cert C --key K --user U [--workers W]
      An SMTP submission server on aiosmtpd: STARTTLS required, then AUTH (PLAIN, LOGIN) for
      the one user, whose password is the environment variable SMTP_SINK_PASSWORD. A mail is
      counted, not kept: DATA is streamed through and only its size is added up, so a thousand
      mails of a megabyte cost the sink no more memory than one. W worker processes share the
      port through SO_REUSEPORT, so TLS and DATA do not queue behind one Python thread.
  peers.py black-hole
      A TCP server that accepts every connection and never answers: a Redis that hangs.
  peers.py udp-count
      A UDP socket that counts the datagrams it receives (an InfluxDB UDP listener).

Each binds 127.0.0.1 on port 0 and prints "PORT <n>" once it listens. It then answers one
line per line read on standard input: "stats" gives "stats <key> <value> ...", the counters
so far (smtp-sink: mails, bytes, max_bytes, sessions, auth_failures; black-hole: accepted,
open, bytes; udp-count: datagrams, bytes). It ends when standard input closes.
"""

import argparse
import asyncio
import asyncio.constants
import ctypes
import logging
import multiprocessing
import os
import resource
import signal
import socket
import ssl
import sys


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def die_with_parent():
    # A worker must not outlive the harness that started its parent, even on SIGKILL.
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_pdeathsig = 1
    libc.prctl(pr_set_pdeathsig, signal.SIGKILL)


def listen_socket(kind, port=0, reuse_port=False):
    sock = socket.socket(socket.AF_INET, kind)
    if reuse_port:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(("127.0.0.1", port))
    return sock


async def serve_commands(stats):
    """Answers "stats" lines from standard input until it closes."""
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return
        if line.strip() == b"stats":
            fields = " ".join(f"{k} {v}" for k, v in stats().items())
            sys.stdout.write(f"stats {fields}\n")
        else:
            sys.stdout.write(f"error unknown command {line.strip().decode(errors='replace')}\n")
        sys.stdout.flush()


# --- SMTP sink -----------------------------------------------------------------------------

SINK_FIELDS = ("mails", "bytes", "max_bytes", "sessions", "auth_failures")
DATA_END = b"\r\n.\r\n"


def smtp_worker(sock, index, counters, args, password):
    """Serves SMTP on `sock`; slot `index` of `counters` is this worker's alone."""
    from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword, syntax

    logging.basicConfig(level=logging.ERROR, stream=sys.stderr)
    # asyncio gives up a TLS handshake after 60 s; a mail server waits longer (Postfix: 300 s),
    # so a client that is slow under load meets its own deadlines, not the sink's.
    asyncio.constants.SSL_HANDSHAKE_TIMEOUT = 300.0
    base = index * len(SINK_FIELDS)

    def add(field, value):
        counters[base + SINK_FIELDS.index(field)] += value

    user = args.user.encode()
    secret = password.encode()

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user
              and auth_data.password == secret)
        if not ok:
            add("auth_failures", 1)
        return AuthResult(success=ok, handled=False)

    class Sink(SMTP):
        def connection_made(self, transport):
            add("sessions", 1)
            super().connection_made(transport)

        @syntax("DATA")
        async def smtp_DATA(self, arg):
            # aiosmtpd's own DATA keeps every line of the message in a list; this one streams
            # the bytes through and keeps their count. The reader's limit is a line's, so each
            # search reports how far it may consume without splitting the end marker.
            if await self.check_helo_needed() or await self.check_auth_needed("DATA"):
                return
            if not self.envelope.rcpt_tos:
                await self.push("503 Error: need RCPT command")
                return
            await self.push("354 End data with <CR><LF>.<CR><LF>")
            size = 0
            while True:
                try:
                    chunk = await self._reader.readuntil(DATA_END)
                    size += len(chunk)
                    break
                except asyncio.LimitOverrunError as overrun:
                    size += len(await self._reader.readexactly(overrun.consumed))
                except asyncio.IncompleteReadError:
                    return  # the client went away inside DATA: no mail
            add("mails", 1)
            add("bytes", size)
            if size > counters[base + SINK_FIELDS.index("max_bytes")]:
                counters[base + SINK_FIELDS.index("max_bytes")] = size
            self._set_post_data_state()
            await self.push("250 OK")

    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(args.cert, args.key)

    def factory():
        return Sink(None, hostname="sink.test", tls_context=tls, require_starttls=True,
                    auth_required=True, auth_require_tls=True, authenticator=authenticate,
                    auth_exclude_mechanism=["CRAM-MD5"], decode_data=False)

    async def main():
        server = await asyncio.get_running_loop().create_server(factory, sock=sock,
                                                                backlog=args.backlog)
        async with server:
            await server.serve_forever()

    asyncio.run(main())


def smtp_sink(args):
    password = os.environ.get("SMTP_SINK_PASSWORD", "")
    counters = multiprocessing.Array("q", args.workers * len(SINK_FIELDS), lock=False)
    first = listen_socket(socket.SOCK_STREAM, reuse_port=True)
    port = first.getsockname()[1]
    sockets = [first] + [listen_socket(socket.SOCK_STREAM, port, reuse_port=True)
                         for _ in range(args.workers - 1)]
    for sock in sockets:
        sock.listen(args.backlog)
    workers = []
    for index, sock in enumerate(sockets):
        worker = multiprocessing.Process(target=smtp_child,
                                         args=(sock, index, counters, args, password),
                                         daemon=True)
        worker.start()
        workers.append(worker)
    for sock in sockets:
        sock.close()

    def stats():
        totals = dict.fromkeys(SINK_FIELDS, 0)
        for i in range(args.workers):
            for j, field in enumerate(SINK_FIELDS):
                value = counters[i * len(SINK_FIELDS) + j]
                totals[field] = max(totals[field], value) if field == "max_bytes" else \
                    totals[field] + value
        totals["workers_alive"] = sum(w.is_alive() for w in workers)
        return totals

    print(f"PORT {port}", flush=True)
    asyncio.run(serve_commands(stats))
    for worker in workers:
        worker.kill()


def smtp_child(sock, index, counters, args, password):
    die_with_parent()
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    smtp_worker(sock, index, counters, args, password)


# --- Black-hole TCP server -------------------------------------------------------------------

def black_hole(args):
    counts = {"accepted": 0, "open": 0, "bytes": 0}

    class Hole(asyncio.Protocol):
        def connection_made(self, transport):
            counts["accepted"] += 1
            counts["open"] += 1

        def data_received(self, data):
            counts["bytes"] += len(data)

        def connection_lost(self, exc):
            counts["open"] -= 1

    async def main():
        sock = listen_socket(socket.SOCK_STREAM)
        server = await asyncio.get_running_loop().create_server(Hole, sock=sock,
                                                                backlog=args.backlog)
        print(f"PORT {sock.getsockname()[1]}", flush=True)
        async with server:
            await serve_commands(lambda: counts)

    asyncio.run(main())


# --- UDP counter ---------------------------------------------------------------------------

def udp_count(args):
    counts = {"datagrams": 0, "bytes": 0}

    class Counter(asyncio.DatagramProtocol):
        def datagram_received(self, data, addr):
            counts["datagrams"] += 1
            counts["bytes"] += len(data)

    async def main():
        sock = listen_socket(socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        await asyncio.get_running_loop().create_datagram_endpoint(Counter, sock=sock)
        print(f"PORT {sock.getsockname()[1]}", flush=True)
        await serve_commands(lambda: counts)

    asyncio.run(main())


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="peer", required=True)
    sink = sub.add_parser("smtp-sink")
    sink.add_argument("--cert", required=True)
    sink.add_argument("--key", required=True)
    sink.add_argument("--user", required=True)
    sink.add_argument("--workers", type=int, default=4)
    sink.add_argument("--backlog", type=int, default=4096)
    hole = sub.add_parser("black-hole")
    hole.add_argument("--backlog", type=int, default=4096)
    sub.add_parser("udp-count")
    args = parser.parse_args()
    raise_descriptor_limit()
    die_with_parent()
    {"smtp-sink": smtp_sink, "black-hole": black_hole, "udp-count": udp_count}[args.peer](args)


if __name__ == "__main__":
    multiprocessing.set_start_method("fork")
    sys.exit(main())
