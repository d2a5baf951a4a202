#!/usr/bin/python3
"""Clients of the owner IPC socket written from its line format alone, against tw-test-owner.

Usage: owner_peer_test.py TW_TEST_OWNER
"""
import json
import os
import socket
import subprocess
import sys
import tempfile


def exchange(path, data, end_after=False):
    """Writes `data` and reads until the owner closes; a reset counts as closed unanswered."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
        client.connect(path)
        try:
            client.sendall(data)
            if end_after:
                client.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass
        reply = b""
        try:
            while True:
                chunk = client.recv(65536)
                if not chunk:
                    return reply
                reply += chunk
        except ConnectionResetError:
            return reply


def padded_status(total):
    """A status line of exactly `total` bytes, line feed included."""
    line = b'{"operation":"status"}'
    return line + b" " * (total - len(line) - 1) + b"\n"


def start_owner(program, env, sessions):
    owner = subprocess.Popen([program, "--sessions", str(sessions)], env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    return owner, owner.stdout.readline().decode().strip()


def main():
    program = sys.argv[1]
    failures = []

    def check(name, got, want):
        if got != want:
            failures.append(f"{name}: got {got!r}, want {want!r}")

    with tempfile.TemporaryDirectory() as home:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home}
        owner, path = start_owner(program, env, 1)
        check("socket path", path, os.path.join(home, ".cache/TarnwickLink/run/agent.sock"))

        rejected = lambda reason: {"state": "rejected", "reason": reason}
        table = [
            ("unknown key", b'{"operation":"status","extra":1}\n', rejected("invalid_request")),
            ("two objects", b'{"operation":"status"} {"operation":"status"}\n',
             rejected("invalid_request")),
            ("wrong case", b'{"operation":"STATUS"}\n', rejected("unknown_operation")),
            ("no operation", b'{}\n', rejected("unknown_operation")),
            ("32,768 bytes", padded_status(32768), "connected"),
            ("32,769 bytes", padded_status(32769), None),
            ("no line feed in 65,536 bytes", b"a" * 70000, None),
            ("end before a line feed", b'{"operation":"status"}', None),
            ("discover", b'{"operation":"request","payload":{"tarnwick":"discover"}}\n',
             {"tarnwick": "discovery", "operations": ["session_status", "session_end"]}),
        ]
        for name, data, want in table:
            reply = exchange(path, data, end_after=True)
            if want is None:
                check(name, reply, b"")
                continue
            if not reply.endswith(b"\n") or reply.count(b"\n") != 1:
                failures.append(f"{name}: not one reply line: {reply!r}")
                continue
            got = json.loads(reply)
            check(name, got["state"] if isinstance(want, str) else got, want)

        status = json.loads(exchange(path, b'{"operation":"status"}\n'))
        for key in ("version", "source_commit", "session_id", "endpoint", "transport",
                    "expires_at"):
            if not status.get(key):
                failures.append(f"status lacks {key}: {status!r}")

        second = subprocess.run([program], env=env, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=60)
        check("second owner status", second.returncode, 1)
        if b"file exists" not in second.stderr.lower():
            failures.append(f"second owner: {second.stderr!r}")
        check("first owner after the second",
              json.loads(exchange(path, b'{"operation":"status"}\n'))["state"], "connected")

        owner.stdin.close()
        check("owner exit", owner.wait(timeout=60), 0)
        check("socket after the end", os.path.exists(path), False)

    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
