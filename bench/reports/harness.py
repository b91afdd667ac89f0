#!/usr/bin/python3
"""Load harness for the report side of mirabelt; bench/reports/run is its front door.

Runs the Release binary against real peers on loopback: redis-server seeded with counter keys,
an SMTP sink with STARTTLS and AUTH that counts mails (peers.py), for one scenario a TCP server
that never answers in place of Redis and librdkafka's mock cluster as the broker. HTTP load
comes from http_load.py. Scenarios:

  1  /counter with a day of 50 services x 300 members (a mail of about 0.9 MB), at REPORTS_BIG
     concurrent requests one step after another (default "200 1000"; a fresh service each).
     Goal at 1000: every request answered and mailed, peak RSS at most 400 MB.
  2  5,000 concurrent /counter with small mails (50 x 10). Goal: all answered and mailed, no
     descriptor error.
  3  A Redis that accepts and never answers, 7,000 /counter requests held: then GET /x (goal:
     answered within 1 s) and trace messages through the Kafka mock (goal: every point of them
     reaches the UDP listener).
  4  The service under prlimit --nofile=1024:1024, 600 concurrent /counter with small mails.
     Goal: every request answered, no descriptor error.

For each run it prints the figures: requests answered and how the others ended, mails received,
the service's peak RSS (VmHWM), peak threads and descriptors (sampled every 0.1 s), and the
count of "too many open files", "Host not found" and "asio.ssl" in the service's standard
output and error. REPORTS_REPS repetitions (default 2) run the scenarios in rotating order; the
summary shows each figure as the range over them. A repetition after the first is left out of
a scenario when it would end past REPORTS_BUDGET_S (default 480 s) from the start, so the run
stays bounded however slow the service is. A missed goal is a finding, not a failure:
the exit status is 0 unless the harness itself could not run.
"""

import ctypes
import os
import re
import secrets
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PYTHON = "/usr/bin/python3"

BIG_DAY = "20190102"  # 50 services x 300 members
SMALL_DAY = "20190103"  # 50 services x 10 members
BIG_SERVICES, BIG_MEMBERS = 50, 300
SMALL_SERVICES, SMALL_MEMBERS = 50, 10
MAIL_FROM = "reports@example.com"
MAIL_TO = "ops@example.com"

S2_COUNT = 5000
S3_COUNT = 7000
S4_COUNT = 600
S4_NOFILE = 1024
RSS_GOAL_MB = 400
PROBE_GOAL_S = 1.0
PROBE_DEADLINE_S = 5.0
INGEST_WARMUP = 200  # messages whose points show that the consumer runs
INGEST_MESSAGES = 2000  # messages produced while the report requests are held
INGEST_DEADLINE_S = 30.0
SERVICE_START_S = 15.0
S3_SETTLE_S = 20.0  # for the held requests to be written and to reach the black hole
# The load driver's time-out (REPORTS_WAIT_S): a request not answered by then counts as
# pending. A run ends sooner once every request has its outcome.
WAIT_S = float(os.environ.get("REPORTS_WAIT_S", "180"))

ERROR_PATTERNS = [
    ("emfile", re.compile(rb"too many open files", re.IGNORECASE)),
    ("host_nf", re.compile(rb"Host not found")),
    ("ssl", re.compile(rb"asio\.ssl")),
    ("faults", re.compile(rb"http: panic serving")),
]
KILLED_FROM_OUTSIDE = (-signal.SIGTERM, -signal.SIGKILL)
FAULT_CAUSE = re.compile(rb"http: panic serving [^ ]+: ([^\n]{0,160})")


def log(text):
    print(text, flush=True)


# --- Processes ---------------------------------------------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_harness():
    _libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG: no child outlives a killed harness


