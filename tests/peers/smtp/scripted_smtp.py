#!/usr/bin/python3
"""A scripted SMTP peer for what a real server will not do.

Usage: scripted_smtp.py SCRIPT.json [HOST]. Binds HOST (127.0.0.1) on port 0, prints
"PORT <n>", then serves connections one after another. Every line received is printed as
"C: <line>" (lines of a message after DATA as "D: <line>"), each connection opens with
"CONNECT <k>" and ends with "CLOSED <k>", so a test can wait for the end of a dialog.

The script is a JSON object:
  "greeting": [lines]       sent on connect (CRLF added to each)
  "cert", "key":            PEM files for the "starttls" action
  "rules": [rule, ...]      the first rule whose "match" is a prefix of the received line
  "default": [lines]        reply when no rule matches ("500 unrecognised" when absent)
A rule: "match", "reply": [lines], "raw": text sent as is after the reply lines,
"once": true (the rule is used one time), "trickle_ms": n (send the reply one byte at a time,
n milliseconds apart), and "action", one of
  "starttls"  send the reply (and raw) in one write, then do the server side of a TLS handshake
  "data"      send the reply, read the message up to "." and then send "after": [lines]
  "close"     close the connection without replying
  "silent"    send nothing and keep reading
  "stall"     send the reply, then drop whatever comes (a TLS handshake, say) until the client
              closes
"""

import json
import socket
import ssl
import sys
import time


class Peer:
    def __init__(self, script):
        self.script = script
        self.rules = list(script.get("rules", []))

    def rule_for(self, line):
        for rule in self.rules:
            if line.startswith(rule["match"]):
                if rule.get("once"):
                    self.rules.remove(rule)
                return rule
        return None

    @staticmethod
    def lines(texts):
        return b"".join(t.encode() + b"\r\n" for t in texts)

    def serve(self, conn, number):
        print(f"CONNECT {number}", flush=True)
        reader = conn.makefile("rb")
        conn.sendall(self.lines(self.script.get("greeting", ["220 scripted peer"])))
        while True:
            raw = reader.readline()
            if not raw:
                return
            line = raw.rstrip(b"\r\n").decode("utf-8", "replace")
            print(f"C: {line}", flush=True)
            rule = self.rule_for(line)
            if rule is None:
                conn.sendall(self.lines(self.script.get("default", ["500 unrecognised"])))
                continue
            action = rule.get("action", "")
            if action == "close":
                return
            if action == "silent":
                continue
            out = self.lines(rule.get("reply", [])) + rule.get("raw", "").encode()
            trickle = rule.get("trickle_ms", 0)
            if trickle:
                for i in range(len(out)):
                    conn.sendall(out[i:i + 1])
                    time.sleep(trickle / 1000)
            else:
                conn.sendall(out)
            if action == "stall":
                while reader.read1(4096):
                    pass
                return
            if action == "starttls":
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                context.load_cert_chain(self.script["cert"], self.script["key"])
                conn = context.wrap_socket(conn, server_side=True)
                reader = conn.makefile("rb")
            elif action == "data":
                while True:
                    data = reader.readline()
                    if not data:
                        return
                    text = data.rstrip(b"\r\n").decode("utf-8", "replace")
                    if text == ".":
                        break
                    print(f"D: {text}", flush=True)
                conn.sendall(self.lines(rule.get("after", ["250 OK"])))


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        script = json.load(f)
    host = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
    listener = socket.create_server((host, 0))
    print(f"PORT {listener.getsockname()[1]}", flush=True)
    peer = Peer(script)
    number = 0
    while True:
        conn, _ = listener.accept()
        number += 1
        try:
            peer.serve(conn, number)
        except (OSError, ssl.SSLError) as error:
            print(f"ERROR {number} {error}", flush=True)
        finally:
            try:
                conn.close()
            except OSError:
                pass
            print(f"CLOSED {number}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
