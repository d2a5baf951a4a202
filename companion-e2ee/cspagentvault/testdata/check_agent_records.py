#!/usr/bin/python3
"""Reads the agent credential records of a portable vault independently of the C++ code.

Usage: check_agent_records.py VAULT_DIR < passphrase
Opens the vault with the vault's own independent reader (check_vault.py next to the vault's
sources), then for every credential, head and prepared record checks that its plaintext is
canonical CBOR, that its record id is the one its contents name and that its digests hold, and
prints "credential <id hex> <key count>", "head <id hex>", "prepared-request <id hex> <key count>"
or "prepared-upload <id hex> <key count>", then "ok". An upload must name the SHA-256 of its
request's record.
"""

import hashlib
import os
import subprocess
import sys

import cbor2

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK_VAULT = os.path.join(HERE, "..", "..", "cspvault", "testdata", "check_vault.py")


def fail(message):
    print("error " + message)
    sys.exit(1)


def record_id(label, parts):
    data = label.encode() + b"\x00"
    for part in parts:
        data += len(part).to_bytes(8, "big") + part
    return hashlib.sha256(data).digest()


def canonical(data):
    value = cbor2.loads(data)
    if cbor2.dumps(value, canonical=True) != data:
        fail("not canonical")
    return value


def main():
    out = subprocess.run([sys.executable, CHECK_VAULT, sys.argv[1]], stdin=sys.stdin,
                         capture_output=True, text=True)
    if out.returncode != 0:
        fail("vault: " + out.stdout.strip())
    requests = {}
    uploads = []
    for line in out.stdout.splitlines():
        fields = line.split(" ")
        if fields[0] != "record":
            continue
        rid, purpose, plaintext = bytes.fromhex(fields[1]), fields[3], bytes.fromhex(fields[4])
        if purpose == "opaque_client_credential":
            value = canonical(plaintext)
            keys = sorted(value)
            if value.get(27, b"") == b"":
                if keys != list(range(1, 27)):
                    fail("credential keys %r" % keys)
            elif keys != list(range(1, 29)):
                fail("credential keys %r" % keys)
            if value[1] != "TW Agent credential v1" or value[2] != "ACTIVE":
                fail("credential domain or state")
            if value.get(28) is not None and hashlib.sha256(value[27]).digest() != value[28]:
                fail("route set digest")
            if record_id("TW Agent active credential id v1", [value[7]]) != rid:
                fail("credential record id")
            print("credential %s %d" % (fields[1], len(keys)))
        elif purpose == "credential_head":
            value = canonical(plaintext)
            expected = record_id("TW credential head record id v1",
                                 [b"agent", value[2].encode(), value[3], value[4]])
            if expected != rid:
                fail("head record id")
            print("head %s" % fields[1])
        elif purpose == "agent_prepared_request":
            value = canonical(plaintext)
            keys = sorted(value)
            if keys != list(range(1, 17)) or value[1] != "TW Link OPAQUE prepared request v1":
                fail("prepared request keys %r" % keys)
            if hashlib.sha512(value[10]).digest() != value[11]:
                fail("prepared request hash")
            if record_id("TW Agent prepared request id v1", [value[2]]) != rid:
                fail("prepared request record id")
            upload_id = record_id("TW Agent prepared upload id v1", [value[2]])
            requests[upload_id] = hashlib.sha256(plaintext).digest()
            print("prepared-request %s %d" % (fields[1], len(keys)))
        elif purpose == "agent_prepared_upload":
            value = canonical(plaintext)
            keys = sorted(value)
            if keys not in (list(range(1, 12)), list(range(1, 14))):
                fail("prepared upload keys %r" % keys)
            if value[1] != "TW Link OPAQUE prepared upload v1":
                fail("prepared upload domain")
            digests = [(3, 4, hashlib.sha512), (5, 6, hashlib.sha512), (7, 8, hashlib.sha256),
                       (9, 10, hashlib.sha256), (12, 13, hashlib.sha256)]
            for data, digest, h in digests:
                if data in value and h(value[data]).digest() != value[digest]:
                    fail("prepared upload digest %d" % digest)
            uploads.append((rid, value[2]))
            print("prepared-upload %s %d" % (fields[1], len(keys)))
    for rid, request_hash in uploads:
        if requests.get(rid) != request_hash:
            fail("prepared upload names no stored request")
    print("ok")


main()
