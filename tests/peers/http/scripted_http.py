#!/usr/bin/python3
"""A scripted HTTP/1.1 peer for the answers that real stores give rarely.

Usage: scripted_http.py SCRIPT.json OUT_DIR. Binds 127.0.0.1 on port 0, prints "PORT <n>", and
serves every connection on a thread of its own. Each connection opens with "CONNECT <k>" and
ends with "CLOSED <k>"; each request received prints "REQUEST <n> <k> <method> <target>" (n
counts requests from 1 over all connections) once it is read whole, and is kept as
OUT_DIR/request-<n>.head (the head as received) and OUT_DIR/request-<n>.body (the body, gunzipped
when it came with Content-Encoding: gzip).

The script is a JSON object with "answers": [answer, ...], used in order, one per request; once
they run out, the last one is repeated. With "cert" and "key" (PEM files), every connection
speaks TLS from its first byte. An answer:
  "status": n, "reason": text, "headers": [[name, value], ...], "body": text
                 sent with Content-Length (or chunked, with "chunked": true)
  "close": true  close the connection after the answer
  "action":      "silent": never answer, keep the connection open until the client closes it;
                 "drop": close the connection without answering;
                 "raw": send "raw" as is, then close the connection
"""

import gzip
import json
import os
import socket
import ssl
import sys
import threading

lock = threading.Lock()
state = {"requests": 0, "connections": 0}


def say(text):
    with lock:
        print(text, flush=True)


def read_request(reader):
    head = b""
    while True:
        line = reader.readline()
        if not line:
            return None
        head += line
        if line in (b"\r\n", b"\n"):
            break
    length = 0
    gzipped = False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
        if name.strip().lower() == b"content-encoding" and value.strip().lower() == b"gzip":
            gzipped = True
    body = reader.read(length) if length else b""
    if len(body) < length:
        return None
    return head, (gzip.decompress(body) if gzipped else body)


def answer_bytes(answer):
    status = answer.get("status", 204)
    reason = answer.get("reason", "OK")
    body = answer.get("body", "").encode()
    out = f"HTTP/1.1 {status} {reason}\r\n".encode()
    for name, value in answer.get("headers", []):
        out += f"{name}: {value}\r\n".encode()
    if answer.get("close"):
        out += b"Connection: close\r\n"
    if answer.get("chunked"):
        out += b"Transfer-Encoding: chunked\r\n\r\n"
        half = len(body) // 2
        for part in (body[:half], body[half:]):
            if part:
                out += f"{len(part):x}\r\n".encode() + part + b"\r\n"
        out += b"0\r\n\r\n"
    elif status in (204, 304):
        out += b"\r\n"
    else:
        out += f"Content-Length: {len(body)}\r\n\r\n".encode() + body
    return out


def serve(conn, number, answers, out_dir, tls):
    say(f"CONNECT {number}")
    try:
        if tls is not None:
            conn = tls.wrap_socket(conn, server_side=True)
        reader = conn.makefile("rb")
        while True:
            request = read_request(reader)
            if request is None:
                return
            head, body = request
            with lock:
                state["requests"] += 1
                n = state["requests"]
            with open(os.path.join(out_dir, f"request-{n}.head"), "wb") as f:
                f.write(head)
            with open(os.path.join(out_dir, f"request-{n}.body"), "wb") as f:
                f.write(body)
            method, target = head.split(b" ")[:2]
            say(f"REQUEST {n} {number} {method.decode()} {target.decode()}")
            answer = answers[min(n, len(answers)) - 1]
            action = answer.get("action", "")
            if action == "silent":
                while reader.read1(4096):
                    pass
                return
            if action == "drop":
                return
            if action == "raw":
                conn.sendall(answer["raw"].encode())
                return
            conn.sendall(answer_bytes(answer))
            if answer.get("close"):
                return
    except (ConnectionError, OSError, ssl.SSLError) as error:
        say(f"ERROR {number} {error}")
        return
    finally:
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        conn.close()
        say(f"CLOSED {number}")


def main():
    with open(sys.argv[1]) as f:
        script = json.load(f)
    answers = script.get("answers") or [{"status": 204}]
    out_dir = sys.argv[2]
    tls = None
    if script.get("cert"):
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(script["cert"], script["key"])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    say(f"PORT {listener.getsockname()[1]}")
    while True:
        conn, _ = listener.accept()
        with lock:
            state["connections"] += 1
            number = state["connections"]
        threading.Thread(target=serve, args=(conn, number, answers, out_dir, tls), daemon=True).start()


if __name__ == "__main__":
    main()
