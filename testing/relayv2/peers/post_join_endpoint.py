"""A post-join relay v2 endpoint written from the wire, as the Companion registers one.

Usage: post_join_endpoint.py HOST PORT ROUTE REGISTRATION_HEX SEED_HEX [REGISTRY_KEY_HEX]

Sends "TW-RELAY/2 post-join endpoint ROUTE" and the registration object, signs the relay's
challenge with the Ed25519 key of SEED and reports, one JSON object per line on standard
output, what it computed and what the relay sent: the transcript, the 105-byte possession
message and the completion identity (hashlib, PyNaCl), the waiting line, the waiting
observation decoded with cbor2, whether a bound acknowledgement verifies under REGISTRY_KEY,
and the acknowledgement it gets once a controller is paired. Then it answers every data frame
with the same frame, until the relay ends the stream.
"""
import base64
import hashlib
import json
import socket
import sys

import cbor2
import nacl.exceptions
import nacl.signing

host, port, route = sys.argv[1], int(sys.argv[2]), sys.argv[3]
registration = bytes.fromhex(sys.argv[4])
key = nacl.signing.SigningKey(bytes.fromhex(sys.argv[5]))
registry_key = bytes.fromhex(sys.argv[6]) if len(sys.argv) > 6 else None


def say(**fields):
    print(json.dumps(fields), flush=True)


def b64decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


sock = socket.create_connection((host, port))
stream = sock.makefile("rb")


def read_line():
    line = stream.readline(16384)
    if not line.endswith(b"\n"):
        raise EOFError("stream ended inside a line")
    return line


def read_exact(n):
    data = stream.read(n)
    if len(data) != n:
        raise EOFError("stream ended")
    return data


prelude = ("TW-RELAY/2 post-join endpoint " + route + "\n").encode()
prelude += len(registration).to_bytes(4, "big") + registration
sock.sendall(prelude)

challenge_line = read_line()
assert challenge_line.startswith(b"CHALLENGE ") and len(challenge_line) == 54
challenge = b64decode(challenge_line[10:-1].decode())
transcript = hashlib.sha256(prelude).digest()
message = b"TW post-Join Relay channel possession v1\x00" + transcript + challenge
assert len(message) == 105
sock.sendall(key.sign(message).signature)

ticket = cbor2.loads(registration)[6]
completion = hashlib.sha256(b"TW post-Join Relay possession completion v1\x00" + transcript +
                            challenge + hashlib.sha256(ticket).digest()).digest()
say(transcript=transcript.hex(), message=message.hex(), completion=completion.hex())

waiting = read_line().decode()
say(waiting=waiting)
fields = waiting[:-1].split(" ")
if registry_key is not None and len(fields) == 3:
    envelope, signature = fields[1], b64decode(fields[2])
    binding = hashlib.sha256(b"TW Relay product registration binding v1\x00" + completion +
                             hashlib.sha256(b64decode(envelope)).digest()).digest()
    try:
        nacl.signing.VerifyKey(registry_key).verify(
            b"TW Relay product acknowledgement v1\x00" + binding, signature)
        say(bound_verified=True)
    except nacl.exceptions.BadSignatureError:
        say(bound_verified=False)

length = int.from_bytes(read_exact(4), "big")
raw = read_exact(length)
observation = cbor2.loads(raw)
say(observation={str(k): (v.hex() if isinstance(v, bytes) else v) for k, v in observation.items()},
    observation_hex=raw.hex())

say(paired=read_line().decode())

try:
    while True:
        n = int.from_bytes(read_exact(4), "big")
        if n == 0:
            continue
        payload = read_exact(n)
        sock.sendall(n.to_bytes(4, "big") + payload)
except EOFError:
    pass
say(ended=True)
