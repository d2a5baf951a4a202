#!/usr/bin/env python3
"""The catalog's digests, epoch and keys computed from their definitions with hashlib and cbor2.

Usage: catalog_values.py VALUES.json [--write]

Without --write, checks that VALUES.json holds exactly what this script computes (the C++ tests
read the same file); with --write, writes it.
"""

import hashlib
import json
import sys

import cbor2

ATTACHMENT = bytes([0x01]) * 32
BOOT = bytes([0x02]) * 16


def labeled(label, payload):
    return hashlib.sha256(label.encode() + b"\x00" + payload).digest()


def entry(name, state, reason):
    return {1: name, 2: state, 3: reason}


def catalog_body(version, entries):
    return cbor2.dumps({1: "TW endpoint catalog v1", 2: ATTACHMENT, 3: BOOT, 4: version,
                        5: entries if entries else None}, canonical=True)


def catalog_digest(version, entries):
    return labeled("TW endpoint catalog digest v1", catalog_body(version, entries))


def be64(n):
    return n.to_bytes(8, "big")


def main():
    empty_body = catalog_body(0, [])
    assert len(empty_body) == 82
    two = [entry("companion", "available", "transport_restored"),
           entry("mobile", "detached", "user_put_away")]
    event = {1: 1, 2: "endpoint_availability_changed", 3: ATTACHMENT, 4: BOOT, 5: 2,
             6: "mobile", 7: "detached", 8: "user_put_away", 9: 1, 10: 2,
             11: catalog_digest(2, two), 12: 1800000000000}
    event_digest = labeled("TW endpoint availability event v1", cbor2.dumps(event, canonical=True))
    epoch = labeled("TW endpoint confirmation epoch v1", ATTACHMENT + BOOT)
    tail = ATTACHMENT + BOOT + epoch + be64(7)
    values = {
        "empty_body": empty_body.hex(),
        "empty_digest": catalog_digest(0, []).hex(),
        "two_entry_digest": catalog_digest(2, two).hex(),
        "event_digest": event_digest.hex(),
        "epoch": epoch.hex(),
        "confirmation_key_seq7": "epc1:" + labeled(
            "TW endpoint confirmation idempotency key v2", tail).hex(),
        "ack_key_seq7": "epa1:" + labeled(
            "TW endpoint confirmation ack idempotency key v1", tail).hex(),
        "ack_request_id_confirm-1": "ack-" + labeled(
            "TW endpoint confirmation ACK request id v1", b"confirm-1").hex(),
    }
    text = json.dumps(values, indent=2, sort_keys=True) + "\n"
    if "--write" in sys.argv[2:]:
        with open(sys.argv[1], "w") as f:
            f.write(text)
        return 0
    with open(sys.argv[1]) as f:
        if f.read() != text:
            print("stored values differ from the computed ones")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
