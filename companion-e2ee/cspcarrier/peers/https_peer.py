"""An HTTPS server for the tests of the HTTPS Registry connection.

Usage: https_peer.py CERT KEY MODE. Prints "port N" once it listens, then one JSON line per
request it received (path, headers, body length, body prefix); answers as MODE says:
  ok        status 200, Content-Length 8196, the reply of a Registry exchange
  status201 / length8195 / length8197 / ctype-param / encoding: the same with one thing wrong
  silent    no answer at all; the connection stays open until the client closes it
"""
import http.server
import json
import ssl
import struct
import sys

cert, key, mode = sys.argv[1:4]

# A ServiceResponse envelope {1: h'B0', 2: h'5A'} and its padding, as the Registry would send it.
RECORD = bytes([0xA2, 0x01, 0x41, 0xB0, 0x02, 0x41, 0x5A])
REPLY = struct.pack(">I", len(RECORD)) + RECORD
REPLY += b"\xee" * (8196 - len(REPLY))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        print(json.dumps({
            "method": self.command,
            "path": self.path,
            "host": self.headers.get("Host"),
            "content_type": self.headers.get("Content-Type"),
            "connection": self.headers.get("Connection"),
            "accept_encoding": self.headers.get("Accept-Encoding"),
            "length": len(body),
            "prefix": body[:21].decode("latin-1"),
        }), flush=True)
        if mode == "silent":
            self.rfile.read(1)
            self.close_connection = True
            return
        status, content_type, encoding, reply = 200, "application/octet-stream", None, REPLY
        if mode == "status201":
            status = 201
        elif mode == "length8195":
            reply = REPLY[:8195]
        elif mode == "length8197":
            reply = REPLY + b"\xee"
        elif mode == "ctype-param":
            content_type = "application/octet-stream; charset=binary"
        elif mode == "encoding":
            encoding = "identity"
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(reply)))
        if encoding:
            self.send_header("Content-Encoding", encoding)
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(reply)
        self.wfile.flush()
        self.close_connection = True


context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
context.set_alpn_protocols(["http/1.1"])
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("port", server.server_address[1], flush=True)
server.serve_forever()
