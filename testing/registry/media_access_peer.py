"""An independent media access service for the tests of media credentials.

Usage: media_access_peer.py DIR MODE [OPTION...]. Makes a certificate of its own, writes its DER
form to DIR/cert.der, prints "port N" once it listens, and serves one connection after another:

MODE "ws": a WebSocket server at /media/ (subprotocol "tw-media-access-v1") whose binary messages
  carry an inner TLS 1.3 connection run with pyOpenSSL over memory BIOs. It derives the transport
  binding with its own exporter, reads one length-prefixed session request, checks that the
  permit names its binding, prints "request N" (or "no request" when the stream ends first),
  replies and closes the inner TLS stream.
MODE "direct": inner TLS straight on the TCP connection; prints "binding HEX" after the
  handshake and waits for the client to close.

Options: name=TLSNAME, noeku (no serverAuth usage), tls12 (offer TLS 1.2 only), alpn=PROTO,
reply=ok|len0|len4097|trailing|rejected|digest, hold (reply only once DIR/go exists).
"""
import asyncio
import datetime
import hashlib
import os
import secrets
import socket
import struct
import sys

import cbor2
import websockets
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID
from OpenSSL import SSL, crypto

LABEL = b"EXPORTER-TW-Media-Session-Admission-v1"

workdir, mode = sys.argv[1], sys.argv[2]
options = dict(a.split("=", 1) if "=" in a else (a, "") for a in sys.argv[3:])
name = options.get("name", "media.test")
reply_mode = options.get("reply", "ok")


def make_certificate():
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "media access")])
    usage = [ExtendedKeyUsageOID.CLIENT_AUTH]
    if "noeku" not in options:
        usage.append(ExtendedKeyUsageOID.SERVER_AUTH)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(datetime.datetime(2025, 1, 1))
            .not_valid_after(datetime.datetime(2028, 1, 1))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(name)]), critical=False)
            .add_extension(x509.ExtendedKeyUsage(usage), critical=False)
            .sign(key, hashes.SHA256()))
    return cert, key


cert, key = make_certificate()
with open(os.path.join(workdir, "cert.der"), "wb") as f:
    f.write(cert.public_bytes(serialization.Encoding.DER))


def context():
    ctx = SSL.Context(SSL.TLS_SERVER_METHOD)
    if "tls12" in options:
        ctx.set_min_proto_version(SSL.TLS1_2_VERSION)
        ctx.set_max_proto_version(SSL.TLS1_2_VERSION)
    else:
        ctx.set_min_proto_version(SSL.TLS1_3_VERSION)
    ctx.use_certificate(crypto.X509.from_cryptography(cert))
    ctx.use_privatekey(crypto.PKey.from_cryptography_key(key))
    protocol = options.get("alpn", "tw-media-access/1").encode()
    ctx.set_alpn_select_callback(lambda conn, offered: protocol)
    return ctx


def grant_username(grant):
    encoded = cbor2.dumps(grant, canonical=True)
    return "%d:tw-%s" % (grant[6], hashlib.sha256(encoded).hexdigest())


def make_reply(request, binding):
    digest = hashlib.sha256(request).digest()
    outer = cbor2.loads(request)
    body = cbor2.loads(outer[1][1])
    grant = body[4]
    if reply_mode == "rejected" or body[3] != binding:
        return cbor2.dumps({1: digest, 2: "session_rejected", 3: credentials(grant)}, canonical=True)
    if reply_mode == "digest":
        digest = hashlib.sha256(request + b"x").digest()
    return cbor2.dumps({1: digest, 2: "", 3: credentials(grant)}, canonical=True)


def credentials(grant):
    import base64
    issued, expires = grant[7], grant[6]
    return {1: grant[2], 2: ["turn:127.0.0.1:3478?transport=udp", "turns:media.test:5349?transport=tcp"],
            3: grant_username(grant), 4: base64.b64encode(secrets.token_bytes(20)).decode(),
            5: expires, 6: issued + ((expires - issued) * 2) // 3}


class Inner:
    """The inner TLS connection over memory BIOs; `send` carries its records outwards."""

    def __init__(self, send):
        self.conn = SSL.Connection(context(), None)
        self.conn.set_accept_state()
        self.send = send
        self.plain = b""

    async def flush(self):
        out = b""
        while True:
            try:
                out += self.conn.bio_read(65536)
            except SSL.WantReadError:
                break
        if out:
            await self.send(out)

    async def feed(self, data):
        self.conn.bio_write(data)
        try:
            if not self.handshake_done():
                self.conn.do_handshake()
            while True:
                self.plain += self.conn.recv(65536)
        except SSL.WantReadError:
            pass
        except SSL.ZeroReturnError:
            pass
        await self.flush()

    def handshake_done(self):
        return self.conn.get_state_string() == b"SSL negotiation finished successfully"

    def binding(self):
        return self.conn.export_keying_material(LABEL, 32, None)

    async def write(self, data):
        self.conn.sendall(data)
        await self.flush()

    async def close(self):
        try:
            self.conn.shutdown()
        except SSL.Error:
            pass
        await self.flush()


async def wait_for_go():
    while "hold" in options and not os.path.exists(os.path.join(workdir, "go")):
        await asyncio.sleep(0.01)


async def serve_ws(ws, path=None):
    inner = Inner(ws.send)
    request = None
    try:
        async for message in ws:
            await inner.feed(message)
            if len(inner.plain) >= 4:
                (length,) = struct.unpack(">I", inner.plain[:4])
                if len(inner.plain) >= 4 + length:
                    request = inner.plain[4:4 + length]
                    break
    except (websockets.ConnectionClosed, SSL.Error):
        pass
    if request is None:
        print("no request", flush=True)
        return
    print("request", len(request), flush=True)
    await wait_for_go()
    reply = make_reply(request, inner.binding())
    if reply_mode == "len0":
        frame = struct.pack(">I", 0)
    elif reply_mode == "len4097":
        frame = struct.pack(">I", 4097) + b"\0" * 4097
    elif reply_mode == "trailing":
        frame = struct.pack(">I", len(reply)) + reply + b"\0"
    else:
        frame = struct.pack(">I", len(reply)) + reply
    try:
        await inner.write(frame)
        await inner.close()
        await ws.wait_closed()
    except (websockets.ConnectionClosed, SSL.Error):
        pass
    print("closed", flush=True)


def serve_direct(listener):
    while True:
        sock, _ = listener.accept()
        conn = SSL.Connection(context(), sock)
        conn.set_accept_state()
        try:
            conn.do_handshake()
            print("binding", conn.export_keying_material(LABEL, 32, None).hex(), flush=True)
            while conn.recv(4096):
                pass
        except SSL.Error as e:
            print("failed", e, flush=True)
        sock.close()


async def main_ws():
    server = await websockets.serve(serve_ws, "127.0.0.1", 0, compression=None, max_size=None,
                                    subprotocols=["tw-media-access-v1"])
    print("port", server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Future()


if mode == "direct":
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("port", listener.getsockname()[1], flush=True)
    serve_direct(listener)
else:
    asyncio.run(main_ws())
