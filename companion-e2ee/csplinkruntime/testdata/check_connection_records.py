#!/usr/bin/python3
"""Reads the connection-attempt records of a portable vault independently of the C++ code.

Usage: check_connection_records.py VAULT_DIR < passphrase
Opens the vault with the vault's own independent reader (check_vault.py next to the vault's
sources), recomputes the 34 record ids of the namespace from the package id, checks that every
record is canonical CBOR with its map or array head (intake 0xAB, attempt 0xB0, intake set and
chunk 0xA4, index 0xA6, descriptor 0x84), that each descriptor names its chunk's id, length and
SHA-256, and that the index counts its own length and the chunks' as EncodedMetadataBytes. Prints
"ids <n>" (records present under the computed ids), "intake-set <revision> <records>",
"index <revision> <entries> <metadata bytes>", "chunk <slot> <records>" for each non-empty chunk,
then "ok".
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


def sha256(data):
    return hashlib.sha256(data).digest()


def record_id(label, package_id, slot=None):
    data = label.encode() + b"\x00" + package_id
    if slot is not None:
        data += slot.to_bytes(2, "big")
    return sha256(data)


def canonical(data, head):
    value = cbor2.loads(data)
    if cbor2.dumps(value, canonical=True) != data:
        fail("not canonical")
    if data[0] != head:
        fail("head %02x, want %02x" % (data[0], head))
    return value


def check_entry(value, head, keys):
    if cbor2.dumps(value, canonical=True)[0] != head or sorted(value) != keys:
        fail("entry shape")


def main():
    root = sys.argv[1]
    out = subprocess.run([sys.executable, CHECK_VAULT, root], stdin=sys.stdin,
                         capture_output=True, text=True)
    if out.returncode != 0:
        fail("vault: " + out.stdout.strip())
    header = cbor2.loads(open(os.path.join(root, "vault-header.cbor"), "rb").read())
    package_id = header[3]
    intake_id = record_id("TW Link connection intake record id v1", package_id)
    index_id = record_id("TW Link connection attempt index id v1", package_id)
    chunk_ids = [record_id("TW Link connection attempt chunk id v1", package_id, s)
                 for s in range(32)]
    records = {}
    for line in out.stdout.splitlines():
        fields = line.split(" ")
        if fields[0] == "record":
            records[bytes.fromhex(fields[1])] = (fields[3], bytes.fromhex(fields[4]))
    ids = [intake_id, index_id] + chunk_ids
    print("ids %d" % sum(1 for i in ids if i in records))
    for rid, (purpose, _) in records.items():
        if purpose.startswith("connection_") and rid not in ids:
            fail("record outside the namespace")

    if intake_id in records:
        purpose, plaintext = records[intake_id]
        value = canonical(plaintext, 0xA4)
        if purpose != "connection_intake" or value[1] != "TW Link connection intake set v1":
            fail("intake set")
        for intake in value[4] or []:
            check_entry(intake, 0xAB, list(range(1, 12)))
            if intake[1] != "TW phone-free connection intake v1":
                fail("intake domain")
        print("intake-set %d %d" % (value[3], len(value[4] or [])))

    if index_id in records:
        purpose, plaintext = records[index_id]
        index = canonical(plaintext, 0xA6)
        if purpose != "connection_attempt_index" or len(index[6]) != 32:
            fail("index")
        total = len(plaintext)
        entries = 0
        for slot, descriptor in enumerate(index[6]):
            if cbor2.dumps(descriptor, canonical=True)[0] != 0x84:
                fail("descriptor head")
            chunk_purpose, chunk = records[chunk_ids[slot]]
            if (descriptor[0], descriptor[1], descriptor[2], descriptor[3]) != (
                    slot, chunk_ids[slot], len(chunk), sha256(chunk)):
                fail("descriptor %d" % slot)
            value = canonical(chunk, 0xA4)
            if chunk_purpose != "connection_attempt_chunk" or value[3] != slot:
                fail("chunk %d" % slot)
            for attempt in value[4] or []:
                check_entry(attempt, 0xB0, list(range(1, 17)))
            entries += len(value[4] or [])
            total += len(chunk)
            if value[4]:
                print("chunk %d %d" % (slot, len(value[4])))
        if total != index[5] or entries != index[4]:
            fail("metadata bytes")
        print("index %d %d %d" % (index[3], index[4], index[5]))
    print("ok")


main()
