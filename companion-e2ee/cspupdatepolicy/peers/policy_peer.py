"""The maker's side of the update policy for the tests: signs policies and serves them over HTTPS.

Usage: policy_peer.py CERT KEY SEED_HEX. Prints "key HEX" (the public key of the seed) and
"port N" once it listens, then takes one command per line on standard input:
  sign ID BODY_HEX          prints "signed ID ENVELOPE_HEX": the body signed, in its envelope
  serve ID STATUS BODY_HEX  every later GET is answered with STATUS and these bytes; "served ID"
  redirect ID               every later GET is answered 302 to another path; "served ID"
  stall ID                  every later GET is read and never answered; "served ID"
Each GET prints "get PATH ACCEPT" before it is answered.
"""
import base64
import http.server
import json
import ssl
import sys
import threading

import nacl.signing

cert, key, seed_hex = sys.argv[1:4]
signer = nacl.signing.SigningKey(bytes.fromhex(seed_hex))
LABEL = b"Tarnwick update policy v1\x00"
answer = {"status": 404, "body": b"", "location": None, "stall": False}
lock = threading.Lock()
released = threading.Event()


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def envelope(body):
    signature = signer.sign(LABEL + body).signature
    record = {"format": "tarnwick-update-policy-envelope-v1", "body": b64url(body),
              "signature": b64url(signature)}
    return json.dumps(record, separators=(",", ":")).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        print("get", self.path, self.headers.get("Accept"), flush=True)
        with lock:
            status, body, location = answer["status"], answer["body"], answer["location"]
            stall = answer["stall"]
        if stall:
            released.wait()
            return
        self.send_response(status)
        if location:
            self.send_header("Location", location)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        self.close_connection = True


context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
context.set_alpn_protocols(["http/1.1"])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
print("key", bytes(signer.verify_key).hex(), flush=True)
print("port", server.server_address[1], flush=True)

for line in sys.stdin:
    words = line.split()
    if words[0] == "sign":
        print("signed", words[1], envelope(bytes.fromhex(words[2])).hex(), flush=True)
    elif words[0] == "serve":
        with lock:
            answer.update(status=int(words[2]),
                          body=bytes.fromhex(words[3]) if len(words) > 3 else b"",
                          location=None, stall=False)
        print("served", words[1], flush=True)
    elif words[0] == "redirect":
        with lock:
            answer.update(status=302, body=b"",
                          location="https://127.0.0.1:%d/elsewhere" % server.server_address[1],
                          stall=False)
        print("served", words[1], flush=True)
    elif words[0] == "stall":
        with lock:
            answer.update(stall=True)
        print("served", words[1], flush=True)
released.set()
server.shutdown()
