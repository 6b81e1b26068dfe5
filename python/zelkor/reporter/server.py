"""The report server as the job process sees it: start, socket path, stop."""

from __future__ import annotations

import os
import select
import signal
import subprocess
import sys

from zelkor.reporter.socketfile import remove_socket
from zelkor.reporter.store import ReportError

# Seconds to wait for the server process to listen, and to end once told to.
START_TIMEOUT = 30
STOP_TIMEOUT = 10
# Seconds the server gets to notice its closed input (forked processes may still
# hold the pipe open) before it is told to stop by SIGUSR1.
STOP_GRACE = 1


class ReportServer:
    """The report server of one run, in a process of its own.

    Its socket lies in the run-information directory, or, when that name is taken
    or the path too long for a Unix socket, in a private temporary directory; only
    the run's user may open it. The server removes what it made, and only that.
    """

    def __init__(self, runtimedir: str | os.PathLike[str]) -> None:
        self.runtimedir = os.fspath(runtimedir)
        self._socketpath = None
        self._made = None
        self._process = None

    def start_server(self) -> None:
        if self._process is not None:
            raise ReportError("the report server is already started")
        process = subprocess.Popen(
            [sys.executable, "-m", "zelkor.reporter.service", self.runtimedir],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, close_fds=True)
        ready, _, _ = select.select([process.stdout], [], [], START_TIMEOUT)
        line = process.stdout.readline() if ready else b""
        word, _, socketpath = line.decode(errors="replace").rstrip("\n").partition(" ")
        if word != "ready" or not socketpath:
            process.kill()
            process.wait()
            raise ReportError(f"the report server did not start (exit status {process.returncode})")
        process.stdout.close()
        self._process = process
        self._socketpath = socketpath
        self._made = os.stat(socketpath)

    def stop_server(self) -> None:
        """Ends the server process; a stopped server stays stopped."""
        process, self._process = self._process, None
        if process is None:
            return
        process.stdin.close()
        try:
            process.wait(STOP_GRACE)
        except subprocess.TimeoutExpired:
            process.send_signal(signal.SIGUSR1)
            try:
                process.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        # What a server that was killed could not remove itself.
        socketdir = os.path.dirname(self._socketpath)
        private = socketdir if socketdir != os.path.abspath(self.runtimedir) else None
        remove_socket(self._socketpath, self._made, private)
