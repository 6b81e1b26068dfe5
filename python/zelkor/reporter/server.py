"""The report server as the job process sees it: start, socket path, stop."""

from __future__ import annotations

import datetime
import fcntl
import json
import logging
import os
import select
import signal
import tempfile
import time
import traceback

from zelkor.reporter import service
from zelkor.reporter.socketfile import remove_socket
from zelkor.reporter.store import ReportError
from zelkor.utils import files, sig_handlers

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, NoReturn

log = logging.getLogger(__name__)

# Seconds to wait for the server process to listen, and to end once told to.
START_TIMEOUT = 30
STOP_TIMEOUT = 10
# Seconds a server started in place of a dead one gets to take the report up from
# its journal and listen (a large run's journal takes a while).
TAKE_UP_TIMEOUT = 600
# Seconds the server gets to notice its closed input (forked processes may still
# hold the pipe open) before it is told to stop by SIGUSR1.
STOP_GRACE = 1


class ServerProcess:
    """The server's process, forked from this one: its input, whose closing stops
    it, and its output, which gives the ready line and ends when the process does."""

    def __init__(self, directory: str, **options: Any) -> None:
        control_read, control_write = os.pipe()
        output_read, output_write = os.pipe()
        with sig_handlers.deferred():  # the server ignores stops, once it runs
            self.pid = os.fork()
            if self.pid == 0:
                _become_server(directory, control_read, output_write, options)
        os.close(control_read)
        os.close(output_write)
        self.stdin = open(control_write, "wb", buffering=0)
        self._output = output_read
        self.returncode: int | None = None

    def read_line(self, timeout: float) -> str:
        """The first line of the output, without its end; empty when none came in time."""
        deadline = time.monotonic() + timeout
        line = b""
        while not line.endswith(b"\n"):
            ready, _, _ = select.select([self._output], [], [], max(0, deadline - time.monotonic()))
            data = os.read(self._output, 4096) if ready else b""
            if not data:
                return ""
            line += data
        return line.decode(errors="replace").partition("\n")[0]

    def wait(self, timeout: float | None = None) -> bool:
        """Whether the process ended within `timeout` seconds (None: no bound); an
        ended one is collected."""
        if self.returncode is not None:
            return True
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            remaining = None if deadline is None else max(0, deadline - time.monotonic())
            ready, _, _ = select.select([self._output], [], [], remaining)
            if not ready:
                return False
            if not os.read(self._output, 4096):
                break
        self._collect(0)
        return True

    def _collect(self, status_if_taken: int) -> None:
        """Closes the output and collects the ended process; `status_if_taken` is its
        status when someone else collected it."""
        os.close(self._output)
        try:
            _, status = os.waitpid(self.pid, 0)
            self.returncode = os.waitstatus_to_exitcode(status)
        except ChildProcessError:
            self.returncode = status_if_taken

    def send_signal(self, signum: int) -> None:
        if self.returncode is None:
            os.kill(self.pid, signum)

    def kill(self) -> None:
        """Kills the process and collects it, whoever else holds its output."""
        if self.returncode is None:
            os.kill(self.pid, signal.SIGKILL)
            self._collect(-signal.SIGKILL)  # a killed process ends at once


def _become_server(directory: str, control_read: int, output_write: int,
                   options: dict[str, Any]) -> NoReturn:
    """In the forked process: runs the server on the two pipes as its standard input
    and output, then ends the process without returning."""
    status = 1
    try:
        for fd, standard in ((control_read, 0), (output_write, 1)):
            os.dup2(fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 3), standard)
        status = service.main(directory, **options)
    except BaseException:  # noqa: BLE001  (nothing may return into the job's code)
        traceback.print_exc()
    finally:
        os._exit(status)


