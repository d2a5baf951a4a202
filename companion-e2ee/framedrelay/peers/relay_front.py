"""A WebSocket front of a relay, as a relay deployment puts one before its TCP listener.

Usage: relay_front.py CERT KEY RELAY_PORT. Prints "port N" once it listens. Each WebSocket on
/relay/ with subprotocol tw-stream-v1 gets its own TCP connection to 127.0.0.1:RELAY_PORT; binary
messages go to the relay as bytes and the relay's bytes come back as binary messages.
"""
import asyncio
import ssl
import sys

import websockets

cert, key, relay_port = sys.argv[1], sys.argv[2], int(sys.argv[3])
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
context.set_alpn_protocols(["http/1.1"])


async def handler(ws, path=None):
    if ws.path != "/relay/" or ws.subprotocol != "tw-stream-v1":
        await ws.close(1008)
        return
    reader, writer = await asyncio.open_connection("127.0.0.1", relay_port)

    async def upstream():
        try:
            async for message in ws:
                if isinstance(message, str):
                    break
                writer.write(message)
                await writer.drain()
        except websockets.ConnectionClosed:
            pass
        if writer.can_write_eof():
            writer.write_eof()

    async def downstream():
        while True:
            chunk = await reader.read(65536)
            if not chunk:
                break
            await ws.send(chunk)
        await ws.close()

    await asyncio.gather(upstream(), downstream(), return_exceptions=True)
    writer.close()


async def main():
    server = await websockets.serve(handler, "127.0.0.1", 0, ssl=context, compression=None,
                                    max_size=65536, subprotocols=["tw-stream-v1"])
    print("port", server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Future()


asyncio.run(main())
