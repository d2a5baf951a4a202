#!/usr/bin/python3
"""One time query to a running tw-registry-service, as a client sends it, through the client of
the service's own peer test (registry_peer_test.py): the opening line, the framed request, and
the signed answer checked against the service's key, audience and request.

Usage: smoke_registry_time.py PORT SIGNING-KEY-FILE
The service runs with the peer test's audience. Prints the Registry's time in Unix milliseconds;
any other answer ends with status 1.
"""

import os
import sys

import cbor2
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "companion-e2ee",
                                "cmd", "tw-registry-service"))
import registry_peer_test as peer  # noqa: E402


def main():
    port, key_path = int(sys.argv[1]), sys.argv[2]
    with open(key_path, "rb") as f:
        registry = peer.Registry(peer.raw_public(Ed25519PrivateKey.from_private_bytes(f.read())),
                                 port)
    before = peer.now_ms()
    request, rid = peer.request_bytes("time_reference", None)
    body, _, _ = registry.call(request)
    if body is None or peer.failures or body[4] != "ok":
        sys.exit("no signed time reference: %s" % (peer.failures or body))
    result = cbor2.loads(body[10])
    if result.get(1) != peer.TIME_DOMAIN or result.get(2) != rid:
        sys.exit("the time result does not name this request: %r" % result)
    if not before <= result[3] <= peer.now_ms():
        sys.exit("the Registry's time %d is not now" % result[3])
    print(result[3])


if __name__ == "__main__":
    main()
