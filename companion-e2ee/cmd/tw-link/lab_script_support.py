"""What the link program's scripts against the lab's servers share: the lines of a stream
gathered as they come, and the failure that stops the servers before it names what failed."""

import os
import shutil
import subprocess
import sys
import threading

BOUND = 240  # seconds: a bound on a hang of the sanitized build, never a pace

# Runs before a failure ends the script: the script's own stop of its servers.
on_failure = None


def fail(what):
    if on_failure is not None:
        on_failure()
    sys.exit("failed: " + what)


def check(condition, what):
    if not condition:
        fail(what)


def stop_by_input(process):
    """Ends `process` as the lab's servers are ended: its input closed, killed after the bound."""
    process.stdin.close()
    try:
        process.wait(timeout=BOUND)
    except subprocess.TimeoutExpired:
        process.kill()


def start_servers(servers, deployment, work):
    """tw-lab-servers on a copy of `deployment` in `work`, once the Companion waits: the process,
    its lines and the Companion's password file."""
    shutil.copytree(deployment, os.path.join(work, "deployment"))
    process = subprocess.Popen([servers, os.path.join(work, "deployment")],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    lines = Lines(process.stdout)
    announced = lines.wait_for("tw-lab-servers: password file ")
    if announced is None:
        stop_by_input(process)
        fail(f"the lab's servers: {lines.lines[-20:]!r}")
    return process, lines, announced[len("tw-lab-servers: password file "):]


class Lines:
    """A stream's lines, gathered as they come so that its pipe never fills."""

    def __init__(self, stream):
        self.lines, self.cv = [], threading.Condition()
        self.ended = False
        threading.Thread(target=self.gather, args=(stream,), daemon=True).start()

    def gather(self, stream):
        for line in stream:
            with self.cv:
                self.lines.append(line.decode(errors="replace").rstrip("\n"))
                self.cv.notify_all()
        with self.cv:
            self.ended = True
            self.cv.notify_all()

    def wait_count(self, part, count):
        """Until `count` lines hold `part`; whether they came."""
        with self.cv:
            seen = lambda: sum(part in l for l in self.lines)
            return self.cv.wait_for(lambda: seen() >= count or self.ended, BOUND) and \
                seen() >= count

    def wait_for(self, prefix):
        with self.cv:
            found = lambda: next((l for l in self.lines if l.startswith(prefix)), None)
            self.cv.wait_for(lambda: found() is not None or self.ended, BOUND)
            return found()

    def text(self):
        with self.cv:
            return "\n".join(self.lines)
