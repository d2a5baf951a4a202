#!/usr/bin/python3
"""An independent LAN discovery peer, written from the datagram format alone.

  lan_peer.py query HOST PORT KEYHEX NOW_MS LIFETIME_MS
      sends one query and prints the descriptor of the authenticated answer to it
  lan_peer.py respond KEYHEX DESCRIPTOR_JSON
      prints the port it listens on, answers one authenticated query with a response that has
      the right authenticator but another nonce, then with the right response, and prints "done"
"""

import base64
import hashlib
import hmac
import json
import os
import socket
import sys


def conventional(value):
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    for char, escape in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                         ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(char, escape)
    return text.encode("utf-8")


def mac(key, *parts):
    return hmac.new(key, b"\0".join(parts), hashlib.sha256).hexdigest()


def query_mac(key, q):
    return mac(key, b"tw-lan-query-v1", str(q["version"]).encode(), q["kind"].encode(),
               q["nonce"].encode(), str(q["expires_at_ms"]).encode())


def response_mac(key, r):
    return mac(key, b"tw-lan-response-v1", str(r["version"]).encode(), r["kind"].encode(),
               r["query_nonce"].encode(), conventional(r["descriptor"]))


def response(key, nonce, descriptor):
    r = {"version": 1, "kind": "descriptor", "query_nonce": nonce, "descriptor": descriptor}
    r["auth"] = response_mac(key, r)
    return conventional(r)


def query(host, port, key, now_ms, lifetime_ms):
    nonce = base64.urlsafe_b64encode(os.urandom(18)).decode().rstrip("=")
    q = {"version": 1, "kind": "discover", "nonce": nonce, "expires_at_ms": now_ms + lifetime_ms}
    q["auth"] = query_mac(key, q)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(30)
    s.sendto(conventional(q), (host, port))
    r = json.loads(s.recv(65536))
    assert list(r) == ["version", "kind", "query_nonce", "descriptor", "auth"], r
    assert r["query_nonce"] == nonce and r["kind"] == "descriptor" and r["version"] == 1
    assert hmac.compare_digest(r["auth"], response_mac(key, r))
    print(json.dumps(r["descriptor"]))


def respond(key, descriptor):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(30)
    print(s.getsockname()[1], flush=True)
    data, source = s.recvfrom(65536)
    q = json.loads(data)
    assert hmac.compare_digest(q["auth"], query_mac(key, q))
    s.sendto(response(key, q["nonce"][::-1] + "x", descriptor), source)
    s.sendto(response(key, q["nonce"], descriptor), source)
    print("done", flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "query":
        query(sys.argv[2], int(sys.argv[3]), bytes.fromhex(sys.argv[4]), int(sys.argv[5]),
              int(sys.argv[6]))
    else:
        respond(bytes.fromhex(sys.argv[2]), json.loads(sys.argv[3]))
