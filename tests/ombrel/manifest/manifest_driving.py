"""run_job driven in a process of its own, with or without a pseudo-terminal."""

import json
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import psutil
import pytest

DRIVER = Path(__file__).with_name("supervisor_driver.py")


# Starts a new session, with standard input as its controlling terminal when it is one,
# then runs the rest of the command line in it.
SESSION_START = (
    "import fcntl, os, sys, termios\n"
    "os.setsid()\n"
    "if os.isatty(0):\n"
    "    fcntl.ioctl(0, termios.TIOCSCTTY, 0)\n"
    "os.execv(sys.argv[1], sys.argv[1:])\n"
)

# The init of a pid namespace: starts the driver in a process group of its own, in the
# terminal's foreground when there is one, then joins the job's process group as soon as
# the job has written its id. No signal from inside the namespace can end an init that
# has no handler for it, SIGKILL included, so the group outlives every SIGKILL.
SURVIVING_INIT = (
    "import os, signal, subprocess, sys, time\n"
    "def own_group():\n"
    "    os.setpgid(0, 0)\n"
    "    if os.isatty(0):\n"
    "        os.tcsetpgrp(0, os.getpid())\n"
    "    signal.signal(signal.SIGTTOU, signal.SIG_DFL)\n"
    "pgid_file = sys.argv[1]\n"
    "signal.signal(signal.SIGTTOU, signal.SIG_IGN)\n"
    "driver = subprocess.Popen(sys.argv[2:], preexec_fn=own_group)\n"
    "signal.signal(signal.SIGINT, signal.SIG_DFL)\n"
    "while driver.poll() is None:\n"
    "    text = open(pgid_file).read().strip() if os.path.exists(pgid_file) else ''\n"
    "    if text:\n"
    "        os.setpgid(0, int(text))\n"
    "        open(pgid_file + '.joined', 'w').close()\n"
    "        break\n"
    "    time.sleep(0.01)\n"
    "status = driver.wait()\n"
    "os.setpgid(0, 0)  # an init that ends in another's group keeps that id in use\n"
    "sys.exit(status)\n"
)


def unshare_or_skip():
    """The path of `unshare`, once a new pid namespace is shown to work here; the
    test is skipped otherwise."""
    unshare = shutil.which("unshare")
    if unshare is None:
        pytest.skip("unshare (util-linux) is not installed")
    probe = subprocess.run([unshare, "--fork", "--pid", "--mount-proc", "true"],
                           capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"a pid namespace is refused here: {probe.stderr.decode().strip()}")
    return unshare


def namespace_command(pgid_file, command):
    """`command` in a new pid namespace whose init survives in the job's group."""
    unshare = unshare_or_skip()
    return [sys.executable, "-c", SESSION_START, unshare, "--fork", "--pid", "--mount-proc",
            sys.executable, "-c", SURVIVING_INIT, pgid_file, *command]


def wait_until(predicate, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)


class DriverRun:
    """One run_job call in a driver process; with `terminal`, under a pseudo-terminal
    whose foreground process group is the driver's."""

    def __init__(self, config, terminal=False, survivor=False):
        self.terminal = terminal
        self.survivor = survivor
        self.output = b""
        command = [sys.executable, str(DRIVER),
                   json.dumps(dict(config, take_terminal=terminal and not survivor))]
        if survivor:
            command = namespace_command(config["pgid_file"], command)
        if terminal:
            try:
                self.master, slave = pty.openpty()
            except OSError as error:
                pytest.skip(f"no pseudo-terminal available: {error}")
            self.process = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave,
                                            start_new_session=not survivor)
            os.close(slave)
        else:
            # A file, not a pipe: a job process left behind must not hold up the reader.
            self.log = tempfile.TemporaryFile()
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.log,
                                            stderr=subprocess.STDOUT,
                                            start_new_session=not survivor)

    def signal(self, signum):
        """Signals the driver (in a namespace run: the child of its init)."""
        pid = self.process.pid
        if self.survivor:
            init = psutil.Process(pid).children()[0]
            pid = init.children()[0].pid
        os.kill(pid, signum)

    def write(self, data):
        os.write(self.master, data)

    def _pump(self, timeout):
        """Reads what is there; false once the output has ended."""
        if not self.terminal:
            self.log.seek(0)
            self.output = self.log.read()
            time.sleep(timeout)
            return self.process.poll() is None
        readable, _, _ = select.select([self.master], [], [], timeout)
        if not readable:
            return True
        try:
            data = os.read(self.master, 4096)
        except OSError:  # EIO: every holder of the terminal's slave side has gone
            return False
        self.output += data
        return bool(data)

    def read_until(self, text, timeout=10.0):
        deadline = time.monotonic() + timeout
        while text.encode() not in self.output:
            if time.monotonic() > deadline or not self._pump(0.05):
                raise AssertionError(f"{text!r} not in output {self.output!r}")

    def finish(self, timeout=30.0):
        """The driver's result; its whole output is in self.output."""
        try:
            if self.terminal:
                deadline = time.monotonic() + timeout
                while self._pump(0.05) and time.monotonic() < deadline:
                    pass
                try:
                    self.process.wait(timeout=max(0.1, deadline - time.monotonic()))
                except subprocess.TimeoutExpired:
                    raise AssertionError(f"driver still running; output: {self.output!r}")
                os.close(self.master)
            else:
                self.process.wait(timeout=timeout)
                self.log.seek(0)
                self.output = self.log.read()
                self.log.close()
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
        text = self.output.decode(errors="replace")
        assert "RESULT:" in text, f"driver gave no result:\n{text}"
        return json.loads(text.rsplit("RESULT:", 1)[1].splitlines()[0])
