"""product-connect at a terminal: the link program from a copy of its package, on a
pseudo-terminal, against the test Companion behind the lab's servers on the lab deployment's
ports. The passphrase is asked without echo, the security code is reviewed, the owner serves its
socket until SIGTERM, and with the vault's passphrase file in the store nothing is asked.
Usage: product_connect_test.py PACKAGE_DIR LAB_DEPLOYMENT_DIR TW_LAB_SERVERS
LAB_DEPLOYMENT_DIR is the lab deployment the build embedded in the package: one made on the day
the test runs would not match a package built before midnight UTC.
Exits 0 when every step holds, else names the first failure."""

import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios

# The shared helpers live beside the command folders.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import lab_script_support  # noqa: E402
from lab_script_support import BOUND, Lines, check, fail  # noqa: E402

PACKAGE, EMBEDDED_DEPLOYMENT, SERVERS = sys.argv[1:4]
PASSPHRASE = b"correct horse battery staple"
QUESTION = b"Compare it with the Companion code if desired, then type CONTINUE: "
READY = b"Product E2EE connected; private local IPC is ready."
PROMPT = b"TW Link Vault passphrase: "

work = tempfile.mkdtemp(prefix="tw-product-connect-")
env = dict(os.environ, XDG_CACHE_HOME=work)
link = os.path.join(work, "package", "TarnwickLink")
socket_path = os.path.join(work, "TarnwickLink", "run", "agent.sock")
servers = None


def stop_servers():
    global servers
    if servers is None:
        return
    lab_script_support.stop_by_input(servers)
    servers = None


lab_script_support.on_failure = stop_servers


def echo_on(fd):
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


class Terminal:
    """One product-connect on a pseudo-terminal of its own, and everything it showed there."""

    def __init__(self, *args):
        self.master, self.slave = pty.openpty()
        self.seen = b""
        self.child = subprocess.Popen([link, "product-connect", *args], stdin=self.slave,
                                      stdout=self.slave, stderr=self.slave, env=env,
                                      start_new_session=True)

    def until(self, *wants):
        while not any(w in self.seen for w in wants):
            ready, _, _ = select.select([self.master], [], [], BOUND)
            if not ready:
                fail(f"none of {wants!r} on the terminal; saw {self.seen!r}")
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                fail(f"the terminal ended before {wants!r}; saw {self.seen!r}")
            self.seen += chunk
        return self.seen

    def type(self, keys):
        os.write(self.master, keys)

    def end(self):
        status = self.child.wait(timeout=BOUND)
        # What it wrote last is still in the terminal.
        while select.select([self.master], [], [], 0)[0]:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            self.seen += chunk
        echo = echo_on(self.slave)
        os.close(self.master)
        os.close(self.slave)
        return status, echo


def review_lines(seen):
    return re.search(rb"Authenticated Companion identity:\r\nCompanion ID: 123 456 789\r\n"
                     rb"Name: [^\r\n]+\r\nSAS: [^\r\n]+\r\n" + re.escape(QUESTION), seen)


def typed_passphrase(term):
    term.until(PROMPT)
    check(not echo_on(term.slave), "echo off at the passphrase prompt")
    term.type(PASSPHRASE + b"\n")
    term.until(QUESTION)
    check(PASSPHRASE not in term.seen, f"the passphrase was echoed: {term.seen!r}")
    check(echo_on(term.slave), "echo back on after the passphrase")
    check(review_lines(term.seen), f"the four review lines and the question: {term.seen!r}")


def connected_until_sigterm(term):
    term.until(READY)
    check(os.path.exists(socket_path), "the owner's socket exists once connected")
    status = subprocess.run([link, "status"], env=env, capture_output=True, timeout=BOUND)
    check(status.returncode == 0, f"status: {status.stderr!r}")
    check(b'"connected"' in status.stdout and b"opaque_framed_relay_v2" in status.stdout,
          f"status on the socket: {status.stdout!r}")
    term.child.send_signal(signal.SIGTERM)
    code, echo = term.end()
    check(code == 0, f"SIGTERM ends it with 0, not {code}: {term.seen!r}")
    check(not os.path.exists(socket_path), "the socket is gone after SIGTERM")
    check(echo, "echo on after SIGTERM")
    # Standard error is the terminal too: the session of this route holds a diagnostics writer
    # that writes nowhere.
    check(b'"event":' not in term.seen, f"no diagnostic line by Computer ID: {term.seen!r}")


try:
    servers, lines, password_file = lab_script_support.start_servers(SERVERS, EMBEDDED_DEPLOYMENT,
                                                                     work)
    shutil.copytree(PACKAGE, os.path.join(work, "package"), symlinks=True)
    by_id = ("--computer-id", "123456789", "--password-file", password_file)
    sessions = 0

    def companion_waits():
        # Each connection starts once the Companion waits for it, as a person starts it when the
        # Companion shows its code.
        global sessions
        sessions += 1
        check(lines.wait_count("waiting at the relay", sessions),
              f"the Companion waits for session {sessions}: {lines.lines[-20:]!r}")

    # The word in lower case cancels the connection.
    companion_waits()
    term = Terminal(*by_id)
    typed_passphrase(term)
    term.type(b"continue\n")
    code, echo = term.end()
    check(code == 1, f"a cancelled review ends with 1, not {code}")
    check(b"security code review cancelled" in term.seen, f"cancelled: {term.seen!r}")
    check(READY not in term.seen, "no connection after a cancelled review")
    check(echo, "echo on after the cancelled review")

    # In capitals with blanks around it, the review is accepted.
    companion_waits()
    term = Terminal(*by_id)
    typed_passphrase(term)
    term.type(b"  CONTINUE  \n")
    connected_until_sigterm(term)

    # With the vault's passphrase file in the default store, nothing is asked for it.
    store = os.path.join(work, "package", "data", "sessions")
    os.makedirs(store, mode=0o700, exist_ok=True)
    passphrase_file = os.path.join(store, "mobile-companion-product.passphrase")
    fd = os.open(passphrase_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, PASSPHRASE + b"\n")
    os.close(fd)
    companion_waits()
    term = Terminal(*by_id)
    if QUESTION in term.until(QUESTION, READY):
        term.type(b"CONTINUE\n")
    check(PROMPT not in term.seen, f"no passphrase prompt with the file: {term.seen!r}")
    connected_until_sigterm(term)
finally:
    stop_servers()
    shutil.rmtree(work, ignore_errors=True)
print("product-connect terminal cases hold")
