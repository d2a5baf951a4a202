"""A WebSocket server over TLS for the tests of the WebSocket stream.

Usage: websocket_peer.py CERT KEY MODE. Prints "port N" once it listens; per connection
"open PATH SUBPROTOCOL", then what the mode does:
  record   prints "binary N" or "text N" for every message received, and "close CODE" at the end
  empties  sends two empty binary messages and one of 5 bytes, then records
  text     sends a text message, then records
  big      sends one binary message of 65537 bytes, then records
  noproto  (a scripted server) answers the upgrade without a subprotocol
  deflate  (a scripted server) selects the subprotocol and confirms permessage-deflate
"""
import asyncio
import base64
import hashlib
import socket
import ssl
import sys

import websockets

cert, key, mode = sys.argv[1:4]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
context.set_alpn_protocols(["http/1.1"])


async def record(ws):
    try:
        async for message in ws:
            kind = "text" if isinstance(message, str) else "binary"
            print(kind, len(message), flush=True)
    except websockets.ConnectionClosed:
        pass
    print("close", ws.close_code, flush=True)


async def handler(ws, path=None):
    print("open", ws.path, ws.subprotocol, flush=True)
    if mode == "empties":
        await ws.send(b"")
        await ws.send(b"")
        await ws.send(b"hello")
    elif mode == "text":
        await ws.send("text")
    elif mode == "big":
        await ws.send(b"\x01" * 65537)
    await record(ws)


async def scripted(reader, writer):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = await reader.read(4096)
        if not chunk:
            return
        head += chunk
    lines = head.decode("latin-1").split("\r\n")
    headers = {l.split(":", 1)[0].strip().lower(): l.split(":", 1)[1].strip()
               for l in lines[1:] if ":" in l}
    accept = base64.b64encode(hashlib.sha1(
        (headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
    answer = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: " + accept.decode() + "\r\n")
    if mode == "deflate":
        answer += "Sec-WebSocket-Protocol: " + headers.get("sec-websocket-protocol", "") + "\r\n"
        answer += "Sec-WebSocket-Extensions: permessage-deflate\r\n"
    print("open", lines[0].split(" ")[1], headers.get("sec-websocket-protocol"), flush=True)
    writer.write((answer + "\r\n").encode())
    await writer.drain()
    await reader.read()
    writer.close()


async def main():
    if mode in ("noproto", "deflate"):
        server = await asyncio.start_server(scripted, "127.0.0.1", 0, ssl=context)
    else:
        server = await websockets.serve(
            handler, "127.0.0.1", 0, ssl=context, compression=None, max_size=None,
            subprotocols=["tw-stream-v1", "tw-media-access-v1"])
    print("port", server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Future()


asyncio.run(main())