class Processes:
    """Every child the harness started, ended by its own pid."""

    def __init__(self):
        self.children = []

    def start(self, argv, **kwargs):
        kwargs.setdefault("stdin", subprocess.PIPE)
        kwargs.setdefault("stdout", subprocess.PIPE)
        child = subprocess.Popen(argv, preexec_fn=_die_with_harness, **kwargs)
        self.children.append(child)
        return child

    def stop(self, child):
        if child.poll() is None:
            child.kill()
        child.wait()
        for stream in (child.stdin, child.stdout, child.stderr):
            if stream:
                try:
                    stream.close()
                except OSError:
                    pass
        if child in self.children:
            self.children.remove(child)

    def stop_all(self):
        for child in list(self.children):
            self.stop(child)


class LinePeer:
    """A child that prints "PORT <n>" and then answers one line per command line."""

    def __init__(self, procs, argv, name, **kwargs):
        self.name = name
        self.child = procs.start(argv, text=True, bufsize=1, **kwargs)
        line = self.child.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError(f"{name} did not come up: {line!r}")
        self.port = int(line.split()[1])

    def stats(self):
        self.child.stdin.write("stats\n")
        self.child.stdin.flush()
        fields = self.child.stdout.readline().split()
        if not fields or fields[0] != "stats":
            raise RuntimeError(f"{self.name}: bad answer {fields}")
        return {fields[i]: int(fields[i + 1]) for i in range(1, len(fields) - 1, 2)}


def wait_for(predicate, deadline_s, step_s=0.02):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step_s)
    return predicate()


# --- Peers -----------------------------------------------------------------------------

def make_certificates(folder):
    """A CA and a server certificate for localhost and 127.0.0.1, as the tests' peer makes."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    ca, ca_key = f"{folder}/ca.pem", f"{folder}/ca.key"
    cert, key, csr = f"{folder}/server.pem", f"{folder}/server.key", f"{folder}/server.csr"
    openssl("req", "-x509", "-days", "2", "-subj", "/CN=mirabelt bench CA", "-keyout", ca_key,
            "-out", ca, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
            "keyUsage=critical,keyCertSign,cRLSign", *ec)
    openssl("req", "-subj", "/CN=localhost", "-keyout", key, "-out", csr, *ec)
    with open(f"{folder}/server.ext", "w") as ext:
        ext.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                  "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("x509", "-req", "-days", "2", "-in", csr, "-CA", ca, "-CAkey", ca_key,
            "-CAcreateserial", "-extfile", f"{folder}/server.ext", "-out", cert)
    return ca, cert, key


def free_port():
    # Only for redis-server, which cannot bind port 0: a start that loses the race retries.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def resp(*words):
    out = [b"*%d\r\n" % len(words)]
    for word in words:
        data = word if isinstance(word, bytes) else str(word).encode()
        out.append(b"$%d\r\n%s\r\n" % (len(data), data))
    return b"".join(out)


def start_redis(procs, folder):
    for _ in range(8):
        port = free_port()
        logfile = f"{folder}/redis-{port}.log"
        child = procs.start(["redis-server", "--port", str(port), "--bind", "127.0.0.1",
                             "--save", "", "--appendonly", "no", "--tcp-backlog", "4096",
                             "--maxclients", "10000", "--logfile", logfile, "--dir", folder],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)

        def pong():
            if child.poll() is not None:
                return "exited"
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                    s.sendall(resp("PING"))
                    return "up" if s.recv(64).startswith(b"+PONG") else None
            except OSError:
                return None
        state = wait_for(pong, 10)
        if state == "up":
            return port
        procs.stop(child)
        text = open(logfile, errors="replace").read() if os.path.exists(logfile) else ""
        if "Address already in use" not in text:
            raise RuntimeError(f"redis-server did not start: {text[-500:]}")
    raise RuntimeError("redis-server found no free port")


def seed_redis(port):
    """Counter keys of two days: the big one (a mail of about 0.9 MB) and the small one."""
    commands = []
    for day, services, members in ((BIG_DAY, BIG_SERVICES, BIG_MEMBERS),
                                   (SMALL_DAY, SMALL_SERVICES, SMALL_MEMBERS)):
        for s in range(services):
            words = ["ZADD", f"counter:service-{s:02d}:{day}"]
            for m in range(members):
                # A line of about 60 bytes once quoted-printable: 15,000 of them make 0.9 MB.
                words += [str(1000 + 37 * m + s), f"GET /v1/service-{s:02d}/item-{m:04d}/all"]
            commands.append(resp(*words))
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"".join(commands))
        replies = b""
        while replies.count(b"\r\n") < len(commands):
            chunk = s.recv(65536)
            if not chunk:
                break
            replies += chunk
    if replies.count(b"\r\n") < len(commands) or b"\r\n-" in b"\r\n" + replies:
        raise RuntimeError(f"seeding Redis failed: {replies[:200]!r}")


class KafkaMock:
    def __init__(self, procs, binary):
        self.child = procs.start([binary, "--brokers", "1", "--topic", "traces", "--partitions",
                                  "1"], text=True, bufsize=1, stderr=subprocess.DEVNULL)
        self.bootstrap = self.child.stdout.readline().strip()
        if not self.bootstrap:
            raise RuntimeError("kafka mock broker did not start")

    def command(self, line):
        self.child.stdin.write(line + "\n")
        self.child.stdin.flush()
        answer = self.child.stdout.readline().split()
        if not answer or answer[0] != "ok":
            raise RuntimeError(f"kafka mock: {line}: {answer}")
        return answer[1:]

    def fill(self, messages):
        """Produces trace messages of one SERVER span; returns the datagrams they make."""
        _, _, datagrams = self.command(f"fill traces 0 {messages} 1 1 svc")
        return int(datagrams)


# --- The service -----------------------------------------------------------------------

def listening_ports(pid):
    """TCP ports the process listens on, from its socket inodes and /proc/<pid>/net/tcp*."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        ports = set()
        for table in ("tcp", "tcp6"):
            with open(f"/proc/{pid}/net/{table}") as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A" and fields[9] in inodes:
                        ports.add(int(fields[1].rsplit(":", 1)[1], 16))
        return sorted(ports)
    except OSError:
        return []


