"""The Registry's end of a relay control connection, for the tests of the node client.

Usage: registry_control.py CERT KEY CLIENT_CA. Listens on 127.0.0.1 with TLS 1.3 and requires a
client certificate from CLIENT_CA; prints "port N", then per connection "node CN" after the
handshake (or "refused" when it fails) and answers every request with its own body reversed.
"""
import socket
import ssl
import struct
import sys
import threading

import cbor2

cert, key, client_ca = sys.argv[1:4]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.minimum_version = ssl.TLSVersion.TLSv1_3
context.load_cert_chain(cert, key)
context.verify_mode = ssl.CERT_REQUIRED
context.load_verify_locations(client_ca)


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def serve(sock):
    try:
        conn = context.wrap_socket(sock, server_side=True)
    except (ssl.SSLError, OSError):
        print("refused", flush=True)
        sock.close()
        return
    subject = dict(x[0] for x in conn.getpeercert()["subject"])
    print("node", subject.get("commonName"), flush=True)
    try:
        while True:
            (length,) = struct.unpack(">I", read_exact(conn, 4))
            message = cbor2.loads(read_exact(conn, length))
            if message[2] != "request":
                continue
            reply = {1: 1, 2: "response", 3: message[3], 4: message[4], 5: message[5][::-1],
                     6: "", 7: {}}
            encoded = cbor2.dumps(reply, canonical=True)
            conn.sendall(struct.pack(">I", len(encoded)) + encoded)
    except (EOFError, OSError, ssl.SSLError):
        pass
    conn.close()


listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
print("port", listener.getsockname()[1], flush=True)
while True:
    sock, _ = listener.accept()
    threading.Thread(target=serve, args=(sock,), daemon=True).start()
