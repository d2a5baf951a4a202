#!/usr/bin/python3
"""A scripted owner on the owner IPC socket, for the clients' tests, written from the line format.

  scripted_owner.py reply SIZE lf|bare
      answers one connection's request line with a JSON string of SIZE bytes in all, ending with
      a line feed or not, and closes
  scripted_owner.py agent
      serves one agent stream: answers initialize, tools/list and tools/call (whose text is the
      request line as it came), answers method "deep" with a result nested 80 levels deep, holds
      the answer to method "slow" until a line arrives on its own standard input, answers method "garble" with a line that is no JSON, ends the connection at
      method "quit", and answers nothing without an id

The socket is $XDG_CACHE_HOME/TarnwickLink/run/agent.sock. It prints the socket path first, then
"line " and every line it reads, and "done" when the connection has ended.
"""

import json
import os
import socket
import sys


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def listen():
    run = os.path.join(os.environ["XDG_CACHE_HOME"], "TarnwickLink", "run")
    os.makedirs(run, mode=0o700, exist_ok=True)
    os.chmod(os.path.dirname(run), 0o700)
    os.chmod(run, 0o700)
    path = os.path.join(run, "agent.sock")
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    os.chmod(path, 0o600)
    server.listen(1)
    say(path)
    return server, path


def accept():
    server, path = listen()
    conn, _ = server.accept()
    server.close()
    # The next owner of the test binds the same path.
    os.unlink(path)
    return conn


def reply(size, ending):
    lf = ending == "lf"
    conn = accept()
    reader = conn.makefile("rb")
    say("line " + reader.readline().decode().rstrip("\n"))
    body = size - 2 - (1 if lf else 0)
    # "torn" leaves the string open: no JSON value at all.
    closing = b"" if ending == "torn" else b'"'
    conn.sendall(b'"' + b"x" * body + closing + (b"\n" if lf else b""))
    conn.close()
    say("done")


def answer(request):
    payload = request.get("payload", {})
    method = payload.get("method")
    if "id" not in payload:
        return None
    if method == "initialize":
        result = {"protocolVersion": payload["params"]["protocolVersion"],
                  "capabilities": {"tools": {}},
                  "serverInfo": {"name": "scripted-owner", "version": "1"}}
    elif method == "tools/list":
        result = {"tools": [{"name": "echo", "inputSchema": {"type": "object"}}]}
    elif method == "tools/call":
        result = {"content": [{"type": "text", "text": json.dumps(request)}]}
    elif method == "deep":
        # Valid JSON past a strict reader's bounds: 40 levels and an integer above 64 bits.
        result = {"n": 2**64}
        for _ in range(40):
            result = {"deeper": [result]}
    else:
        result = {}
    # Written with blanks after separators, so that a copy that re-encoded it would show.
    return json.dumps({"jsonrpc": "2.0", "id": payload["id"], "result": result}) + "\n"


def agent():
    conn = accept()
    reader = conn.makefile("rb")
    while True:
        line = reader.readline()
        if not line:
            break
        text = line.decode().rstrip("\n")
        say("line " + text)
        request = json.loads(text)
        if request.get("operation") != "request":
            continue
        method = request["payload"].get("method")
        if method == "quit":
            break
        if method == "garble":
            conn.sendall(b"not json\n")
            continue
        response = answer(request)
        if response is None:
            continue
        if request["payload"].get("method") == "slow":
            say("held")
            sys.stdin.readline()
        conn.sendall(response.encode())
    conn.close()
    say("done")


if __name__ == "__main__":
    if sys.argv[1] == "reply":
        reply(int(sys.argv[2]), sys.argv[3])
    else:
        agent()