class Service:
    def __init__(self, procs, folder, binary, env, redis_port, nofile=None):
        os.makedirs(folder)
        self.folder = folder
        self.procs = procs
        argv = [binary, "-port", "0", "-redisServer", f"127.0.0.1:{redis_port}"]
        if nofile:
            argv = ["prlimit", f"--nofile={nofile}:{nofile}", "--"] + argv
        self.out = open(f"{folder}/stdout", "wb")
        self.err = open(f"{folder}/stderr", "wb")
        self.child = procs.start(argv, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                 stdout=self.out, stderr=self.err)
        self.pid = self.child.pid
        # -port 0 binds a free port; the service's log line names "0", so the port is read
        # from the kernel's socket tables instead.
        ports = wait_for(lambda: self.child.poll() is not None or listening_ports(self.pid),
                         SERVICE_START_S)
        if ports is True or not ports:
            self.stop()
            raise RuntimeError("service did not listen: " + self.tail())
        # Should an admin listener be on too, the report listener is the one without /healthz.
        self.port = next((p for p in ports if probe(p, "/healthz", 2.0)[1] != "200"), ports[0])
        self.sampler = Sampler(self.pid)

    def tail(self):
        self.out.flush()
        self.err.flush()
        text = b""
        for name in ("stdout", "stderr"):
            with open(f"{self.folder}/{name}", "rb") as f:
                text += f.read()[-600:]
        return text.decode(errors="replace")

    def errors(self):
        text = b""
        for name in ("stdout", "stderr"):
            with open(f"{self.folder}/{name}", "rb") as f:
                text += f.read() + b"\n"
        counts = {key: len(pattern.findall(text)) for key, pattern in ERROR_PATTERNS}
        causes = {}
        for match in FAULT_CAUSE.finditer(text):
            cause = re.sub(rb"\d+", b"N", match.group(1)).decode(errors="replace")
            causes[cause] = causes.get(cause, 0) + 1
        return counts, sorted(causes.items(), key=lambda kv: -kv[1])[:3]

    def stop(self):
        self.procs.stop(self.child)
        self.out.close()
        self.err.close()


