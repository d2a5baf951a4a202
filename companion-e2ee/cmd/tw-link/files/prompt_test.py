"""Drives the password prompts on a pseudo-terminal: the prompt texts on standard error, no echo
while the password is typed, a line feed after it, and the terminal's echo back on every way out.
Usage: prompt_test.py PROBE. Exits 0 when every case holds, else prints the first failure."""

import os
import pty
import select
import signal
import subprocess
import sys
import termios

PROBE = sys.argv[1]
BOUND = 30  # seconds: a bound on a hang, never a pace


def read_until(fd, want):
    seen = b""
    while want not in seen:
        ready, _, _ = select.select([fd], [], [], BOUND)
        if not ready:
            sys.exit(f"no {want!r} on the terminal; saw {seen!r}")
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    return seen


def echo_on(fd):
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


def start(mode, stdin=None, ignored=()):
    master, slave = pty.openpty()

    def ignore():
        for sig in ignored:
            signal.signal(sig, signal.SIG_IGN)

    child = subprocess.Popen([PROBE, mode], stdin=slave if stdin is None else stdin,
                             stdout=subprocess.PIPE, stderr=slave, preexec_fn=ignore)
    return master, slave, child


def check(condition, what):
    if not condition:
        sys.exit("failed: " + what)


def typed(mode, prompt, keys, want):
    master, slave, child = start(mode)
    check(prompt.encode() in read_until(master, prompt.encode()), f"{mode}: prompt")
    check(not echo_on(slave), f"{mode}: echo off while prompting")
    os.write(master, keys)
    out, _ = child.communicate(timeout=BOUND)
    rest = read_until(master, b"\n")
    check(b"hunter2" not in rest, f"{mode}: the password was echoed: {rest!r}")
    check(rest.endswith(b"\n"), f"{mode}: a line feed after the password: {rest!r}")
    check(out.decode() == want + "echo:on\n", f"{mode}: probe said {out!r}")
    check(echo_on(slave), f"{mode}: echo back on")
    os.close(master)
    os.close(slave)


typed("prompt", "Tarnwick password: ", b"hunter2-long\n", "password:12:hunter2-long\n")
typed("stdin", "Tarnwick password (input hidden): ", b"  hunter2-long  \n",
      "password:12:hunter2-long\n")
# An end of input before any byte is a failed read.
typed("prompt", "Tarnwick password: ", b"\x04", "error:password prompt failed\n")
typed("stdin", "Tarnwick password (input hidden): ", b"\x04", "error:password stdin prompt failed\n")
typed("prompt", "Tarnwick password: ", b"hunter2\n", "error:bounded password file required\n")

# A signal that ends the program during the prompt leaves the terminal echoing.
master, slave, child = start("prompt")
read_until(master, b"Tarnwick password: ")
check(not echo_on(slave), "signal: echo off while prompting")
os.write(master, b"hunter2")
child.send_signal(signal.SIGTERM)
child.wait(timeout=BOUND)
check(child.returncode == -signal.SIGTERM, f"signal: ended by it, not {child.returncode}")
check(echo_on(slave), "signal: echo back on")
os.close(master)
os.close(slave)

# A signal the program ignores, a hangup under nohup say, leaves the prompt waiting for the line.
master, slave, child = start("prompt", ignored=(signal.SIGHUP,))
read_until(master, b"Tarnwick password: ")
child.send_signal(signal.SIGHUP)
os.write(master, b"hunter2-long\n")
out, _ = child.communicate(timeout=BOUND)
check(out == b"password:12:hunter2-long\necho:on\n", f"ignored signal: probe said {out!r}")
os.close(master)
os.close(slave)

# Without a terminal: the prompt refuses, password input reads one line.
out = subprocess.run([PROBE, "prompt"], stdin=subprocess.DEVNULL, capture_output=True,
                     timeout=BOUND)
check(out.stdout == b"error:password-file is required when stdin is not an interactive terminal\n",
      f"no terminal: {out.stdout!r}")
check(out.stderr == b"", f"no terminal: nothing on standard error, got {out.stderr!r}")
out = subprocess.run([PROBE, "stdin"], input=b"hunter2-long\r\nnext\n", capture_output=True,
                     timeout=BOUND)
check(out.stdout == b"password:12:hunter2-long\n", f"piped: {out.stdout!r}")
check(out.stderr == b"", f"piped: no prompt, got {out.stderr!r}")
print("prompt cases hold")
