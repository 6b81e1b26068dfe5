"""The report client: opens and closes report contexts on the report server.

The client keeps the stack of contexts it has open, so a section opens inside
the current plugin, task or section context of its own process. After
``enable_forked()``, a process forked from the client's process gets a
connection of its own on first use and starts from the stack it inherited.

A task's process sets `task_key`, the job's own number for its task: the task and
plugin contexts it opens carry it, so the report tells that task apart from others
of the same id.
"""

from __future__ import annotations

import collections
import itertools
import math
import os
import socket
import struct
import threading
import time

from zelkor.reporter import protocol, server
from zelkor.reporter.service import CLOSED_KEY
from zelkor.reporter.store import MAX_DEPTH, ReportError, nesting_refusal
from zelkor.utils import sig_handlers

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any

    from zelkor.results import TestResult

# Seconds a call waits to reach the server and for its reply; writing the report
# files of a large run takes longer than any other call.
CONNECT_TIMEOUT = 10
REPLY_TIMEOUT = 120
FILES_TIMEOUT = 1800
# Replies a client leaves unread at most; far less than fills a socket's buffer.
MAX_PENDING = 256
# A process that did not start the server waits for the server started in place of a
# dead one for as long as the process that started it (the job, which alone starts it
# anew) lives, trying again every RECONNECT_PAUSE: the job may be busy in its own code
# for long before it looks, and giving up would lose what this process reported.
RECONNECT_PAUSE = 0.1
# Times a call looks for a server again when the one it reached is lost as well.
MAX_RECOVERIES = 3
_PEERCRED = struct.Struct("3i")
# A send that fails so: the server closed the connection, maybe with a reply that says why.
_CLOSED_BY_THE_SERVER = (BrokenPipeError, ConnectionResetError)


def _bounded(op, timeout, unanswered):
    """The time-out of a call: in a stopped run no more than the bound of one wait of its
    close. A server that let such a wait pass unanswered is given up at once."""
    timeout = sig_handlers.within_close(timeout)
    if unanswered and sig_handlers.waits_bounded():
        raise ReportError(f"{op} was given up: the report server of the stopped run "
                          f"did not answer")
    return timeout


# The requests that leave the report as it is: they need no number (see _frame).
_READING = frozenset({"ping", "get", "details_open", "details_read", "generate_report", "generate_xml"})


class _NotSent(ReportError):
    """A request that could not be sent at all."""


class _ServerLost(ReportError):
    """The connection to the server broke off: its process may have died."""