class ReportServer:
    """The report server of one run, in a process of its own.

    Its socket lies in the run-information directory, or, when that name is taken
    or the path too long for a Unix socket, in a private temporary directory; only
    the run's user may open it. The server removes what it made, and only that.
    Its journal lies in the run-information directory until the server ends well;
    when the process dies, the first call of this process's client that finds it
    dead starts it anew from the journal (see `revive`).
    """

    def __init__(self, runtimedir: str | os.PathLike[str]) -> None:
        self.runtimedir = os.fspath(runtimedir)
        self.owner = os.getpid()
        self.deaths: list[str] = []  # what was recorded of each death of the server's process
        self._socketpath: str | None = None
        self._made = None
        self._process = None
        self._journal = None

    def start_server(self) -> None:
        if self._process is not None:
            raise ReportError("the report server is already started")
        self._journal = _new_journal(self.runtimedir)
        _started[self._launch(START_TIMEOUT, journal_path=self._journal)] = self

    def _launch(self, timeout, **options):
        """Starts the server's process; gives the path of the socket it listens on."""
        process = ServerProcess(self.runtimedir, **options)
        word, _, framed = process.read_line(timeout).partition(" ")
        try:
            socketpath = json.loads(framed) if word == "ready" else None
        except ValueError:
            socketpath = None
        if not isinstance(socketpath, str) or not socketpath:
            process.kill()
            raise ReportError(f"the report server did not start (exit status {process.returncode})")
        self._process = process
        self._socketpath = socketpath
        self._made = os.stat(socketpath)
        return socketpath

    def _private_directory(self):
        socketdir = os.path.dirname(self._socketpath)
        return socketdir if socketdir != os.path.abspath(self.runtimedir) else None

    def revive(self) -> bool:
        """Starts the server anew, at the same socket, when its process died: the
        new one takes the report up from the journal and records the death in it.
        True when it did; false when the server lives (or was stopped)."""
        process = self._process
        if process is None or not process.wait(0):
            return False
        code = process.returncode
        if code < 0:
            how = f"was killed by {signal.Signals(-code).name}"
        else:  # 0: another waiter of this process collected it
            how = f"ended with exit status {code}" if code else "ended"
        death = (f"The report server (process {process.pid}) {how}; found dead at "
                 f"{datetime.datetime.now():%Y-%m-%d %H:%M:%S}. The report was taken up again "
                 f"from its journal; requests of its last moments may be missing.")
        log.error(death)
        self.deaths.append(death)
        remove_socket(self._socketpath, self._made, None)
        self._process = None
        self._launch(TAKE_UP_TIMEOUT, journal_path=self._journal, socketpath=self._socketpath,
                     private=self._private_directory(), death=death)
        return True

    def stop_server(self) -> None:
        """Ends the server process; a stopped server stays stopped."""
        process, self._process = self._process, None
        if process is None:
            return
        _started.pop(self._socketpath, None)
        process.stdin.close()
        if not process.wait(sig_handlers.within_close(STOP_GRACE)):
            process.send_signal(signal.SIGUSR1)
            if not process.wait(sig_handlers.within_close(STOP_TIMEOUT)):
                process.kill()
        # What a server that was killed could not remove itself.
        remove_socket(self._socketpath, self._made, self._private_directory())
        files.remove_stale_temporaries(self.runtimedir)
        if process.returncode == 0 and self._journal:
            os.unlink(self._journal)  # the report it kept is in the files


# The servers this process started, by socket path.
_started: dict[str, ReportServer] = {}


def revive(socketpath: str) -> bool:
    """Starts the server at `socketpath` anew when this process started it and its
    process died (see `ReportServer.revive`); true when it did."""
    server = _started.get(socketpath)
    return server is not None and server.owner == os.getpid() and server.revive()


def _new_journal(directory):
    """The path of a new, empty journal file in `directory`; None when none can be made."""
    try:
        descriptor, path = tempfile.mkstemp(prefix=".report-", suffix=".journal", dir=directory)
    except OSError as error:
        log.warning("No report journal in %s (%s): a report server that dies loses the report",
                    directory, error)
        return None
    os.close(descriptor)
    return path