class Sampler(threading.Thread):
    """Peak VmRSS, threads and descriptors of a process, sampled every 0.1 s."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.peak = {"rss_kb": 0, "hwm_kb": 0, "threads": 0, "fds": 0}
        self.done = threading.Event()
        self.start()

    def sample(self):
        try:
            with open(f"/proc/{self.pid}/status") as f:
                for line in f:
                    key, _, value = line.partition(":")
                    if key in ("VmRSS", "VmHWM", "Threads"):
                        name = {"VmRSS": "rss_kb", "VmHWM": "hwm_kb", "Threads": "threads"}[key]
                        self.peak[name] = max(self.peak[name], int(value.split()[0]))
            self.peak["fds"] = max(self.peak["fds"], len(os.listdir(f"/proc/{self.pid}/fd")))
        except (OSError, ValueError):
            pass

    def run(self):
        while not self.done.wait(0.1):
            self.sample()

    def finish(self):
        self.done.set()
        self.join()
        self.sample()
        return dict(self.peak)


# --- Load ------------------------------------------------------------------------------

class Driver:
    def __init__(self, procs, port, count, day, timeout):
        self.child = procs.start([PYTHON, f"{HERE}/http_load.py", "--port", str(port),
                                  "--count", str(count), "--path", "/counter", "--header",
                                  f"day: {day}", "--timeout", str(timeout)],
                                 text=True, bufsize=1)
        self.sent = None

    def wait_sent(self, deadline_s):
        """The requests written, once the driver says so; None if it did not within deadline_s.
        "sent" is the driver's first line, so nothing is buffered ahead of the select."""
        ready, _, _ = select.select([self.child.stdout], [], [], deadline_s)
        if ready:
            line = self.child.stdout.readline()
            if line.startswith("sent "):
                self.sent = int(line.split()[1])
        return self.sent

    def result(self):
        """Waits for the result line (closing stdin first ends the wait at once)."""
        for line in self.child.stdout:
            if line.startswith("sent "):
                self.sent = int(line.split()[1])
            elif line.startswith("result "):
                fields = line.split()[1:]
                return {fields[i]: float(fields[i + 1]) for i in range(0, len(fields), 2)}
        raise RuntimeError("load driver ended without a result")

    def stop_now(self):
        self.child.stdin.close()


