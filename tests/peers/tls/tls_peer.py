"""A TCP peer for stream tests, plain or TLS from the first byte.

Binds 127.0.0.1 port 0 and prints "PORT <n>". Per connection it prints "CONNECT <i>", then in
mode "echo" sends back every chunk it receives until the line "CLOSE" arrives (then it closes)
or the client goes; in mode "silent" it never reads nor writes. With --client-ca the handshake
requires a client certificate from that CA, and "PEER <common name>" is printed. Every connection
ends with "CLOSED <i>".
"""
import argparse
import socket
import ssl
import sys
import threading


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["echo", "silent"], default="echo")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--client-ca")
    args = parser.parse_args()

    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        if args.client_ca:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(args.client_ca)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)

    lock = threading.Lock()
    count = [0]

    def say(line):
        with lock:
            print(line, flush=True)

    def serve(conn, index):
        held = []
        try:
            if args.mode == "silent":
                held.append(conn)
                threading.Event().wait()
            if context is not None:
                conn = context.wrap_socket(conn, server_side=True)
                if args.client_ca:
                    subject = dict(x[0] for x in conn.getpeercert()["subject"])
                    say("PEER %s" % subject.get("commonName", ""))
            pending = b""
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                pending += data
                if b"CLOSE\n" in pending:
                    break
                conn.sendall(data)
        except (OSError, ssl.SSLError) as e:
            say("ERROR %d %s" % (index, e))
        finally:
            conn.close()
            say("CLOSED %d" % index)

    while True:
        conn, _ = listener.accept()
        with lock:
            count[0] += 1
            index = count[0]
        say("CONNECT %d" % index)
        threading.Thread(target=serve, args=(conn, index), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
