#!/usr/bin/python3
"""The target side of the end-to-end session protocol, written apart from the C++ code.

Reads one JSON request on standard input and writes one JSON answer: it derives the target's
channel from a session secret and transcript hash, opens the controller's frames in order, seals
its own, gives the comparison code, and computes the locator, realm, route and temporary
bootstrap digests of the coordinates it is given, and the handshake's binding document of an offer.
"""

import base64
import hashlib
import hmac
import ipaddress
import json
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

TO_TARGET = b"TW companion e2ee v1 controller to target"
TO_CONTROLLER = b"TW companion e2ee v1 target to controller"
EXPORTER = b"TW companion e2ee v1 exporter"
OFFER = ["version", "profile", "suite", "session_id", "credential_id", "password_generation",
         "native_sequence_base", "server_nonce", "companion_key_id", "capability_categories",
         "product_release", "expires_at_unix_ms", "session_lifetime_ms", "endpoint_type",
         "endpoint_id", "locator", "relay_realm_digest", "route_binding"]
OMITTED_WHEN_EMPTY = {"product_release": "", "session_lifetime_ms": 0}
METADATA = ["version", "profile", "session_id", "request_id", "direction", "sequence",
            "category", "deadline_unix_ms", "ciphertext_length"]


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def conventional(value):
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    for raw, escaped in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                         ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(raw, escaped)
    return text.encode()


def expand(prk, label, transcript, length):
    return HKDFExpand(hashes.SHA512(), length, label + transcript).derive(prk)


class Target:
    def __init__(self, secret, transcript):
        prk = hmac.new(transcript, secret, hashlib.sha512).digest()
        inbound = expand(prk, TO_TARGET, transcript, 36)
        outbound = expand(prk, TO_CONTROLLER, transcript, 36)
        self.receive = (AESGCM(inbound[:32]), inbound[32:])
        self.send = (AESGCM(outbound[:32]), outbound[32:])
        self.exporter = expand(prk, EXPORTER, transcript, 32)
        self.receive_sequence = 0
        self.send_sequence = 0

    def code(self):
        return base64.b32encode(self.exporter[:5]).decode()

    def open(self, frame):
        if frame["sequence"] != self.receive_sequence or frame["direction"] != "controller_to_target":
            raise ValueError("sequence")
        aad = conventional({k: frame[k] for k in METADATA})
        cipher, prefix = self.receive
        nonce = prefix + self.receive_sequence.to_bytes(8, "big")
        plaintext = cipher.decrypt(nonce, unb64url(frame["ciphertext"]), aad)
        self.receive_sequence += 1
        return plaintext

    def seal(self, session_id, request_id, category, deadline, plaintext):
        frame = {"version": 1, "profile": "companion_e2ee_v1", "session_id": session_id,
                 "request_id": request_id, "direction": "target_to_controller",
                 "sequence": self.send_sequence, "category": category,
                 "deadline_unix_ms": deadline, "ciphertext_length": len(plaintext) + 16}
        cipher, prefix = self.send
        nonce = prefix + self.send_sequence.to_bytes(8, "big")
        frame["ciphertext"] = b64url(cipher.encrypt(nonce, plaintext, conventional(frame)))
        self.send_sequence += 1
        return frame


def realm(text):
    host, _, port = text.rpartition(":")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    port = str(int(port))
    try:
        address = ipaddress.ip_address(host)
        if address.version == 6 and address.ipv4_mapped is not None:
            address = address.ipv4_mapped
        host = str(address)
        return ("[%s]:%s" if address.version == 6 else "%s:%s") % (host, port)
    except ValueError:
        if host.endswith("."):
            host = host[:-1]
        return "%s:%s" % (host.lower(), port)


def labelled(label, *parts):
    return hashlib.sha256(b"\0".join([label] + [p.encode() for p in parts])).hexdigest()


def main():
    request = json.load(sys.stdin)
    answer = {}
    if "secret" in request:
        target = Target(bytes.fromhex(request["secret"]), bytes.fromhex(request["transcript"]))
        answer["code"] = target.code()
        answer["opened"] = [target.open(frame).hex() for frame in request.get("open", [])]
        answer["sealed"] = [
            target.seal(request["session_id"], s["request_id"], s["category"], s["deadline"],
                        bytes.fromhex(s["plaintext"]))
            for s in request.get("seal", [])]
    answer["locators"] = [labelled(b"TW public locator v1", realm(r), t, c.lower())
                          for r, t, c in request.get("locators", [])]
    answer["realms"] = [labelled(b"TW relay realm v1", realm(r)) for r in request.get("realms", [])]
    answer["routes"] = [labelled(b"TW route binding v1", h) for h in request.get("routes", [])]
    answer["bootstrap"] = [
        hmac.new(bytes.fromhex(p), b"\0".join([b"TW temporary Companion bootstrap route v1",
                                               realm(r).encode(), c.lower().encode()]),
                 hashlib.sha256).hexdigest()
        for r, c, p in request.get("bootstrap", [])]
    if "binding" in request:
        binding = request["binding"]
        offer = {k: binding["offer"][k] for k in OFFER
                 if k in binding["offer"] and OMITTED_WHEN_EMPTY.get(k, None) != binding["offer"][k]}
        document = {"offer": offer, "client_nonce": binding["client_nonce"]}
        if binding.get("client_product_release"):
            document["client_product_release"] = binding["client_product_release"]
        answer["binding_document"] = conventional(document).decode()
    json.dump(answer, sys.stdout)


if __name__ == "__main__":
    main()
