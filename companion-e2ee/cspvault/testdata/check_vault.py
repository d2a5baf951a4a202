#!/usr/bin/python3
"""Reads a portable vault with independent implementations (cbor2, argon2-cffi, cryptography).

Usage: check_vault.py VAULT_DIR < passphrase
Checks the layout of the header, the header check, the head, the manifest and every live record,
that each file is the canonical encoding of what it holds, and prints one line per live record:
"record <id hex> <generation> <purpose> <plaintext hex>", then "generation <n>" and "ok".
"""

import hashlib
import hmac
import os
import sys
import unicodedata

import cbor2
from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def fail(message):
    print("error " + message)
    sys.exit(1)


def labeled(label, payload):
    return label.encode() + b"\x00" + payload


def sha256(data):
    return hashlib.sha256(data).digest()


def exact(data, expected_keys):
    value = cbor2.loads(data)
    if cbor2.dumps(value, canonical=True) != data:
        fail("not canonical")
    if isinstance(value, dict) and sorted(value) != list(expected_keys):
        fail("keys %r" % sorted(value))
    return value


def main():
    root = sys.argv[1]
    passphrase = unicodedata.normalize("NFC", sys.stdin.read()).encode()
    header_bytes = open(os.path.join(root, "vault-header.cbor"), "rb").read()
    header = exact(header_bytes, range(1, 11))
    if header[1] != "TW portable vault v1" or header[2] != 1 or header[4] != "argon2id-v19-3-65536-4":
        fail("header values")
    if (header[5], header[6], header[7], header[9]) != (3, 65536, 4, 1):
        fail("header parameters")
    package_id, salt = header[3], header[8]
    if len(package_id) != 32 or len(salt) != 16:
        fail("header sizes")

    master = hash_secret_raw(passphrase, salt, time_cost=3, memory_cost=65536, parallelism=4,
                             hash_len=32, type=Type.ID, version=19)
    prk = hmac.new(package_id, master, hashlib.sha256).digest()

    def expand(info):
        return hmac.new(prk, info + b"\x01", hashlib.sha256).digest()

    head_key = expand(labeled("TW portable vault head key v1", package_id))

    def open_record(data):
        record = exact(data, [1, 2, 3])
        aad = exact(record[1], range(1, 10))
        if aad[1] != "TW portable vault record v1" or aad[2] != 1 or aad[3] != package_id:
            fail("aad values")
        if len(record[2]) != 12:
            fail("nonce size")
        info = labeled("TW portable vault record key v1",
                       aad[5].encode() + b"\x00" + aad[4] + aad[6].to_bytes(8, "big"))
        plaintext = AESGCM(expand(info)).decrypt(record[2], record[3], record[1])
        digest = sha256(labeled("TW portable vault committed record v1", data))
        return aad, plaintext, digest

    records_dir = os.path.join(root, "records")
    check_id = sha256(labeled("TW portable vault header check record id v1", package_id))
    checks = [n for n in os.listdir(records_dir) if n.startswith(check_id.hex() + "-1-")]
    if len(checks) != 1:
        fail("header checks %d" % len(checks))
    aad, plaintext, digest = open_record(open(os.path.join(records_dir, checks[0]), "rb").read())
    if checks[0] != "%s-1-%s.vrec" % (check_id.hex(), digest.hex()):
        fail("header check name")
    if (aad[5], aad[6], aad[7], aad[8]) != ("vault_header_check", 1, 1, bytes(32)):
        fail("header check aad")
    check = exact(plaintext, [1, 2, 3])
    if check != {1: "TW portable vault header check v1", 2: sha256(header_bytes), 3: package_id}:
        fail("header check plaintext")

    head_file = open(os.path.join(root, "heads", "vault-head.cbor"), "rb").read()
    head = exact(head_file, [1, 2])
    mac = hmac.new(head_key, labeled("TW portable vault head mac v1", head[1]),
                   hashlib.sha256).digest()
    if not hmac.compare_digest(mac, head[2]):
        fail("head mac")
    body = exact(head[1], range(1, 7))
    if body[1] != "TW portable vault head v1" or body[2] != package_id:
        fail("head body")
    generation = body[3]

    manifest_name = "%d-%s.vmanifest" % (generation, body[4].hex())
    manifest_file = open(os.path.join(root, "manifests", manifest_name), "rb").read()
    aad, plaintext, digest = open_record(manifest_file)
    manifest_id = sha256(labeled("TW portable vault manifest record id v1", package_id))
    if digest != body[4] or aad[4] != manifest_id or aad[5] != "vault_manifest" or aad[6] != 2:
        fail("manifest aad")
    if aad[7] != generation:
        fail("manifest generation")
    manifest = exact(plaintext, range(1, 8))
    if manifest[1] != "TW portable vault manifest v1" or manifest[3] != generation:
        fail("manifest values")
    if manifest[4] != body[5]:
        fail("manifest previous head")
    for tombstone in manifest[6] or []:
        if len(tombstone) != 4:
            fail("tombstone shape")
        print("tombstone %s %d %s" % (tombstone[0].hex(), tombstone[1], tombstone[3]))
    for entry in manifest[5] or []:
        if len(entry) != 5:
            fail("entry shape")
        record_id, purpose, schema, record_generation, committed = entry
        name = "%s-%d-%s.vrec" % (record_id.hex(), record_generation, committed.hex())
        aad, plaintext, digest = open_record(open(os.path.join(records_dir, name), "rb").read())
        if (digest, aad[4], aad[5], aad[6], aad[7]) != (committed, record_id, purpose, schema,
                                                         record_generation):
            fail("record aad")
        print("record %s %d %s %s" % (record_id.hex(), record_generation, purpose,
                                      plaintext.hex()))
    print("generation %d" % generation)
    print("ok")


main()
