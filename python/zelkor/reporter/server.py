"""The report server as the job process sees it: start, socket path, stop."""

import os
import select
import shutil
import subprocess
import sys
import tempfile

from zelkor.reporter.store import ReportError

SOCKET_NAME = "report.sock"
# Seconds to wait for the server process to listen, and to end once told to.
START_TIMEOUT = 30
STOP_TIMEOUT = 10
# Seconds the server gets to notice its closed input (forked processes may still
# hold the pipe open) before it is sent SIGTERM.
STOP_GRACE = 1
# The longest path a Unix socket can be bound to.
MAX_SOCKET_PATH = 107


class ReportServer:
    """The report server of one run, in a process of its own.

    Its socket lies in the run-information directory, or, when that path is too
    long for a Unix socket, in a private temporary directory; only the run's user
    may open it.
    """

    def __init__(self, runtimedir):
        self.runtimedir = os.fspath(runtimedir)
        self._socketpath = None
        self._socketdir = None
        self._process = None

    def start_server(self):
        if self._process is not None:
            raise ReportError("the report server is already started")
        socketpath = os.path.join(os.path.abspath(self.runtimedir), SOCKET_NAME)
        if len(os.fsencode(socketpath)) > MAX_SOCKET_PATH:
            self._socketdir = tempfile.mkdtemp(prefix="zelkor-report-")
            socketpath = os.path.join(self._socketdir, SOCKET_NAME)
        if os.path.lexists(socketpath):
            os.unlink(socketpath)
        process = subprocess.Popen(
            [sys.executable, "-m", "zelkor.reporter.service", socketpath, self.runtimedir],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, close_fds=True)
        ready, _, _ = select.select([process.stdout], [], [], START_TIMEOUT)
        line = process.stdout.readline() if ready else b""
        if line.strip() != b"ready":
            process.kill()
            process.wait()
            self._remove_socket_dir()
            raise ReportError(f"the report server did not start (exit status {process.returncode})")
        process.stdout.close()
        self._process = process
        self._socketpath = socketpath

    def stop_server(self):
        """Ends the server process and removes its socket; a stopped server stays stopped."""
        process, self._process = self._process, None
        if process is None:
            return
        process.stdin.close()
        try:
            process.wait(STOP_GRACE)
        except subprocess.TimeoutExpired:
            process.terminate()
            try:
                process.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if self._socketpath and os.path.lexists(self._socketpath):
            os.unlink(self._socketpath)
        self._remove_socket_dir()

    def _remove_socket_dir(self):
        if self._socketdir:
            shutil.rmtree(self._socketdir, ignore_errors=True)
            self._socketdir = None