def probe(port, path, deadline_s):
    """Seconds until a plain GET on a new connection is answered, and the status; or None."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=deadline_s) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            head = b""
            while b"\r\n" not in head:
                s.settimeout(max(0.01, deadline_s - (time.monotonic() - start)))
                chunk = s.recv(4096)
                if not chunk:
                    return None, "closed"
                head += chunk
            return time.monotonic() - start, head.split(b" ")[1].decode()
    except OSError as error:
        return None, type(error).__name__


# --- Scenarios ---------------------------------------------------------------------------

class Bench:
    def __init__(self, build, folder):
        self.build = build
        self.folder = folder
        self.binary = f"{build}/mirabelt"
        self.mock_binary = f"{build}/bin/kafka_mock_broker"
        self.procs = Processes()
        self.runs = 0
        ca, cert, key = make_certificates(folder)
        password = secrets.token_hex(12)
        self.sink = LinePeer(self.procs, [PYTHON, f"{HERE}/peers.py", "smtp-sink", "--cert",
                                          cert, "--key", key, "--user", MAIL_FROM],
                             "smtp sink", env=dict(os.environ, SMTP_SINK_PASSWORD=password),
                             stderr=open(f"{folder}/sink.log", "wb"))
        self.redis_port = start_redis(self.procs, folder)
        seed_redis(self.redis_port)
        # Where no broker is wanted the consumer is pointed at a port that refuses at once.
        self.refusing = socket.socket()
        self.refusing.bind(("127.0.0.1", 0))
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("MIRABELT_")}
        self.env.update(MIRABELT_MAIL_SERVER=f"localhost:{self.sink.port}",
                        MIRABELT_MAIL_CA_FILE=ca, MIRABELT_MAIL_FROM=MAIL_FROM,
                        MIRABELT_MAIL_PASSWORD=password, MIRABELT_COUNTER_MAIL_TO=MAIL_TO,
                        MIRABELT_DURATION_MAIL_TO=MAIL_TO,
                        MIRABELT_BROKERS=f"127.0.0.1:{self.refusing.getsockname()[1]}",
                        MIRABELT_INFLUX_SERVER="127.0.0.1:9")

    def close(self):
        self.procs.stop_all()
        self.refusing.close()

    def service(self, env=None, redis_port=None, nofile=None):
        self.runs += 1
        return Service(self.procs, f"{self.folder}/service-{self.runs}", self.binary,
                       env or self.env, redis_port or self.redis_port, nofile)

    def finish(self, service, figures):
        figures.update(service.sampler.finish())
        figures["exit"] = service.child.poll()  # None: still running, as it should be
        counts, causes = service.errors()
        figures.update(counts)
        service.stop()
        figures["causes"] = causes
        return figures

    def load(self, count, day, timeout, nofile=None):
        """count concurrent /counter requests for day; every figure of one run."""
        service = self.service(nofile=nofile)
        before = self.sink.stats()
        driver = Driver(self.procs, service.port, count, day, timeout)
        result = driver.result()
        self.procs.stop(driver.child)
        after = self.sink.stats()
        figures = dict(result)
        figures["mails"] = after["mails"] - before["mails"]
        mailed = after["bytes"] - before["bytes"]
        figures["mail_kb"] = mailed / figures["mails"] / 1024 if figures["mails"] else 0
        figures["auth_failures"] = after["auth_failures"] - before["auth_failures"]
        return self.finish(service, figures)

    def scenario1(self):
        steps = [int(n) for n in os.environ.get("REPORTS_BIG", "200 1000").split()]
        projected_mb = 0
        for n in steps:
            available_mb = mem_available_kb() / 1024
            if projected_mb > 0.6 * available_mb:
                yield f"1 n={n}", {"skipped": f"projected RSS {projected_mb:.0f} MB > 60% of "
                                              f"the {available_mb:.0f} MB available"}
                continue
            figures = self.load(n, BIG_DAY, timeout=WAIT_S)
            projected_mb = figures["hwm_kb"] / 1024 * (steps[-1] / n)
            ok = figures["answered"] == n and figures["mails"] == n
            if n == steps[-1]:
                ok = ok and figures["hwm_kb"] / 1024 <= RSS_GOAL_MB
            figures["goal"] = ok
            yield f"1 n={n}", figures

    def scenario2(self):
        figures = self.load(S2_COUNT, SMALL_DAY, timeout=WAIT_S)
        figures["goal"] = (figures["answered"] == S2_COUNT and figures["mails"] == S2_COUNT
                           and figures["emfile"] == 0)
        yield f"2 n={S2_COUNT}", figures

    def scenario4(self):
        figures = self.load(S4_COUNT, SMALL_DAY, timeout=WAIT_S, nofile=S4_NOFILE)
        figures["goal"] = figures["answered"] == S4_COUNT and figures["emfile"] == 0
        yield f"4 n={S4_COUNT} nofile={S4_NOFILE}", figures

    def scenario3(self):
        hole = LinePeer(self.procs, [PYTHON, f"{HERE}/peers.py", "black-hole"], "black hole")
        udp = LinePeer(self.procs, [PYTHON, f"{HERE}/peers.py", "udp-count"], "udp counter")
        mock = None
        env = dict(self.env, MIRABELT_INFLUX_SERVER=f"127.0.0.1:{udp.port}")
        if os.access(self.mock_binary, os.X_OK):
            mock = KafkaMock(self.procs, self.mock_binary)
            group = f"bench-{self.runs + 1}"
            # A new group starts at the newest offset; from 0 the warm-up messages count too.
            mock.command(f"commit {group} traces 0 0")
            env.update(MIRABELT_BROKERS=mock.bootstrap, MIRABELT_KAFKA_TOPIC="traces",
                       MIRABELT_KAFKA_GROUP=group)
        figures = {}
        service = self.service(env=env, redis_port=hole.port)
        try:
            if mock:
                want = mock.fill(INGEST_WARMUP)
                got = wait_for(lambda: udp.stats()["datagrams"] >= want, INGEST_DEADLINE_S, 0.1)
                figures["warmup"] = "ok" if got else "no points"
            driver = Driver(self.procs, service.port, S3_COUNT, SMALL_DAY, timeout=600)
            sent = driver.wait_sent(S3_SETTLE_S)
            figures["sent"] = sent if sent is not None else "not all"
            # The load is in place once the held requests stop reaching the black hole (all
            # connected, or every Redis slot the service allows taken).
            last, stable_since = -1, time.monotonic()
            end = time.monotonic() + S3_SETTLE_S
            while time.monotonic() < end:
                now = hole.stats()["accepted"]
                if now != last:
                    last, stable_since = now, time.monotonic()
                elif time.monotonic() - stable_since >= 1.0 or now >= S3_COUNT:
                    break
                time.sleep(0.05)
            figures["redis_held"] = last
            took, status = probe(service.port, "/x", PROBE_DEADLINE_S)
            figures["probe_s"] = took
            figures["probe_status"] = status
            if mock:
                base = udp.stats()["datagrams"]
                start = time.monotonic()
                want = mock.fill(INGEST_MESSAGES)
                got = wait_for(lambda: udp.stats()["datagrams"] - base >= want,
                               INGEST_DEADLINE_S, 0.05)
                figures["ingest"] = f"{udp.stats()['datagrams'] - base}/{want}"
                figures["ingest_s"] = time.monotonic() - start if got else None
            else:
                figures["ingest"] = "no broker"
                figures["ingest_s"] = None
            driver.stop_now()
            result = driver.result()
            self.procs.stop(driver.child)
            figures.update(result)
            figures["mails"] = 0
        finally:
            self.finish(service, figures)
            for peer in (hole, udp):
                self.procs.stop(peer.child)
            if mock:
                self.procs.stop(mock.child)
        figures["goal"] = (figures["probe_s"] is not None and figures["probe_s"] <= PROBE_GOAL_S
                           and figures.get("ingest_s") is not None)
        yield f"3 n={S3_COUNT} hang", figures


def mem_available_kb():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1])
    return 0


# --- Output ------------------------------------------------------------------------------

def describe(name, f):
    if "skipped" in f:
        return f"[{name}] skipped: {f['skipped']}"
    parts = [f"[{name}]"]
    parts.append(f"answered {int(f['answered'])}/{int(f['count'])}")
    others = {k: int(f[k]) for k in ("other_status", "closed", "reset", "connect_failed",
                                     "pending") if f.get(k)}
    if others:
        parts.append("(" + ", ".join(f"{k} {v}" for k, v in others.items()) + ")")
    if f.get("answered"):
        parts.append(f"latency p50 {f['p50_ms'] / 1e3:.2f}s p90 {f['p90_ms'] / 1e3:.2f}s "
                     f"p99 {f['p99_ms'] / 1e3:.2f}s max {f['max_ms'] / 1e3:.2f}s")
    if "mail_kb" in f:
        parts.append(f"mails {f['mails']} of {f['mail_kb']:.0f} KiB")
        if f.get("auth_failures"):
            parts.append(f"(SMTP AUTH refused {f['auth_failures']})")
    parts.append(f"peak RSS {f['hwm_kb'] / 1024:.0f} MB (sampled {f['rss_kb'] / 1024:.0f}), "
                 f"threads {f['threads']}, fds {f['fds']}")
    parts.append(f"too many open files {f['emfile']}, Host not found {f['host_nf']}, "
                 f"asio.ssl {f['ssl']}, faults {f['faults']}")
    if "probe_status" in f:
        took = f"{f['probe_s'] * 1e3:.1f} ms" if f["probe_s"] is not None else \
            f"no answer within {PROBE_DEADLINE_S:.0f} s"
        parts.append(f"sent {f['sent']}, Redis connections held {f['redis_held']}, "
                     f"GET /x: {f['probe_status']} {took}, ingestion {f['ingest']}"
                     + (f" in {f['ingest_s']:.2f} s" if f.get("ingest_s") else
                        " (not all)" if f["ingest"] != "no broker" else ""))
    if f.get("exit") in KILLED_FROM_OUTSIDE:
        parts.append(f"SERVICE KILLED FROM OUTSIDE (signal {-f['exit']}): left out of the summary")
    elif f.get("exit") is not None:
        parts.append(f"SERVICE DIED (status {f['exit']})")
    line = " ".join(parts)
    for cause, n in f.get("causes", []):
        line += f"\n    {n} x {cause}"
    return line


def span(values, fmt):
    values = [v for v in values if v is not None and v == v]  # v != v: NaN, no answer at all
    if not values:
        return "-"
    lo, hi = min(values), max(values)
    return fmt(lo) if fmt(lo) == fmt(hi) else f"{fmt(lo)}–{fmt(hi)}"


def seconds(value):
    return f"{value:.2f}"


def summary(results):
    """One row per scenario step, each figure the range over its runs."""
    head = ("scenario", "runs", "answered", "mails", "mail KiB", "RSS MB", "threads", "fds",
            "EMFILE", "HostNF", "ssl", "p50 s", "p99 s", "GET /x ms", "ingest s", "goal")
    rows = [head]
    for name, runs in results.items():
        # A service ended by SIGTERM or SIGKILL was stopped from outside (the harness stops it
        # only after reading its figures): such a run measures nothing and is left out.
        killed = [f for f in runs if f.get("exit") in KILLED_FROM_OUTSIDE]
        done = [f for f in runs if "skipped" not in f and f not in killed]
        if not done:
            rows.append((name, 0, "skipped" if not killed else "killed from outside")
                        + ("",) * (len(head) - 3))
            continue

        def col(key, fmt=lambda v: f"{v:.0f}", scale=1.0, missing="-"):
            text = span([f[key] * scale if f.get(key) is not None else None for f in done], fmt)
            return missing if text == "-" else text
        held = "probe_status" in done[0]  # scenario 3: requests held, not answered
        met = sum(1 for f in done if f["goal"] and f.get("exit") is None)
        verdict = "met" if met == len(done) else f"MISSED ({len(done) - met} of {len(done)})"
        died = sum(1 for f in done if f.get("exit") is not None)
        if died:
            verdict += f", service died {died}x"
        if killed:
            verdict += f", {len(killed)} killed from outside left out"
        if len(done) + len(killed) < len(runs):
            verdict += f", skipped {len(runs) - len(done) - len(killed)}"
        rows.append((
            name, len(done), f"{col('answered')}/{int(done[0]['count'])}",
            "" if held else col("mails"), "" if held else col("mail_kb"),
            col("hwm_kb", scale=1 / 1024), col("threads"), col("fds"), col("emfile"),
            col("host_nf"), col("ssl"),
            "" if held else col("p50_ms", seconds, 1e-3),
            "" if held else col("p99_ms", seconds, 1e-3),
            col("probe_s", lambda v: f"{v:.1f}", 1e3, f">{PROBE_DEADLINE_S * 1e3:.0f}")
            if held else "",
            col("ingest_s", seconds, missing="not all") if held else "",
            verdict))
    widths = [max(len(str(r[i])) for r in rows) for i in range(len(head))]
    log(f"\n=== summary: ranges over each row's runs; goals: 1 n=1000 all answered and mailed, "
        f"RSS <= {RSS_GOAL_MB} MB; 2 all answered and mailed, no EMFILE; 3 GET /x <= "
        f"{PROBE_GOAL_S * 1e3:.0f} ms and ingestion goes on; 4 all answered, no EMFILE ===")
    for r in rows:
        log("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())


def row_order(name):
    """"1 n=200" before "1 n=1000" before "2 n=5000"."""
    words = name.split()
    return int(words[0]), int(words[1].partition("=")[2])


def main(argv):
    wanted = argv or ["1", "2", "3", "4"]
    if any(w not in ("1", "2", "3", "4") for w in wanted):
        print("usage: bench/reports/run [1 2 3 4]...", file=sys.stderr)
        return 2
    reps = int(os.environ.get("REPORTS_REPS", "2"))
    budget = float(os.environ.get("REPORTS_BUDGET_S", "480"))
    build = os.path.realpath(os.environ.get("MIRABELT_BUILD_DIR", f"{ROOT}/build"))
    if not os.access(f"{build}/mirabelt", os.X_OK):
        print(f"reports: {build}/mirabelt missing; build it (Release) first", file=sys.stderr)
        return 1
    build_type = ""
    if os.path.exists(f"{build}/CMakeCache.txt"):
        with open(f"{build}/CMakeCache.txt") as cache:
            for line in cache:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    build_type = line.strip().partition("=")[2]
    if build_type != "Release":
        log(f"reports: warning: {build} is a {build_type or 'unknown'} build, not Release")
    folder = tempfile.mkdtemp(prefix="mirabelt-reports-")
    bench = None
    results = {}
    started = time.monotonic()
    try:
        bench = Bench(build, folder)
        log(f"peers: redis 127.0.0.1:{bench.redis_port}, smtp sink localhost:{bench.sink.port}; "
            f"scenarios {' '.join(wanted)}, {reps} repetition(s)")
        took = {}  # scenario: seconds its last run took
        for r in range(reps):
            order = wanted[r % len(wanted):] + wanted[:r % len(wanted)]
            for scenario in order:
                elapsed = time.monotonic() - started
                if r > 0 and elapsed + took[scenario] > budget:
                    log(f"[{scenario}] repetition {r + 1} left out: {elapsed:.0f} s gone, its "
                        f"last run took {took[scenario]:.0f} s, REPORTS_BUDGET_S is {budget:.0f}")
                    continue
                begun = t0 = time.monotonic()
                for name, figures in getattr(bench, f"scenario{scenario}")():
                    results.setdefault(name, []).append(figures)
                    log(describe(name, figures) + f"  ({time.monotonic() - t0:.0f} s)")
                    t0 = time.monotonic()
                took[scenario] = time.monotonic() - begun
    finally:
        if bench:
            bench.close()
        if os.environ.get("REPORTS_KEEP"):
            log(f"work folder kept: {folder}")
        else:
            shutil.rmtree(folder, ignore_errors=True)
    summary(dict(sorted(results.items(), key=lambda kv: row_order(kv[0]))))
    log(f"({os.cpu_count()} cores, shared with whatever else runs: figures are noisy; "
        f"whole run {time.monotonic() - started:.0f} s)")
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    sys.exit(main(sys.argv[1:]))
