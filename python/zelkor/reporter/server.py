"""The report server as the job process sees it: start, socket path, stop."""

from __future__ import annotations

import contextlib
import datetime
import fcntl
import json
import logging
import os
import select
import signal
import socket
import tempfile
import time
import traceback

from zelkor.ombrel.guard import link as guard_link
from zelkor.reporter import journal, protocol, service
from zelkor.reporter.socketfile import remove_socket
from zelkor.reporter.store import ReportError
from zelkor.utils import files, fork_hooks, sig_handlers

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
# Seconds a server whose connection was lost gets to show its end, before it is
# asked whether it still answers (the kernel closes a killed process's pipes soon).
DEATH_WAIT = 2
# Seconds a server that lives gets to answer that question.
PING_TIMEOUT = 120
# Starts of a server in place of a dead one, before the job keeps the report itself.
START_TRIES = 3
# Seconds the server gets to notice its closed input (forked processes may still
# hold the pipe open) before it is told to stop by SIGUSR1.
STOP_GRACE = 1


class ServerProcess:
    """The server's process, forked from this one: its input, whose closing stops
    it, and its output, which gives the ready line and what the server tells (see
    `told`), and ends when the process does."""

    def __init__(self, directory: str, **options: Any) -> None:
        control_read, control_write = os.pipe()
        output_read, output_write = os.pipe()
        # the server ignores stops, once it runs; no fork hook of the user's runs in it
        with sig_handlers.deferred(), fork_hooks.runners_fork():
            self.pid = os.fork()
            if self.pid == 0:
                _become_server(directory, control_read, output_write, options)
        os.close(control_read)
        os.close(output_write)
        self.stdin = open(control_write, "wb", buffering=0)
        self.output = output_read
        self.returncode: int | None = None
        # What the server told, in order and not yet heard: ("death" or "journal", text).
        self.told: list[tuple[str, str]] = []
        self.journal_failed = False  # it told that its journal could not be written
        self._ready: str | None = None  # the ready line's rest, once it came
        self._unended = b""  # output after the last whole line

    def _take(self, data: bytes) -> None:
        lines = (self._unended + data).split(b"\n")
        self._unended = lines.pop()
        for line in lines:
            word, _, rest = line.decode(errors="replace").partition(" ")
            if word == "ready":
                self._ready = rest
            elif word in ("death", "journal"):
                try:
                    self.told.append((word, json.loads(rest)))
                except ValueError:
                    log.error("The report server told something unreadable: %r", line)

    def read_ready(self, timeout: float) -> str:
        """The rest of the ready line; empty when none came in time."""
        deadline = time.monotonic() + timeout
        while self._ready is None:
            ready, _, _ = select.select([self.output], [], [], max(0, deadline - time.monotonic()))
            data = os.read(self.output, 4096) if ready else b""
            if not data:
                return ""
            self._take(data)
        return self._ready

    def wait(self, timeout: float | None = None) -> bool:
        """Whether the process ended within `timeout` seconds (None: no bound); an
        ended one is collected."""
        if self.returncode is not None:
            return True
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            remaining = None if deadline is None else max(0, deadline - time.monotonic())
            ready, _, _ = select.select([self.output], [], [], remaining)
            if not ready:
                return False
            data = os.read(self.output, 4096)
            if not data:
                break
            self._take(data)
        self._collect(0)
        return True

    def _collect(self, status_if_taken: int) -> None:
        """Closes the output and collects the ended process; `status_if_taken` is its
        status when someone else collected it."""
        os.close(self.output)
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
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:  # ended, and collected by another waiter
                self._collect(0)
                return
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
    or the path too long for a Unix socket, in a private temporary directory (under
    a run's guard, inside the directory the guard removes after the run, so that a
    killed run leaves none); only the run's user may open it. The server removes
    what it made, and only that.
    Its journal lies in the run-information directory until the server ends well;
    when the process dies, the first call of this process's client that finds it
    dead starts it anew from the journal (see `revive`).
    """

    def __init__(self, runtimedir: str | os.PathLike[str]) -> None:
        self.runtimedir = os.fspath(runtimedir)
        self.owner = os.getpid()
        # What was recorded of each death of the server's process: how it ended and what
        # that cost, as the server started in its place told.
        self.deaths: list[str] = []
        self._dead: list[str] = []  # how each server ended whose death is not told yet
        # What the servers told of their journal's failures, each once.
        self.journal_failures: list[str] = []
        self._socketpath: str | None = None
        self._made: os.stat_result | None = None
        self._process = None
        self._journal = None
        self._journal_failure: str | None = None  # why the run has no journal
        # The report, kept in this process once no server could be started again.
        self.local: service.ReportService | None = None

    def start_server(self) -> None:
        if self._process is not None:
            raise ReportError("the report server is already started")
        self._journal, self._journal_failure = _new_journal(self.runtimedir)
        failed = self._launch(START_TIMEOUT, journal_path=self._journal,
                              journal_failure=self._journal_failure,
                              private_parent=guard_link.sockets_directory())
        if failed is not None or self._socketpath is None:
            status = None if failed is None else failed.returncode
            raise ReportError(f"the report server did not start (exit status {status})")
        _started[self._socketpath] = self

    def _launch(self, timeout, **options):
        """Starts the server's process; gives None once it listens, else the process
        that did not start (ended, or killed after `timeout` seconds)."""
        process = ServerProcess(self.runtimedir, **options)
        framed = process.read_ready(timeout)
        self._hear(process)
        try:
            socketpath = json.loads(framed) if framed else None
        except ValueError:
            socketpath = None
        if not isinstance(socketpath, str) or not socketpath:
            process.kill()
            return process
        self._process = process
        self._socketpath = socketpath
        self._made = os.stat(socketpath)
        # in the run directory's ledger: should the run be killed, the next one removes it
        from zelkor.ombrel.sabrin import lock

        lock.note_made("socket", socketpath, lock.file_identity(self._made))
        return None

    def _remove_socket(self, private):
        """Removes the socket the server made, while it is still that one."""
        if self._socketpath is not None and self._made is not None:
            remove_socket(self._socketpath, self._made, private)

    def _hear(self, process):
        """Takes in what `process` told so far (see `_told`)."""
        told, process.told = process.told, []
        for word, text in told:
            process.journal_failed = process.journal_failed or word == "journal"
            self._told(word, text)

    def _told(self, word, text):
        """A server told of a death (the first not told yet, with what it cost) or of a
        failure of its journal."""
        if word == "death":
            log.error(text)
            self.deaths.append(text)
            if self._dead:
                del self._dead[0]
        elif text not in self.journal_failures:
            self.journal_failures.append(text)

    def _private_directory(self):
        socketdir = os.path.dirname(self._socketpath)
        return socketdir if socketdir != os.path.abspath(self.runtimedir) else None

    def recover(self) -> None:
        """After a client of this process lost its connection: returns once a server
        answers at the socket. A process that is gone, or that does not answer, is a
        death: the server is started anew from the journal, and when no start
        succeeds, the report is kept in this process (see `local`)."""
        if self.local is not None:
            return
        process = self._process
        if process is None:
            raise ReportError("the report server is not running: it was stopped")
        if not process.wait(sig_handlers.within_close(DEATH_WAIT)):
            if _answers(self._socketpath):
                return
            process.kill()
        self._death(process, "found dead")
        self._start_anew()

    def revive(self) -> bool:
        """Starts the server anew when its process has ended; true when it did."""
        process = self._process
        if self.local is not None or process is None or not process.wait(0):
            return False
        self._death(process, "found dead")
        self._start_anew()
        return True

    def _death(self, process, when):
        """Notes how `process` ended; the server started in its place tells the death
        with what it cost."""
        self._hear(process)
        code = process.returncode
        if code is not None and code < 0:
            how = f"was killed by {signal.Signals(-code).name}"
        else:  # 0: another waiter of this process collected it
            how = f"ended with exit status {code}" if code else "ended"
        death = (f"The report server (process {process.pid}) {how}; {when} at "
                 f"{datetime.datetime.now():%Y-%m-%d %H:%M:%S}.")
        if process.journal_failed and self._journal:
            death += (" Its journal could not always be written (see the report journal's "
                      "failure): the changes it held unwritten when it died are lost.")
        self._dead.append(death)

    def _start_anew(self):
        """Starts the server again at the same socket, each try within the close's
        bound; a try whose process dies is one more death. Without a server, the
        report goes on in this process."""
        try:
            self._remove_socket(None)
        except OSError as error:  # the start below says what it means
            log.error("The dead report server's socket cannot be removed: %s", error)
        self._process = None
        for _ in range(START_TRIES):
            timeout = sig_handlers.within_close(TAKE_UP_TIMEOUT)
            if timeout <= 0:
                break
            process = self._launch(timeout, journal_path=self._journal,
                                   journal_failure=self._journal_failure,
                                   socketpath=self._socketpath, private=self._private_directory(),
                                   deaths=self.deaths, dead=self._dead,
                                   journal_failures=self.journal_failures)
            if process is None:
                return
            if process.returncode is not None and process.returncode < 0:
                self._death(process, "while it took up the report")
            else:  # no death: it could not serve (an unwritable run directory, say)
                log.error("The report server did not start again (exit status %s)",
                          process.returncode)
        log.error("No report server could be started again: the job keeps the report itself")
        self.local = service.ReportService(self.runtimedir, tell=self._told)
        self.local.take_up_after(self._journal, list(self.deaths), list(self._dead),
                                 list(self.journal_failures))
        if not self._journal:
            self.local.journal_failed(service.no_journal(self._journal_failure))

    def stop_server(self) -> None:
        """Ends the server process; a stopped server stays stopped."""
        process, self._process = self._process, None
        local, self.local = self.local, None
        if process is None and local is None:
            return
        # a server that died before it was told to stop may have left the report unwritten
        died = process is not None and process.wait(0) and process.returncode != 0
        if process is not None:
            process.stdin.close()
            if not process.wait(sig_handlers.within_close(STOP_GRACE)):
                process.send_signal(signal.SIGUSR1)
                if not process.wait(sig_handlers.within_close(STOP_TIMEOUT)):
                    process.kill()
            self._hear(process)
        if local is not None:
            local.close()
        # What a server that was killed could not remove itself.
        self._remove_socket(self._private_directory())
        files.remove_stale_temporaries(self.runtimedir)
        if not died and self._journal:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self._journal)  # the report it kept is in the files


# The servers this process started, by socket path; a stopped one stays stopped.
_started: dict[str, ReportServer] = {}


def _own(socketpath: str) -> ReportServer | None:
    server = _started.get(socketpath)
    return server if server is not None and server.owner == os.getpid() else None


def recover(socketpath: str) -> bool:
    """In the process that started the server at `socketpath`: returns once a server
    answers there, or the report is kept in this process (see `ReportServer.recover`);
    false in any other process."""
    server = _own(socketpath)
    if server is None:
        return False
    server.recover()
    return True


def local_service(socketpath: str) -> service.ReportService | None:
    """The report kept in this process in place of the server at `socketpath`, if any."""
    server = _own(socketpath)
    return None if server is None else server.local


def death_watch() -> list[int]:
    """Descriptors that read as ready once a server this process started ends: a
    wait of this process selects on them, and calls `revive_dead` then."""
    watched: list[int] = []
    for server in _started.values():
        process = server._process
        if server.owner == os.getpid() and process is not None:
            watched.append(process.output)
    return watched


def revive_dead() -> None:
    """Starts anew each server of this process whose process has ended: the clients
    of other processes, which wait for it, go on."""
    for server in list(_started.values()):
        if server.owner == os.getpid():
            try:
                server.revive()
            except Exception:  # the next call of this process's client tries again
                log.exception("The report server could not be started anew")


def _answers(socketpath: str) -> bool:
    """Whether a server answers at `socketpath`, whatever it answers."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(sig_handlers.within_close(PING_TIMEOUT) or None)
            sock.connect(socketpath)
            sock.sendall(protocol.encode({"op": "ping", "args": {}}))
            reply = protocol.recv(sock)
    except (OSError, protocol.ProtocolError):
        return False
    return reply is not None  # a refusal (it is out of descriptors, say) is an answer too


def _new_journal(directory):
    """The path of a new, empty journal file in `directory`, or None and why none
    can be made."""
    try:
        descriptor, path = tempfile.mkstemp(prefix=journal.NAME_PREFIX, suffix=journal.NAME_SUFFIX,
                                            dir=directory)
    except OSError as error:
        return None, f"No report journal can be made in {directory} ({error})"
    os.close(descriptor)
    return path, None