class ReportClient:
    def __init__(self, socketpath: str) -> None:
        self.socketpath = socketpath
        self.report_path: str | None = None
        self._sock = None
        self._connected = False
        self._pid = None
        self._forked = False
        self._stack: list[tuple[Any, str, Any]] = []  # [(reference, kind, id)], innermost last
        self._last_task = None
        # Requests sent whose replies are not read yet, as sent: the ones a server
        # lost are sent again to the server in its place.
        self._unanswered: collections.deque[bytes] = collections.deque()
        self._timed_out = False  # a call timed out waiting for the server
        self._recoveries = 0  # times the server was found again after a loss
        self._own_pid = None
        self._sender = None  # this process's name for itself, see _frame
        self._changes = None
        self._ref_numbers = None
        self.task_key = None
        self._lock = threading.Lock()
        self._lock_pid = os.getpid()
        self._starter = os.getpid()  # the process that made the client started the server

    # -- connection -----------------------------------------------------------

    def connect(self) -> None:
        if self._sock is not None and self._pid == os.getpid():
            return
        self._open()
        self._connected = True

    def _open(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(CONNECT_TIMEOUT)
        try:
            sock.connect(self.socketpath)
            peer = _peer_uid(sock)
        except OSError as error:
            sock.close()
            raise _ServerLost(f"cannot reach the report server at {self.socketpath}: {error}") from None
        if peer != os.getuid():
            sock.close()
            raise ReportError(f"the report socket {self.socketpath} is served by another user "
                              f"(uid {peer}): nothing is sent to it")
        self._sock = sock
        self._pid = os.getpid()

    def close(self) -> None:
        self._connected = False
        self._unanswered.clear()
        self._drop()

    def _drop(self):
        sock, self._sock = self._sock, None
        if sock is not None:
            sock.close()

    def enable_forked(self) -> None:
        self._forked = True

    def disable_forked(self) -> None:
        self._forked = False

    def _own(self):
        """Makes the client this process's own: a forked process starts with no
        request of its parent's and names itself anew."""
        if self._own_pid != os.getpid():
            self._own_pid = os.getpid()
            self._sender = f"{os.getpid()}.{os.urandom(6).hex()}"
            self._changes = itertools.count(1)
            self._ref_numbers = itertools.count(1)
            self._unanswered.clear()

    def _connection(self):
        if not self._connected:
            raise ReportError("the report client is not connected")
        if self._pid != os.getpid():
            if not self._forked:
                raise ReportError("the report client was made in another process; "
                                  "enable_forked() lets forked processes use it")
            # The inherited socket is the parent's conversation: leave it alone.
            if self._sock is not None:
                self._sock.close()
                self._sock = None
        if self._sock is None:
            self._open()
        return self._sock

    def _frame(self, op, args):
        """The request's frame. A change carries this process's name and its number
        among the process's changes: sent again, the server makes it only once."""
        message = {"op": op, "args": args}
        if op not in _READING:
            message.update({"from": self._sender, "seq": next(self._changes)})
        try:
            return protocol.encode(message)
        except protocol.ProtocolError as error:
            raise _NotSent(f"{op} was not sent: {error}") from None

    def _send(self, op, args, timeout):
        """Sends a request; one that a lost connection kept from the server waits
        among the unanswered ones for the next server (see _replies)."""
        self._own()
        connected = self._sock is not None and self._pid == os.getpid()
        try:
            sock = self._connection()
        except _ServerLost:
            sock = None
        frame = self._frame(op, args)
        self._unanswered.append(frame)
        if sock is None or server.local_service(self.socketpath) is not None:
            return
        try:
            if sock.gettimeout() != timeout:
                sock.settimeout(timeout)
            # a new connection carries the requests a lost one left unanswered first
            for waiting in (frame,) if connected else self._unanswered:
                sock.sendall(waiting)
        except _CLOSED_BY_THE_SERVER:
            pass  # what it said before it closed waits to be read (see _receive)
        except OSError:
            self._drop()
        except BaseException:
            self._broken()
            raise

    def _receive(self, op):
        """The replies to every request sent so far; the value of the last one.
        The first refusal among them is raised once all are read."""
        value, refusal = None, None
        local = server.local_service(self.socketpath)
        try:
            while self._unanswered:
                if local is not None:
                    reply = protocol.decode(local.handle(self._unanswered[0][protocol.HEADER.size:])
                                            [protocol.HEADER.size:])
                else:
                    if self._sock is None:
                        raise ConnectionResetError("not connected")
                    reply = protocol.recv(self._sock)
                    if reply is None:
                        raise ConnectionResetError("connection closed")
                if reply.get(CLOSED_KEY):  # the server could not keep the connection
                    self._broken()
                    raise ReportError(f"{op} was not made: {reply.get('error')}")
                self._unanswered.popleft()
                if not reply.get("ok") and refusal is None:
                    refusal = reply.get("error")
                value = reply.get("value")
        except TimeoutError:
            timeout = self._sock.gettimeout()
            self._timed_out = True
            self._broken()
            raise ReportError(f"the report server did not answer {op} within {timeout:g} seconds") from None
        except (OSError, protocol.ProtocolError) as error:
            self._drop()
            raise _ServerLost(f"the report server is not running ({error})") from None
        except BaseException:
            self._broken()
            raise
        finally:
            if local is not None:
                local.flush_journal()
        if refusal is not None:
            raise ReportError(refusal)
        return value

    def _broken(self):
        """Whatever broke off a call but a lost server (a time-out, an interrupt)
        left the conversation out of step: the next call starts a new one, and the
        requests not answered are not asked again."""
        self._unanswered.clear()
        self._drop()

    def _replies(self, op):
        """`_receive`, through the loss of the server: every request not answered
        goes again to the server found in its place."""
        for attempt in itertools.count(1):
            try:
                return self._receive(op)
            except _ServerLost:
                if attempt > MAX_RECOVERIES:
                    self._unanswered.clear()
                    raise
                self._recover(op)

    def _recover(self, op):
        """Reaches a server that answers: the process that started the server has it
        started anew when it died (see `server.recover`); any other waits for that."""
        self._drop()
        if server.recover(self.socketpath):
            if server.local_service(self.socketpath) is None:
                self._open()
        else:
            deadline = time.monotonic() + sig_handlers.within_close(math.inf)
            while True:
                try:
                    self._open()
                    break
                except _ServerLost:
                    if time.monotonic() >= deadline or not _lives(self._starter):
                        raise
                    time.sleep(RECONNECT_PAUSE)
        self._recoveries += 1
        if self._sock is not None:
            try:
                for frame in self._unanswered:
                    self._sock.sendall(frame)
            except _CLOSED_BY_THE_SERVER:
                pass  # what it said before it closed waits to be read
            except OSError:
                self._drop()

    def _turn(self):
        """The lock that gives the threads of this process one call at a time on the
        connection; a forked process starts with a lock of its own (the one it
        inherited may be held by a thread it does not have)."""
        if self._lock_pid != os.getpid():
            self._lock = threading.Lock()
            self._lock_pid = os.getpid()
        return self._lock

    def _call(self, op, timeout=None, **args):
        """The value of request `op`. A request that a lost server may not have
        taken is sent again to the server in its place (see _replies)."""
        timeout = REPLY_TIMEOUT if timeout is None else timeout
        with self._turn():
            timeout = _bounded(op, timeout, self._timed_out)
            self._send(op, args, timeout)
            return self._replies(op)

    def _post(self, op, **args):
        """Sends a request without waiting for its reply: the next call that waits
        reads it, and raises if it was refused."""
        with self._turn():
            self._send(op, args, REPLY_TIMEOUT)
            if len(self._unanswered) >= MAX_PENDING:
                self._replies(op)

    # -- contexts -------------------------------------------------------------

    def _start(self, kind, fields):
        if len(self._stack) >= MAX_DEPTH:
            raise ReportError(nesting_refusal(kind, fields.get("id")))
        parent, parent_kind, _ = self._stack[-1] if self._stack else (None, None, None)
        if kind == "section" and parent_kind in (None, "testsuite") and self._last_task is not None:
            # Opened outside any plugin context in a task's process (a post_task
            # stage): the section belongs to that task; elsewhere to the job.
            parent = self._last_task
        if kind == "section" and self._in_task():
            # A task's sections come fast and many: they are sent without waiting,
            # under a reference of the client's own. Closing the task waits for all.
            ref = self._new_ref()
            self._post("start", kind=kind, parent=parent, fields=fields, ref=ref)
        elif kind in ("task", "plugin") and self.task_key is not None:
            ref = self._call("start", kind=kind, parent=parent, fields=fields, key=self.task_key)
        else:
            ref = self._call("start", kind=kind, parent=parent, fields=fields)
        self._stack.append((ref, kind, fields.get("id")))
        if kind == "task":
            self._last_task = ref
        return ref

    def _in_task(self):
        return any(kind == "task" for _, kind, _ in self._stack)

    def _new_ref(self):
        self._own()
        return f"{self._sender}.{next(self._ref_numbers)}"

    def _find(self, kind, context_id=None):
        """Where the innermost open context of `kind` (and `context_id`) is on the
        stack; stopping it takes whatever was opened inside it off too."""
        for index in range(len(self._stack) - 1, -1, -1):
            _, found_kind, found_id = self._stack[index]
            if found_kind == kind and (context_id is None or found_id == context_id):
                return index
        wanted = f"{kind} {context_id!r}" if context_id is not None else kind
        raise ReportError(f"no open {wanted} context to stop")

    def _stop(self, kind, fields, context_id=None):
        index = self._find(kind, context_id)
        try:
            if kind == "section" and self._in_task():
                self._post("stop", ref=self._stack[index][0], fields=fields)
            else:
                self._call("stop", ref=self._stack[index][0], fields=fields)
        except _NotSent:
            raise  # the context stays open: a smaller stop may follow
        except BaseException:
            del self._stack[index:]
            raise
        del self._stack[index:]

    def start_testsuite(self, **fields: Any) -> None:
        self._start("testsuite", fields)

    def stop_testsuite(self, **fields: Any) -> None:
        self._stop("testsuite", fields)

    def add_testsuite_extra(self, **fields: Any) -> None:
        self._call("add_testsuite_extra", fields=fields)

    def stop_open_contexts(self) -> None:
        self._call("stop_open_contexts")
        self._stack.clear()

    def start_plugin(self, *, id: str, name: str, type: str, **fields: Any) -> None:
        self._start("plugin", dict(id=id, name=name, type=type, **fields))

    def stop_plugin(self, **fields: Any) -> None:
        self._stop("plugin", fields)

    def start_task(self, *, id: str, **fields: Any) -> None:
        self._start("task", dict(id=id, **fields))

    def stop_task(self, **fields: Any) -> None:
        self._stop("task", fields)

    def start_section(self, *, id: str, type: str, **fields: Any) -> None:
        self._start("section", dict(id=id, type=type, **fields))

    def stop_section(self, *, id: str | None = None, **fields: Any) -> None:
        self._stop("section", fields, id)

    def get_section(self) -> dict[str, Any]:
        """The current section as a mapping; empty when none is open."""
        for ref, kind, _ in reversed(self._stack):
            if kind == "section":
                return self._call("get", ref=ref)
        return {}

    def add_extra(self, **fields: Any) -> None:
        if not self._stack:
            raise ReportError("no open report context to add extra fields to")
        self._call("add_extra", ref=self._stack[-1][0], fields=fields)

    def add_detail(self, *, detail: str) -> None:
        """Adds a text to the current task (or the one this process ran last),
        else to the current context, else to the testsuite."""
        tasks = [ref for ref, kind, _ in self._stack if kind == "task"]
        ref = tasks[-1] if tasks else self._last_task
        if ref is None and self._stack:
            ref = self._stack[-1][0]
        self._call("add_detail", ref=ref, detail=detail)

    def finalize_task(self, *, id: str, result: TestResult, detail: str | None = None,
                      testscript: str | None = None, key: Any = None,
                      lost: TestResult | None = None) -> None:
        """Closes the task `id` (of `key`, when given), whatever process opened it,
        with the worse of its result and `result`; a task the report never saw is
        created with them, named after its `testscript`. `lost`: the result of a task
        whose end never reached the report, its reason a detail of the task."""
        if lost is None:
            self._call("finalize_task", id=id, result=result, detail=detail,
                       testscript=testscript, key=key)
        else:
            self._call("finalize_task", id=id, result=result, detail=detail,
                       testscript=testscript, key=key, lost=lost)

    def add_testsuite_detail(self, *, detail: str, result: TestResult | None = None) -> None:
        """A job-level error text for the testsuite, and the result it gives it."""
        self._call("add_testsuite_detail", detail=detail, result=result)

    # -- the whole report -----------------------------------------------------

    def details(self, mapping: Callable[[dict[str, Any]], Any] = dict) -> Any:
        """The report as a mapping; from the results file once the client is closed.
        It comes in pieces, none of which holds the whole report. Each mapping in
        it is made `mapping` of itself as it is read."""
        path = self.report_path
        if self.reads_files and path:
            from zelkor.reporter.output import read_results

            return read_results(path, mapping)
        return self._read_details(mapping)

    def details_part(self, *, path: list[list[Any]], group: str | None = None, start: int = 0,
                     stop: int | None = None, depth: int = 0,
                     mapping: Callable[[dict[str, Any]], Any] = dict) -> Any:
        """A part of the report from the server (see the service's ``details_open``):
        the outline of the context at `path`, or with a `group` the outlines of the
        contexts ``start:stop`` of that list of it (the first of them at least), with
        their lists given whole `depth` levels down as far as they fit."""
        return self._read_details(mapping, path=path, group=group, start=start, stop=stop,
                                  depth=depth)

    def _read_details(self, mapping, **where):
        """The details read in pieces; read again from the start when the server
        was lost meanwhile (its cursor went with it)."""
        while True:
            recoveries = self._recoveries
            try:
                text = self._details_text(where)
            except ReportError:
                if self._recoveries == recoveries:
                    raise
                continue
            if self._recoveries == recoveries:
                return protocol.loads(text, mapping)

    def _details_text(self, where):
        cursor = self._call("details_open", **where)
        pieces = []
        while True:
            piece = self._call("details_read", cursor=cursor)
            pieces.append(piece["text"])
            if piece["done"]:
                return "".join(pieces)

    @property
    def reads_files(self) -> bool:
        """Whether the report is read from its files: the client is closed."""
        return not self._connected and bool(self.report_path)

    def generate_report(self, xml: bool = True) -> str:
        """Has results.json written; `xml`: whether the XML files will be asked for."""
        self.report_path = self._call("generate_report", xml=xml, timeout=FILES_TIMEOUT)
        return self.report_path

    def generate_xml(self) -> list[str]:
        return self._call("generate_xml", timeout=FILES_TIMEOUT)


def _lives(pid):
    """Whether the process `pid` runs (an ended one that is not collected yet does not)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            state = stat.read().rpartition(b")")[2].split()[0]
    except (OSError, IndexError):
        return False
    return state not in (b"Z", b"X")


def _peer_uid(sock):
    """The user id of the process at the other end of a connected Unix socket."""
    _, uid, _ = _PEERCRED.unpack(sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, _PEERCRED.size))
    return uid
