"""The HTTPS endpoint of a test Mobile's file transfers.

Usage: mobile_transfer_peer.py CERT KEY. Prints "port N" once it listens, then one JSON line per
request. The path says how to answer, /MODE/SIZE:
  ok        GET: status 200 and SIZE bytes of the pattern below, with their length
  short     GET: announces SIZE bytes, sends one less and closes
  nolength  GET: the body without a length, the end marked by closing the connection
  missing   GET: status 404
  redirect  GET: status 302 to /ok/SIZE
  put       PUT: 206 for a piece that does not end the file, 200 for the one that does
  put200    PUT: 200 for every piece
  stall     reads the request and never answers
  stalltail GET: announces SIZE bytes, sends half of them and then nothing more; PUT: answers the
            first piece 206, and for a later one sends the head of its answer and no body
The pattern: byte i is (i * 7 + 3) % 251.
"""
import hashlib
import http.server
import json
import ssl
import sys
import threading


def pattern(size):
    return bytes((i * 7 + 3) % 251 for i in range(size))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def route(self):
        parts = self.path.strip("/").split("/")
        return parts[0], int(parts[1]) if len(parts) > 1 else 0

    def report(self, **extra):
        line = {"method": self.command, "path": self.path,
                "authorization": self.headers.get("Authorization"),
                "proxy": self.headers.get("Proxy-Authorization")}
        line.update(extra)
        print(json.dumps(line, sort_keys=True), flush=True)

    def do_GET(self):
        mode, size = self.route()
        self.report()
        if mode == "stall":
            threading.Event().wait()
        body = pattern(size)
        if mode == "missing":
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif mode == "redirect":
            self.send_response(302)
            self.send_header("Location", "/ok/%d" % size)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif mode == "stalltail":
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.wfile.write(body[: size // 2])
            self.wfile.flush()
            threading.Event().wait()
        elif mode == "nolength":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
        else:
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            if mode == "short":
                self.wfile.write(body[:-1])
                self.close_connection = True
            else:
                self.wfile.write(body)

    def do_PUT(self):
        mode, _ = self.route()
        length = int(self.headers.get("Content-Length", "-1"))
        body = self.rfile.read(length) if length > 0 else b""
        content_range = self.headers.get("Content-Range", "")
        self.report(range=content_range, length=length,
                    digest=self.headers.get("X-Content-SHA256"),
                    body_digest=hashlib.sha256(body).hexdigest())
        if mode == "stall":
            threading.Event().wait()
        if mode == "stalltail" and not content_range.startswith("bytes 0-"):
            self.send_response(206)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.flush()
            threading.Event().wait()
        status = 200
        if mode in ("put", "stalltail") and content_range != "bytes */0":
            span, total = content_range[len("bytes "):].split("/")
            last = int(span.split("-")[1])
            status = 200 if last + 1 == int(total) else 206
        self.send_response(status)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


cert, key = sys.argv[1:3]
server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("port %d" % server.server_address[1], flush=True)
server.serve_forever()
