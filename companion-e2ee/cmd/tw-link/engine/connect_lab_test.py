"""connect to a Companion by its Computer ID whose relay goes away: the link program from a copy
of its package against the test Companion behind the lab's servers on the lab deployment's
ports. A relay that stops answering leaves a disconnect unconfirmed, and the disconnect still
ends connect and frees the socket; a relay that dies ends the session, so that status no longer
finds it and connect ends with the transport's failure.
Usage: connect_lab_test.py PACKAGE_DIR LAB_DEPLOYMENT_DIR TW_LAB_SERVERS
LAB_DEPLOYMENT_DIR is the lab deployment the build embedded in the package.
Exits 0 when every step holds, else names the first failure."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile

# The shared helpers live beside the command folders.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import lab_script_support  # noqa: E402
from lab_script_support import BOUND, Lines, check, fail  # noqa: E402

PACKAGE, EMBEDDED_DEPLOYMENT, SERVERS = sys.argv[1:4]
READY = "Tarnwick Link connected; private local IPC is ready."
ENDED = "tw-link: authenticated transport ended: authenticated transport closed"

work = tempfile.mkdtemp(prefix="tw-connect-lab-")
env = dict(os.environ, XDG_CACHE_HOME=work)
link = os.path.join(work, "package", "TarnwickLink")
socket_path = os.path.join(work, "TarnwickLink", "run", "agent.sock")
servers = None
relay_pid = None


def stop_servers():
    global servers
    if servers is None:
        return
    if relay_pid is not None:
        try:
            os.kill(relay_pid, signal.SIGCONT)
        except ProcessLookupError:
            pass
    lab_script_support.stop_by_input(servers)
    servers = None


lab_script_support.on_failure = stop_servers


def relay_of(parent):
    """The tw-relay-serve that the lab's servers started, by its parent's process ID."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == parent and name == "tw-relay-serve":
            return int(entry)
    return None


def owner(*args):
    return subprocess.run([link, *args], env=env, capture_output=True, timeout=BOUND)


class Connect:
    """One connect by the Companion's Computer ID, its two streams read as they come."""

    def __init__(self, password_file):
        self.child = subprocess.Popen(
            [link, "connect", "--endpoint-type", "companion", "--computer-id", "123456789",
             "--password-file", password_file], env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out, self.err = Lines(self.child.stdout), Lines(self.child.stderr)

    def connected(self):
        check(self.out.wait_for(READY) is not None,
              f"connect is ready: {self.out.text()!r} {self.err.text()[-2000:]!r}")
        status = owner("status")
        check(b'"connected"' in status.stdout and b"opaque_framed_relay_v2" in status.stdout,
              f"status on the socket: {status.stdout!r} {status.stderr!r}")

    def ended(self, codes, what):
        try:
            got = self.child.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            self.child.kill()
            fail(f"connect still runs {what}: {self.err.text()[-2000:]!r}")
        check(got in codes, f"connect ends {what} with one of {codes}, not {got}: "
                            f"{self.err.text()[-2000:]!r}")
        if got == 1:
            check(self.err.text().rstrip("\n").endswith(ENDED),
                  f"connect's failure {what}: {self.err.text()[-2000:]!r}")
        check(not os.path.exists(socket_path), f"the socket is gone {what}")


try:
    servers, lines, password_file = lab_script_support.start_servers(SERVERS, EMBEDDED_DEPLOYMENT,
                                                                     work)
    relay_pid = relay_of(servers.pid)
    check(relay_pid is not None, "the relay the lab's servers started")
    shutil.copytree(PACKAGE, os.path.join(work, "package"), symlinks=True)

    # The relay stops answering: the session end that the disconnect asks for is never
    # confirmed, and the registry's end of the session still ends connect.
    check(lines.wait_count("waiting at the relay", 1), f"the Companion waits: {lines.lines[-20:]!r}")
    first = Connect(password_file)
    first.connected()
    os.kill(relay_pid, signal.SIGSTOP)
    disconnect = owner("disconnect")
    check(b'"disconnecting"' in disconnect.stdout, f"disconnect: {disconnect.stdout!r}")
    # The session end that timed out has failed the application client too, so connect may
    # report the transport's end as well as the owner's.
    first.ended((0, 1), "after the disconnect of a session whose relay stopped")
    os.kill(relay_pid, signal.SIGCONT)

    # The relay dies under a live session: the registry lets it go and connect ends with it.
    check(lines.wait_count("waiting at the relay", 2),
          f"the Companion waits again: {lines.lines[-20:]!r}")
    second = Connect(password_file)
    second.connected()
    os.kill(relay_pid, signal.SIGKILL)
    relay_pid = None
    second.ended((1,), "after its relay died")
    status = owner("status")
    check(status.returncode == 1 and b"not running" in status.stderr,
          f"status after the end: {status.stdout!r} {status.stderr!r}")
finally:
    stop_servers()
    shutil.rmtree(work, ignore_errors=True)

print("ok")
