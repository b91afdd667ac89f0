#!/usr/bin/python3
"""A Kafka SASL front for brokers that have none, for the Kafka SASL rig.

    sasl_proxy.py USER:PASSWORD LISTEN=UNIX_PATH ...

Listens on each LISTEN (a port on 127.0.0.1, or the path of a Unix socket) and forwards every
connection to the Unix socket UNIX_PATH, after a SASL login of its own: it adds SaslHandshake
(v0-1) and SaslAuthenticate (v0-1) to the broker's ApiVersions answer, and answers them itself
for PLAIN, SCRAM-SHA-256 and SCRAM-SHA-512 with the one user given. Until the login has succeeded only ApiVersions
reaches the broker. Prints "ready" once every port listens. Runs until killed.
"""
import asyncio
import base64
import hashlib
import hmac
import os
import struct
import sys

API_VERSIONS, SASL_HANDSHAKE, SASL_AUTHENTICATE = 18, 17, 36
UNSUPPORTED_SASL_MECHANISM, ILLEGAL_SASL_STATE, SASL_AUTHENTICATION_FAILED = 33, 34, 58
MECHANISMS = ["PLAIN", "SCRAM-SHA-256", "SCRAM-SHA-512"]
SCRAM_HASHES = {"SCRAM-SHA-256": "sha256", "SCRAM-SHA-512": "sha512"}
ITERATIONS = 4096


async def read_frame(reader):
    size = struct.unpack(">i", await reader.readexactly(4))[0]
    return await reader.readexactly(size)


def frame(payload):
    return struct.pack(">i", len(payload)) + payload


def uvarint(data, at):
    value, shift = 0, 0
    while True:
        b = data[at]
        at += 1
        value |= (b & 0x7F) << shift
        if not b & 0x80:
            return value, at
        shift += 7


def put_uvarint(value):
    out = bytearray()
    while True:
        b = value & 0x7F
        value >>= 7
        if value:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def with_sasl(response, version):
    """The ApiVersions answer with SaslHandshake and SaslAuthenticate listed."""
    corr, error = struct.unpack(">ih", response[:6])
    at = 6
    added = [(SASL_HANDSHAKE, 0, 1), (SASL_AUTHENTICATE, 0, 1)]
    if version >= 3:
        count, at = uvarint(response, at)
        count -= 1
        keys = []
        for _ in range(count):
            key, low, high = struct.unpack(">hhh", response[at:at + 6])
            tags, at = uvarint(response, at + 6)  # no tagged fields in the mock's entries
            keys.append((key, low, high))
        keys = [k for k in keys if k[0] not in (SASL_HANDSHAKE, SASL_AUTHENTICATE)] + added
        body = put_uvarint(len(keys) + 1) + b"".join(
            struct.pack(">hhh", *k) + b"\0" for k in keys)
    else:
        count = struct.unpack(">i", response[at:at + 4])[0]
        at += 4
        keys = [struct.unpack(">hhh", response[at + 6 * i:at + 6 * i + 6]) for i in range(count)]
        at += 6 * count
        keys = [k for k in keys if k[0] not in (SASL_HANDSHAKE, SASL_AUTHENTICATE)] + added
        body = struct.pack(">i", len(keys)) + b"".join(struct.pack(">hhh", *k) for k in keys)
    return struct.pack(">ih", corr, error) + body + response[at:]


def request_body(request):
    """api_key, api_version, correlation id and the body after a v1 request header."""
    key, version, corr, client_len = struct.unpack(">hhih", request[:10])
    return key, version, corr, request[10 + max(client_len, 0):]


def kafka_string(text):
    if text is None:
        return struct.pack(">h", -1)
    data = text.encode()
    return struct.pack(">h", len(data)) + data


def authenticate_answer(corr, version, error, message, auth_bytes):
    out = struct.pack(">ih", corr, error) + kafka_string(message)
    out += struct.pack(">i", len(auth_bytes)) + auth_bytes
    if version >= 1:
        out += struct.pack(">q", 0)
    return out


