#!/usr/bin/python3
"""Holds N concurrent HTTP requests against one server and reports what became of each.

  http_load.py --port P --count N --path /counter [--header 'day: 20190102'] --timeout S

Opens N connections to 127.0.0.1:P at once, writes one request on each and waits for every
answer. Prints "sent <n>" as soon as every request is written (or the connections that failed
are known), so a caller can tell that the load is in place, then, once every request has its
outcome, the time-out has passed or standard input closed (the caller's "stop now"), one line:

  result count N answered A other_status O closed C reset R connect_failed F pending T
         p50_ms .. p90_ms .. p99_ms .. max_ms .. wall_s ..

answered: status 200; other_status: any other status; closed: the server closed the
connection without a complete answer; reset: the connection was reset; connect_failed: no
connection; pending: no outcome when the time-out passed or standard input closed. Latencies
run from the start of the connect to the end of the answer, over the answered requests.
"""

import argparse
import asyncio
import math
import os
import resource
import sys
import time


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def percentile(sorted_values, fraction):
    if not sorted_values:
        return float("nan")
    rank = max(0, math.ceil(fraction * len(sorted_values)) - 1)
    return sorted_values[rank]


async def read_answer(reader):
    """The status of one HTTP/1.1 answer, its body read and dropped; None if it ended early."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    parts = lines[0].split(b" ", 2)
    if len(parts) < 2 or not parts[0].startswith(b"HTTP/"):
        return None
    status = int(parts[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length:
        await reader.readexactly(length)
    return status


class Load:
    def __init__(self, args):
        self.args = args
        self.outcomes = {"answered": 0, "other_status": 0, "closed": 0, "reset": 0,
                         "connect_failed": 0}
        self.latencies = []
        self.written = 0
        self.settled = 0  # requests that will be written no more (written or failed first)
        header_lines = "".join(h + "\r\n" for h in args.header)
        self.request = (f"GET {args.path} HTTP/1.1\r\nHost: 127.0.0.1:{args.port}\r\n"
                        f"{header_lines}\r\n").encode()
        self.all_settled = asyncio.Event()

    def settle(self):
        self.settled += 1
        if self.settled == self.args.count:
            self.all_settled.set()

    async def one(self):
        start = time.monotonic()
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", self.args.port)
        except OSError:
            self.outcomes["connect_failed"] += 1
            self.settle()
            return
        try:
            try:
                writer.write(self.request)
                await writer.drain()
                self.written += 1
            finally:
                self.settle()
            status = await read_answer(reader)
            if status == 200:
                self.outcomes["answered"] += 1
                self.latencies.append(time.monotonic() - start)
            elif status is None:
                self.outcomes["closed"] += 1
            else:
                self.outcomes["other_status"] += 1
        except ConnectionResetError:
            self.outcomes["reset"] += 1
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError, OSError):
            self.outcomes["closed"] += 1
        finally:
            writer.close()

    async def run(self):
        start = time.monotonic()
        tasks = [asyncio.create_task(self.one()) for _ in range(self.args.count)]

        async def announce():
            await self.all_settled.wait()
            sys.stdout.write(f"sent {self.written}\n")
            sys.stdout.flush()

        announcer = asyncio.create_task(announce())
        stop = asyncio.create_task(stdin_closed())
        everything = asyncio.gather(*tasks)
        await asyncio.wait([everything, stop], timeout=self.args.timeout,
                           return_when=asyncio.FIRST_COMPLETED)
        wall = time.monotonic() - start
        if not self.all_settled.is_set():
            self.all_settled.set()
            await announcer
        pending = self.args.count - sum(self.outcomes.values())
        lat = sorted(self.latencies)
        figures = dict(count=self.args.count, **self.outcomes, pending=pending,
                       p50_ms=percentile(lat, 0.50) * 1e3, p90_ms=percentile(lat, 0.90) * 1e3,
                       p99_ms=percentile(lat, 0.99) * 1e3,
                       max_ms=(lat[-1] if lat else float("nan")) * 1e3, wall_s=wall)
        sys.stdout.write("result " + " ".join(
            f"{k} {v:.1f}" if isinstance(v, float) else f"{k} {v}" for k, v in figures.items())
            + "\n")
        sys.stdout.flush()


async def stdin_closed():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while await reader.read(4096):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--path", default="/counter")
    parser.add_argument("--header", action="append", default=[])
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()
    raise_descriptor_limit()
    asyncio.run(Load(args).run())
    # Connections still open are the kernel's to close.
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
