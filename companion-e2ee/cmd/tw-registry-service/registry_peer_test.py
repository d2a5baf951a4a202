#!/usr/bin/python3
"""The Registry service program against a client of its own, written from the wire format alone.

Starts tw-registry-service on a fresh state and a key it writes itself, then speaks to it over
loopback sockets with cbor2 and cryptography: a time query, challenge, commit and lookup, a
request sent twice, and malformed openings that must get no bytes at all. Ends the program with
SIGTERM.

Usage: registry_peer_test.py PATH-TO-tw-registry-service
"""

import hashlib
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

import cbor2
from cryptography.hazmat.primitives.asymmetric.ed25519 import (Ed25519PrivateKey,
                                                               Ed25519PublicKey)
from cryptography.hazmat.primitives import serialization

AUDIENCE = "registry.peer.test"
REALM = "peer.test"
REQUEST_DOMAIN = "TW public identity service request v2"
RESPONSE_LABEL = b"TW public identity service response v2"
TIME_DOMAIN = "TW Registry authenticated time reference v1"
BINDING_DOMAIN = "TW public identity binding v1"
REPLY_SIZE = 8196
RETRIES = 5

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return condition


def dumps(value):
    return cbor2.dumps(value, canonical=True)


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def now_ms():
    return int(time.time() * 1000)


def request_bytes(operation, payload, issued=None, expires=None):
    rid = os.urandom(32)
    if operation == "time_reference":
        payload = dumps({1: TIME_DOMAIN, 2: rid})
        issued, expires = 1, 30001
    elif issued is None:
        issued = now_ms()
        expires = issued + 30000
    return dumps({1: REQUEST_DOMAIN, 2: 2, 3: operation, 4: AUDIENCE, 5: rid, 6: payload,
                  7: issued, 8: expires}), rid


def opening_line():
    return b"TW-REGISTRY/2 client " + os.urandom(32).hex().encode() + b"\n"