class Scram:
    """The server side of one SCRAM exchange, with the hash named as hashlib names it."""

    def __init__(self, user, password, hash_name):
        self.user, self.password = user, password
        self.hash = hash_name
        self.salt = os.urandom(16)
        self.first = None

    def step(self, message):
        """The answer to a client message, and None, True (logged in) or False (refused)."""
        text = message.decode()
        if self.first is None:
            bare = text.split(",", 2)[2]
            attrs = dict(part.split("=", 1) for part in bare.split(","))
            self.client_bare = bare
            self.name = attrs.get("n")
            self.nonce = attrs["r"] + base64.b64encode(os.urandom(18)).decode()
            self.first = "r=%s,s=%s,i=%d" % (
                self.nonce, base64.b64encode(self.salt).decode(), ITERATIONS)
            return self.first.encode(), None
        without_proof, proof = text.rsplit(",p=", 1)
        salted = hashlib.pbkdf2_hmac(self.hash, self.password.encode(), self.salt, ITERATIONS)
        client_key = hmac.new(salted, b"Client Key", self.hash).digest()
        stored = hashlib.new(self.hash, client_key).digest()
        auth = ",".join([self.client_bare, self.first, without_proof]).encode()
        signature = hmac.new(stored, auth, self.hash).digest()
        want = bytes(a ^ b for a, b in zip(client_key, signature))
        if self.name != self.user or not hmac.compare_digest(want, base64.b64decode(proof)):
            return b"", False
        server_key = hmac.new(salted, b"Server Key", self.hash).digest()
        server_signature = hmac.new(server_key, auth, self.hash).digest()
        return b"v=" + base64.b64encode(server_signature), True


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except OSError:
        pass
    finally:
        writer.close()


async def serve(reader, writer, path, user, password):
    try:
        up_reader, up_writer = await asyncio.open_unix_connection(path)
    except OSError:
        writer.close()
        return
    mechanism, scram = None, None
    try:
        while True:
            request = await read_frame(reader)
            key, version, corr, body = request_body(request)
            if key == API_VERSIONS:
                up_writer.write(frame(request))
                answer = await read_frame(up_reader)
                writer.write(frame(with_sasl(answer, version)))
            elif key == SASL_HANDSHAKE:
                size = struct.unpack(">h", body[:2])[0]
                mechanism = body[2:2 + size].decode()
                error = 0 if mechanism in MECHANISMS else UNSUPPORTED_SASL_MECHANISM
                names = b"".join(kafka_string(m) for m in MECHANISMS)
                writer.write(frame(struct.pack(">ih", corr, error) +
                                   struct.pack(">i", len(MECHANISMS)) + names))
                scram = Scram(user, password, SCRAM_HASHES[mechanism]) \
                    if mechanism in SCRAM_HASHES else None
            elif key == SASL_AUTHENTICATE and mechanism in MECHANISMS:
                size = struct.unpack(">i", body[:4])[0]
                auth_bytes = body[4:4 + size]
                if mechanism == "PLAIN":
                    parts = auth_bytes.split(b"\0")
                    ok = len(parts) == 3 and parts[1].decode() == user and \
                        parts[2].decode() == password
                    reply, done = b"", ok
                else:
                    reply, done = scram.step(auth_bytes)
                if done is False:
                    writer.write(frame(authenticate_answer(
                        corr, version, SASL_AUTHENTICATION_FAILED,
                        "Authentication failed: Invalid username or password", b"")))
                    await writer.drain()
                    break
                writer.write(frame(authenticate_answer(corr, version, 0, None, reply)))
                if done:
                    await writer.drain()
                    await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))
                    return
            else:
                writer.write(frame(struct.pack(">ih", corr, ILLEGAL_SASL_STATE)))
                await writer.drain()
                break
            await writer.drain()
    except (asyncio.IncompleteReadError, OSError, ValueError, KeyError, IndexError):
        pass
    writer.close()
    up_writer.close()


async def main():
    user, password = sys.argv[1].split(":", 1)
    servers = []
    for arg in sys.argv[2:]:
        listen, path = arg.split("=", 1)

        async def handle(reader, writer, path=path):
            await serve(reader, writer, path, user, password)

        if listen.isdigit():
            servers.append(await asyncio.start_server(handle, "127.0.0.1", int(listen)))
        else:
            servers.append(await asyncio.start_unix_server(handle, listen))
    print("ready", flush=True)
    await asyncio.Event().wait()


asyncio.run(main())
