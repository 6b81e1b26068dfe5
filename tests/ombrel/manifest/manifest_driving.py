"""run_job driven in a process of its own, with or without a pseudo-terminal."""

import json
import os
import pty
import select
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

DRIVER = Path(__file__).with_name("supervisor_driver.py")


def wait_until(predicate, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)


class DriverRun:
    """One run_job call in a driver process; with `terminal`, under a pseudo-terminal
    whose foreground process group is the driver's."""

    def __init__(self, config, terminal=False):
        self.terminal = terminal
        self.output = b""
        command = [sys.executable, str(DRIVER), json.dumps(dict(config, take_terminal=terminal))]
        if terminal:
            try:
                self.master, slave = pty.openpty()
            except OSError as error:
                pytest.skip(f"no pseudo-terminal available: {error}")
            self.process = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave,
                                            start_new_session=True)
            os.close(slave)
        else:
            # A file, not a pipe: a job process left behind must not hold up the reader.
            self.log = tempfile.TemporaryFile()
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.log,
                                            stderr=subprocess.STDOUT, start_new_session=True)

    def signal(self, signum):
        os.kill(self.process.pid, signum)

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
