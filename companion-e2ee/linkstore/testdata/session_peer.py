#!/usr/bin/python3
"""An independent reader and writer of saved-session files, from the file format alone.

  session_peer.py read FILE PASSPHRASE
      prints {"descriptor": ..., "password": ...} (standard base64) of the decrypted file
  session_peer.py write FILE PASSPHRASE ID ENDPOINT_TYPE LABEL CREATED UPDATED DESCRIPTOR PASSWORD
      writes a file (mode 0600) holding the given texts
"""

import base64
import json
import os
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def conventional(value):
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    for char, escape in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                         ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(char, escape)
    return text.encode("utf-8")


def unpadded(data):
    return base64.b64encode(data).decode().rstrip("=")


def padded_decode(text):
    return base64.b64decode(text + "=" * (-len(text) % 4), validate=True)


def derive(passphrase, salt, kdf):
    return hash_secret_raw(passphrase, salt, time_cost=kdf["time"], memory_cost=kdf["memory_kib"],
                           parallelism=kdf["parallelism"], hash_len=kdf["key_bytes"],
                           type=Type.ID, version=kdf["version"])


def associated(envelope):
    return conventional({"format": envelope["format"], "version": envelope["version"],
                         "metadata": envelope["metadata"], "kdf": envelope["kdf"],
                         "aead_name": envelope["aead"]["name"]})


def read(path, passphrase):
    with open(path, "rb") as f:
        envelope = json.loads(f.read())
    kdf = envelope["kdf"]
    assert kdf["name"] == "argon2id" and envelope["aead"]["name"] == "aes-256-gcm"
    key = derive(passphrase, padded_decode(kdf["salt"]), kdf)
    plaintext = AESGCM(key).decrypt(padded_decode(envelope["aead"]["nonce"]),
                                    padded_decode(envelope["aead"]["ciphertext"]),
                                    associated(envelope))
    print(json.dumps(json.loads(plaintext)))


def write(path, passphrase, ident, endpoint_type, label, created, updated, descriptor, password):
    metadata = {"id": ident}
    if label:
        metadata["label"] = label
    metadata.update({"endpoint_type": endpoint_type, "created_at": created, "updated_at": updated})
    salt, nonce = os.urandom(16), os.urandom(12)
    kdf = {"name": "argon2id", "version": 19, "salt": unpadded(salt), "time": 3,
           "memory_kib": 65536, "parallelism": 2, "key_bytes": 32}
    envelope = {"format": "tarnwick-link-session", "version": 1, "metadata": metadata, "kdf": kdf,
                "aead": {"name": "aes-256-gcm", "nonce": unpadded(nonce)}}
    plaintext = conventional({"descriptor": base64.b64encode(descriptor.encode()).decode(),
                              "password": base64.b64encode(password.encode()).decode()})
    sealed = AESGCM(derive(passphrase, salt, kdf)).encrypt(nonce, plaintext, associated(envelope))
    envelope["aead"]["ciphertext"] = unpadded(sealed)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(conventional(envelope))


if __name__ == "__main__":
    if sys.argv[1] == "read":
        read(sys.argv[2], sys.argv[3].encode())
    else:
        write(sys.argv[2], sys.argv[3].encode(), *sys.argv[4:])