def exchange(port, wire, source="127.0.0.1"):
    """Sends `wire`, reads to the end; returns what came and the seconds after sending."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((source, 0))
        s.settimeout(10)
        s.connect(("127.0.0.1", port))
        # Read before sending: the server cannot have received the request earlier, so no
        # reply can honestly arrive less than its release delay after this.
        sent = time.monotonic()
        try:
            s.sendall(wire)
        except (BrokenPipeError, ConnectionResetError):
            # Refused before the client was done sending: closed with nothing answered.
            return b"", None
        got = b""
        arrived = None
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            if arrived is None:
                arrived = time.monotonic()
            got += chunk
        return got, (arrived - sent) if arrived is not None else None


class Registry:
    def __init__(self, public_key, port):
        self.public_key = public_key
        self.port = port
        encoded_key = dumps([AUDIENCE, public_key])
        self.key_id = hashlib.sha256(b"TW public identity Registry signing key id v1\x00" +
                                     encoded_key).digest()

    def call(self, request, source="127.0.0.1"):
        """The verified response body of one request, and the raw response and delay."""
        wire = len(request).to_bytes(4, "big") + request
        # A request that could not commit within its 200 ms (a slow disk on a loaded machine)
        # gets no bytes and left nothing behind: it is sent again, as a client would.
        for _ in range(RETRIES):
            frame, delay = exchange(self.port, opening_line() + wire, source)
            if frame:
                break
        if not check(len(frame) == REPLY_SIZE, "reply of %d bytes, not 8196" % len(frame)):
            return None, None, None
        length = int.from_bytes(frame[:4], "big")
        check(1 <= length <= 8192, "response length %d" % length)
        response = cbor2.loads(frame[4:4 + length])
        body_bytes, signature = response[1], response[2]
        Ed25519PublicKey.from_public_bytes(self.public_key).verify(
            signature, RESPONSE_LABEL + b"\x00" + body_bytes)
        body = cbor2.loads(body_bytes)
        check(dumps(body) == body_bytes, "response body is canonical")
        parsed = cbor2.loads(request)
        check(body[1] == "TW public identity service response v2", "response domain")
        check(body[3] == parsed[3] and body[5] == AUDIENCE, "response names operation and audience")
        check(body[6] == self.key_id, "response key id")
        check(body[7] == hashlib.sha256(request).digest(), "response request digest")
        return body, frame[4:4 + length], delay


def binding(key, public_id, name):
    public = raw_public(key)
    fingerprint = hashlib.sha256(b"TW link_join_v1 Ed25519 identity\x00" + public).digest()
    return {1: BINDING_DOMAIN, 2: REALM, 3: "agent", 4: public_id, 5: name, 6: public,
            7: fingerprint, 8: 1, 9: now_ms()}


def challenge(registry, action, public_id):
    request, _ = request_bytes("challenge", dumps({1: REALM, 2: action, 3: public_id}))
    body, _, _ = registry.call(request)
    check(body is not None and body[4] == "ok", "challenge answered ok")
    issued = cbor2.loads(body[10])
    check(issued[4] == action and issued[5] == public_id and len(issued[6]) == 32,
          "challenge names the action, public ID and a nonce")
    return issued


def state_generation(path):
    with open(path, "rb") as f:
        return cbor2.loads(f.read())[3]


def main():
    program = sys.argv[1]
    work = tempfile.mkdtemp(prefix="registry-peer-")
    os.chmod(work, 0o700)
    seed = os.urandom(32)
    key_path = os.path.join(work, "signing.key")
    fd = os.open(key_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, seed)
    os.close(fd)
    state_path = os.path.join(work, "state.cbor")
    server = subprocess.Popen(
        [program, "-listen", "127.0.0.1:0", "-audience", AUDIENCE, "-signing-key", key_path,
         "-state", state_path, "-accept-realm", REALM, "-inflight", "4"],
        stdout=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline().strip()
        if not check(line.startswith("listening on 127.0.0.1:"), "listening line: " + line):
            return
        port = int(line.rsplit(":", 1)[1])
        public = raw_public(Ed25519PrivateKey.from_private_bytes(seed))
        registry = Registry(public, port)

        # A time query: signed with a fresh time, never earlier than the first release bucket.
        before = now_ms()
        request, rid = request_bytes("time_reference", None)
        body, _, delay = registry.call(request)
        if body is not None:
            result = cbor2.loads(body[10])
            check(result == {1: TIME_DOMAIN, 2: rid, 3: result[3]}, "time result shape")
            check(before <= result[3] <= now_ms(), "registry time is fresh")
            check(body[8] == result[3] and body[9] == result[3] + 30000, "time response window")
            check(delay >= 0.225, "reply released %.3f s after sending" % delay)
            print("time reply after %.3f s" % delay)

        # Challenge, commit, and a lookup of the committed identity by a second identity.
        alice_key, bob_key = Ed25519PrivateKey.generate(), Ed25519PrivateKey.generate()
        alice, bob = binding(alice_key, 123456789, "Alice"), binding(bob_key, 234567891, "Bob")
        committed = {}
        for key, who in ((alice_key, alice), (bob_key, bob)):
            issued = challenge(registry, "register", who[4])
            unsigned = dumps({1: issued, 2: who, 3: 0})
            signature = key.sign(b"TW public identity ownership proof v1\x00" + unsigned)
            commit, _ = request_bytes("commit", dumps({1: issued, 2: who, 3: 0, 4: signature}))
            body, response, _ = registry.call(commit)
            check(body is not None and body[4] == "ok" and cbor2.loads(body[10]) == who,
                  "commit registers the binding")
            committed[who[4]] = (commit, response)

        # The same commit again: the very same bytes, and nothing written.
        commit, first = committed[alice[4]]
        generation = state_generation(state_path)
        _, again, _ = registry.call(commit)
        check(again == first, "a repeated request gets byte-identical bytes")
        check(state_generation(state_path) == generation, "a repeat writes nothing")

        issued = challenge(registry, "lookup", bob[4])
        unsigned = dumps({1: issued, 2: bob, 3: alice})
        signature = bob_key.sign(b"TW public identity authenticated lookup v1\x00" + unsigned)
        lookup, _ = request_bytes("lookup", dumps({1: issued, 2: bob, 3: alice, 4: signature}))
        body, _, _ = registry.call(lookup)
        check(body is not None and body[4] == "ok" and cbor2.loads(body[10]) == alice,
              "lookup returns the stored binding")

        # Malformed openings and framing: no bytes, the connection closed.
        good, _ = request_bytes("time_reference", None)
        framed = len(good).to_bytes(4, "big") + good
        line = opening_line()
        for name, wire in (
                ("85-byte line", line[:84] + b"\n" + framed),
                ("87-byte line", line[:85] + b"a\n" + framed),
                ("upper-case hex", line[:21] + line[21:85].upper() + b"\n" + framed),
                ("length 0", line + b"\x00\x00\x00\x00"),
                ("length 16385", line + (16385).to_bytes(4, "big") + b"\xa1" * 16385),
                ("bytes after the request", line + framed + b"\x00"),
                ("no Registry line", b"GET / HTTP/1.1\n" + framed)):
            got, _ = exchange(port, wire, "127.0.0.2")
            check(got == b"", "%s: %d bytes answered" % (name, len(got)))
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            status = server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            status = "killed"
        check(status == 0, "program ended with %s on SIGTERM" % status)
    print("%d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
