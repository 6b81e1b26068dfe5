"""The report server's own process: serves the report on a Unix socket.

``ReportServer.start_server`` forks it from the job process (see `main`). It binds
its socket (see `bind`), writes "ready" and the socket's path (as a JSON string: a
path may hold a line break) to its standard output once it listens, and ends when its standard input closes, when the process that
started it is gone (even if others still hold that input open), or on SIGUSR1; it
then removes the socket it made and nothing else. Ctrl+C, SIGTERM and SIGHUP are the
job's to handle: a build server that stops the whole process group still gets the
run's report, which the job writes through this server as it stops.

One thread, one selector, non-blocking connections: a connection's requests are
answered in order, and one that does not read its replies only holds up itself
(the replies it leaves unread are bounded). Every change is journaled before it is
answered (see `zelkor.reporter.journal`), so a server started in place of a dead
one takes the report up again.
"""

from __future__ import annotations

import collections
import contextlib
import errno
import gc
import itertools
import json
import logging
import os
import re
import resource
import selectors
import signal
import socket
import struct
import sys
import time

from zelkor.reporter import journal, output, protocol
from zelkor.reporter.socketfile import bind, listen_at, remove_socket
from zelkor.reporter.store import Report, ReportError, masked_fields
from zelkor.results import Errored, TestResult
from zelkor.utils.visible import ERRORS as VISIBLE, visible

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterator, Mapping, Sequence
    from typing import IO, Any

    from zelkor.reporter.store import Context, Ref

log = logging.getLogger(__name__)

RECV_SIZE = 1 << 18
# Seconds between checks that the process which started the server still lives.
PARENT_CHECK_INTERVAL = 0.5
# Bytes of replies a connection may leave unread before its next requests wait.
PENDING_OUTPUT = 2 * protocol.MAX_MESSAGE_SIZE
# Seconds the listener is left alone once the process ran out of descriptors.
ACCEPT_PAUSE = 0.2
# Characters of the report details handed out per request at most, and cursors kept at
# most. A piece is ASCII JSON, whose reply is at most twice as long: a piece never takes
# more than a quarter of a message either (the bound is read at call time).
DETAILS_PIECE = 4 * 1024 * 1024
OPEN_CURSORS = 16
# Lists of contexts kept for readers of the report in parts: a path's ancestors' and its own.
KEPT_GROUPS = 256
# Contexts a part of the report holds at most in the lists it gives whole (see `_outlines`).
INLINED_CONTEXTS = 20_000
_PEERCRED = struct.Struct("3i")
# The operations that leave the report as it is; every other one may change it.
READING_OPERATIONS = frozenset({"ping", "get", "details_open", "details_read", "generate_report",
                                "generate_xml"})
_DONE = protocol.encode({"ok": True, "value": None})  # the reply to most requests
# Bytes the server holds for all its connections at once: requests being taken in and
# replies not read yet. Past it, a request over LARGE_REQUEST is refused as its head
# comes, and so is a request whose reply may be large; the others are answered.
HELD_AT_ONCE = 256 * 1024 * 1024
LARGE_REQUEST = 1024 * 1024
LARGE_REPLY_OPERATIONS = frozenset({"get", "details_read"})
# A connection the server cannot keep (it is out of descriptors) gets this reply, whatever
# it asks, and is closed: its client reports the refusal.
CLOSED_KEY = "closed"
# A request's JSON holds a lone surrogate only as such an escape (in ASCII).
_MAY_HOLD_SURROGATES = re.compile(rb"\\u[dD][89a-fA-F]")
# The name under which the deaths of servers are numbered as changes of the report.
DEATHS_SENDER = "report server deaths"
# ... and the one failure of the journal that a run records.
JOURNAL_SENDER = "report journal"
# What a death of a server cost, as the server started in its place found its journal.
TAKEN_UP = ("The report was taken up again from its journal, and the processes still reporting "
            "sent again what it had not answered: only requests of processes that ended meanwhile "
            "may be missing.")
JOURNAL_CUT = ("The report was taken up again from its journal, but the journal was cut: {size} "
               "bytes of it held no whole change ({where}), and the changes recorded there are "
               "lost. The processes still reporting sent again what it had not answered; requests "
               "of processes that ended meanwhile may be missing too.")
JOURNAL_UNREAD = ("Its journal {path} cannot be read ({error}): the report before the death is "
                  "lost, and the report holds only what came after it.")
NO_JOURNAL = ("The run has no report journal: the report before the death is lost, and the "
              "report holds only what came after it.")
# What `ps -o comm` and `top` show for the server process.
PROCESS_NAME = "zelkor-report"
# What the forked server inherited and keeps untouched (see _leave_the_job_behind).
_set_aside: list[object] = []


class _Cursor:
    """Where a reader of the report details is: the pieces of JSON text still to
    give, and the rest of one given only in part."""

    __slots__ = ("pieces", "rest")

    def __init__(self, pieces: Iterator[str]) -> None:
        self.pieces = pieces
        self.rest = ""


class ReportService:
    """Answers report requests; a bad request is refused and logged, the report stays.

    The report files always describe one state of the report: ``generate_report``
    writes results.json, and ``generate_xml`` the XML files of the same state; when
    the report changed in between, results.json is written anew beside them."""

    def __init__(self, directory: str, tell: Callable[[str, str], None] | None = None) -> None:
        self.directory = directory
        # How the job that started this service hears of a death and of a journal failure:
        # tell("death" or "journal", text).
        self._tell = tell or _tell_nobody
        self.report = Report()
        self.report_path: str | None = None
        self._cursors: collections.OrderedDict[int, _Cursor] = collections.OrderedDict()
        self._cursor_ids = itertools.count(1)
        self._groups: dict[tuple[str, str], list[Context]] = {}  # (path, name) -> see _group
        self._groups_at = None  # self._changes when they were found
        self._changes = 0  # requests that may have changed the report
        self._results_written_at: int | None = None  # self._changes when results.json was written
        # the XML files of that state, see op_generate_report
        self._staged_xml: output.StagedXml | None = None
        self.journal: journal.Journal | None = None
        self._journal_failed = False  # this service said a failure of its journal
        self._journal_failures: list[str] = []  # those the report holds, in order
        self._request_time: float | None = None  # when the change being made was asked for
        # The number of the last change each client sent, and the reply it was given:
        # a client sends again what a server that died may not have taken.
        self._last_changes: dict[str, tuple[int, bytes]] = {}
        self.report.clock = self._now

    def _now(self):
        return time.time() if self._request_time is None else self._request_time

    def take_up(self, path: str) -> list[tuple[int, int]]:
        """Makes the report again from the journal at `path`, each change at the
        time it was first made; gives the stretches of it that held no whole change
        (where each begins, and its length)."""
        reading = journal.Reading(path)
        for when, next_ref, payload in reading:
            self.report.next_ref = next_ref
            self.handle(payload, when)
        return reading.lost

    def keep_journal(self, path: str) -> None:
        """Records every change from now on in the journal at `path`."""
        try:
            self.journal = journal.Journal(path)
        except OSError as error:
            self.journal_failed(f"The report journal {path} cannot be written ({error}): a report "
                                f"server that dies loses the report")

    def take_up_after(self, path: str | None, deaths: Sequence[str], dead: Sequence[str],
                      journal_failures: Sequence[str] = ()) -> None:
        """Takes the report up from the journal at `path` (if any) after the deaths of
        the servers that kept it, journals it from then on, and records each death
        and each failure of the journal as an error of the job, once however often
        this is done: `deaths` and `journal_failures` as they were told before, and
        each of `dead` (how a server ended) told now, with what its death cost as the
        journal shows it."""
        unread = None
        if path:
            try:
                cost = _cost(self.take_up(path))
            except OSError as error:
                unread = error
                cost = JOURNAL_UNREAD.format(path=path, error=error)
        else:
            cost = NO_JOURNAL
        self._journal_failures = list(journal_failures)
        for number, failure in enumerate(self._journal_failures, 1):
            self._record_error(JOURNAL_SENDER, number, failure)
        if unread is not None:
            self.journal_failed(f"The report journal {path} cannot be read ({unread}): the "
                                f"report before the death is lost")
        told = [f"{how} {cost}" for how in dead]
        for death in told:
            self._tell("death", death)
        for number, death in enumerate([*deaths, *told], 1):
            self._record_error(DEATHS_SENDER, number, death)
        if path:
            self.keep_journal(path)
        self.flush_journal()

    def _record_error(self, sender: str, number: int, text: str) -> None:
        """Records `text` as an error of the job: the change `number` of `sender`."""
        request = {"op": "add_testsuite_detail", "from": sender, "seq": number,
                   "args": {"detail": text, "result": Errored.clone(reason=text)}}
        self.handle(protocol.encode(request)[protocol.HEADER.size:])

    def close(self) -> None:
        """Ends the service kept in a job's own process: drops what was never asked for."""
        self.discard_staged()
        if self.journal is not None:
            self.journal.close()

    def flush_journal(self) -> None:
        """Writes the journal. A journal that cannot be written is an error of the run
        at once, recorded in the report (and in the journal once it can be written)."""
        kept = self.journal
        if kept is None or kept.flush() or self._journal_failed:
            return
        self.journal_failed(f"The report journal {kept.path} cannot be written ({kept.failure}): "
                            f"a report server that dies while it cannot loses the changes not "
                            f"written")
        kept.flush()

    def journal_failed(self, text: str) -> None:
        """Records that the journal fails as `text` says, an error of the run: the first
        failure of this service's, unless the report holds that text already."""
        if self._journal_failed or text in self._journal_failures:
            return
        self._journal_failed = True
        log.error(text)
        self._tell("journal", text)
        self._journal_failures.append(text)
        self._record_error(JOURNAL_SENDER, len(self._journal_failures), text)

    def op_start(self, kind: str, fields: Mapping[str, Any], parent: Ref | None = None,
                 ref: Ref | None = None, key: Any = None) -> Ref:
        return self.report.start(kind, parent, fields, ref, key)

    def op_stop(self, ref: Ref, fields: Mapping[str, Any]) -> None:
        self.report.stop(ref, fields)

    def op_add_extra(self, ref: Ref, fields: Mapping[str, Any]) -> None:
        self.report.add_extra(ref, fields)

    def op_add_testsuite_extra(self, fields: Mapping[str, Any]) -> None:
        self.report.add_testsuite_extra(fields)

    def op_add_detail(self, detail: str, ref: Ref | None = None) -> None:
        self.report.add_detail(ref, detail)

    def op_finalize_task(self, id: str, result: TestResult, detail: str | None = None,
                         testscript: str | None = None, key: Any = None,
                         lost: TestResult | None = None) -> None:
        self.report.finalize_task(id, result, detail, testscript, key, lost)

    def op_add_testsuite_detail(self, detail: str, result: TestResult | None = None) -> None:
        self.report.add_testsuite_detail(detail, result)

    def op_stop_open_contexts(self) -> None:
        self.report.stop_open_contexts()

    def op_ping(self) -> None:
        """Nothing: the reply says the server answers."""

    def op_get(self, ref: Ref) -> dict[str, Any]:
        return self.report.current_view(ref)

    def op_details_open(self, path: list[list[Any]] | None = None, group: str | None = None,
                        start: int = 0, stop: int | None = None, depth: int = 0) -> int:
        """A cursor over the report details as JSON text, read with details_read:
        the whole details; or, given a `path` (pairs of a list's name and an index
        into it, from the whole report down), a part of them: the outline of the
        context there (see `Report.outline`; the whole report's for an empty path),
        or with a `group` the outlines of the contexts ``start:stop`` of that list,
        each with its lists given whole `depth` levels down (see `_outlines`)."""
        if path is None:
            pieces = output.json_pieces(self.report.events(), protocol.dumps_view)
        elif group is None:
            context = self._context(path)
            pieces = iter((protocol.dumps_view(self.report.outline(context)),))
        else:
            contexts = self._group(path, group)
            if not (type(start) is int and (stop is None or type(stop) is int) and type(depth) is int):
                raise ReportError(f"a part of the report needs whole numbers, not {start!r}, {stop!r}, "
                                  f"{depth!r}")
            pieces = _outlines(self.report, contexts[start:stop], depth)
        cursor = next(self._cursor_ids)
        self._cursors[cursor] = _Cursor(pieces)
        while len(self._cursors) > OPEN_CURSORS:
            self._cursors.popitem(last=False)
        return cursor

    def _context(self, path):
        """The context at `path` (None for the whole report)."""
        if not isinstance(path, list):
            raise ReportError(f"a path into the report must be a list, not {path!r}")
        if not path:
            return None
        step = path[-1]
        if not (isinstance(step, list) and len(step) == 2 and type(step[1]) is int):
            raise ReportError(f"a step of a path into the report must be a name and an index, "
                              f"not {step!r}")
        contexts = self._group(path[:-1], step[0])
        if not 0 <= step[1] < len(contexts):
            raise ReportError(f"the report has no {step[0]} {step[1]} there")
        return contexts[step[1]]

    def _group(self, path, group):
        """The list `group` of the context at `path`. The lists last asked for are
        kept until the report changes: a reader goes through a long one a part at a
        time."""
        if self._groups_at != self._changes:
            self._groups.clear()
            self._groups_at = self._changes
        key = (repr(path), group)
        contexts = self._groups.get(key)
        if contexts is None:
            found = self.report.groups(self._context(path))
            if group not in found:
                raise ReportError(f"the report has no list {group!r} there")
            contexts = found[group]
            self._groups[key] = contexts
            while len(self._groups) > KEPT_GROUPS:
                del self._groups[next(iter(self._groups))]
        return contexts

    def op_details_read(self, cursor: int) -> dict[str, Any]:
        """The next text of the cursor's details, a piece of the size above; done once
        it is all given."""
        state = self._cursors.get(cursor)
        if state is None:
            raise ReportError(f"no open details cursor {cursor!r}")
        text: list[str] = []
        room = min(DETAILS_PIECE, protocol.MAX_MESSAGE_SIZE // 4)
        piece: str | None
        piece, state.rest = state.rest, ""
        while True:
            if not piece:
                piece = next(state.pieces, None)
                if piece is None:
                    del self._cursors[cursor]
                    return {"text": "".join(text), "done": True}
            if len(piece) >= room:
                text.append(piece[:room])
                state.rest = piece[room:]
                return {"text": "".join(text), "done": False}
            text.append(piece)
            room -= len(piece)
            piece = ""

    def op_generate_report(self, xml: bool = True) -> str:
        """Writes results.json and, where the XML files will be asked for (`xml`), in
        the same walk of the report the XML files, which wait unseen until generate_xml
        asks for them (see `output.StagedXml`). A run without them takes no room for
        them."""
        if not isinstance(xml, bool):
            raise ReportError(f"xml must be true or false, not {xml!r}")
        self.discard_staged()
        self.report_path, self._staged_xml = output.write_results(self.directory, self.report,
                                                                  stage_xml=xml)
        self._results_written_at = self._changes
        return self.report_path

    def op_generate_xml(self) -> list[str]:
        if self._results_written_at != self._changes:
            # results.json holds another state (the report changed since, or this
            # server, started anew, never wrote it): all three files anew
            self.op_generate_report()
        staged, self._staged_xml = self._staged_xml, None
        try:
            if staged is not None:
                return staged.commit()
            return output.write_xml(self.directory, self.report)
        except output.FilesNotWritten as error:
            raise ReportError(str(error)) from None

    def discard_staged(self) -> None:
        """Drops XML files written but never asked for."""
        staged, self._staged_xml = self._staged_xml, None
        if staged is not None:
            staged.discard()

    def handle(self, payload: bytes | protocol.Skipped, when: float | None = None,
               busy: str | None = None) -> bytes:
        """The reply to one framed request (a Skipped: one refused unread). A request
        that may change the report is journaled, unless it comes from the journal
        (`when`: the time it was first made). A change numbered by its client (see
        `_numbered`) is made once: sent again, it gets its reply again. While the
        server is `busy` (the text says why), a request whose reply may be large is
        refused. The report takes each text in its visible form (see
        `zelkor.utils.visible`), so every reader of it, and every file, shows an
        undecodable byte alike."""
        numbered = None
        try:
            if isinstance(payload, protocol.Skipped):
                raise protocol.ProtocolError(payload.reason)
            message = protocol.decode(payload)
            if _MAY_HOLD_SURROGATES.search(payload) is not None:
                message = _visible_texts(message)
            op = message.get("op")
            args = message.get("args", {})
            handler = getattr(self, f"op_{op}", None) if isinstance(op, str) else None
            if handler is None:
                raise ReportError(f"unknown operation {op!r}")
            if not isinstance(args, dict):
                raise ReportError("the arguments of a request must be a JSON object")
            if busy is not None and op in LARGE_REPLY_OPERATIONS:
                raise ReportError(f"{op} was refused: {busy}")
            if op not in READING_OPERATIONS:
                numbered = _numbered(message)
                last = None if numbered is None else self._last_changes.get(numbered[0])
                if numbered is not None and last is not None and numbered[1] <= last[0]:
                    # made before: only the reply to the latest can still be awaited
                    return last[1] if numbered[1] == last[0] else _DONE
                self._changes += 1
                if when is None:
                    when = time.time()
                    if self.journal is not None:
                        self.journal.record(when, self.report.next_ref,
                                            self._journal_form(message, payload))
                self._request_time = when
            reply = self._reply(handler, op, args)
        except (protocol.ProtocolError, ReportError) as error:
            log.error("Rejected report request: %s", error)
            reply = _refusal(str(error))
        if numbered is not None:
            self._last_changes[numbered[0]] = (numbered[1], reply)
        return reply

    def _journal_form(self, message, payload):
        """The request as the journal keeps it: masked as the report masks it (see
        `store.masked_fields`), so the journal holds no secret the report hides."""
        args = message.get("args")
        fields = args.get("fields") if isinstance(args, dict) else None
        if not isinstance(fields, dict):
            return payload
        kind = args.get("kind") if message.get("op") == "start" else None
        if message.get("op") == "stop":
            try:
                kind = self.report.get(args.get("ref")).kind
            except ReportError:
                return payload
        masked = masked_fields(message.get("op"), kind, fields)
        if masked is fields or masked == fields:
            return payload
        return protocol.encode(dict(message, args=dict(args, fields=masked)))[protocol.HEADER.size:]

    def _reply(self, handler, op, args):
        try:
            try:
                value = handler(**args)
            except TypeError as error:
                raise ReportError(f"bad arguments for {op}: {error}") from None
            finally:
                self._request_time = None
            if value is None:
                return _DONE
            if type(value) is str:
                return protocol.encode_text_reply(value)
        except (protocol.ProtocolError, ReportError) as error:
            log.error("Rejected report request: %s", error)
            return _refusal(str(error))
        except Exception as error:
            log.exception("Report request failed")
            return _refusal(f"{type(error).__name__}: {error}")
        try:
            return protocol.encode({"ok": True, "value": value})
        except protocol.ProtocolError as error:
            log.error("Refused a report reply: %s", error)
            return _refusal(f"the reply was refused: {error}")


def no_journal(why: str | None) -> str:
    """The failure of a run that has no journal, `why` (a text) if known."""
    return f"{why or 'No report journal'}: a report server that dies loses the report"


def _cost(lost: list[tuple[int, int]]) -> str:
    """What a death cost, as the journal taken up after it shows: `lost`, the stretches
    of the journal that held no whole change."""
    if not lost:
        return TAKEN_UP
    where = ", ".join(f"bytes {begin} to {begin + size - 1}" for begin, size in lost)
    return JOURNAL_CUT.format(size=sum(size for _, size in lost), where=where)


def _tell_nobody(word: str, text: str) -> None:
    pass


def _tell_job(word: str, text: str) -> None:
    """Tells the job, on the server's standard output, a line: `word` and `text` as JSON."""
    os.write(1, f"{word} {json.dumps(text)}\n".encode())


def _refusal(error: str) -> bytes:
    return protocol.encode({"ok": False, "error": error})


def _visible_texts(value: Any) -> Any:
    """`value`, a request as decoded, with every text in it in its visible form."""
    kind = type(value)
    if kind is str:
        return visible(value)
    if kind is dict:
        return {visible(key) if type(key) is str else key: _visible_texts(item)
                for key, item in value.items()}
    if kind is list:
        return [_visible_texts(item) for item in value]
    if isinstance(value, TestResult):
        return TestResult(value.name, reason=_visible_texts(value.reason),
                          data=_visible_texts(value.data))
    return value


def _numbered(message: Mapping[str, Any]) -> tuple[str, int] | None:
    """The client a change comes from and its number among that client's changes,
    which grow; None for a change sent without them."""
    sender, number = message.get("from"), message.get("seq")
    if sender is None and number is None:
        return None
    if not (isinstance(sender, str) and type(number) is int):
        raise ReportError(f"a change is numbered by a client's text and a whole number, "
                          f"not {sender!r}, {number!r}")
    return sender, number


def _outlines(report: Report, contexts: list[Any], depth: int) -> Iterator[str]:
    """The JSON list of the outlines of `contexts`, piece by piece, each with the lists
    it holds `depth` levels down given whole, as lists of such outlines: a reader that
    walks each context a few levels down then asks once for many of them, where it
    asked for each list. The lists given whole hold INLINED_CONTEXTS contexts at most;
    a list that does not fit stays an outline's length. The answer ends before a
    context that would hold such a length (never before its first), which then comes
    first in the next part asked for."""
    room = [INLINED_CONTEXTS]
    yield "["
    for number, context in enumerate(contexts):
        view, whole = _outline_down(report, context, depth, room)
        if number and not whole:
            break
        text = protocol.dumps_view(view)
        yield text if number == 0 else "," + text
    yield "]"


def _outline_down(report: Report, context: Any, depth: int, room: list[int]) -> tuple[dict[str, Any], bool]:
    """`context`'s outline with its lists `depth` levels down given whole while `room`
    (a one-item list, taken from as contexts are given) lasts, and whether they all
    were."""
    view = report.outline(context)
    whole = True
    if depth <= 0 or not context.children:
        return view, whole
    for name, contexts in report.groups(context).items():
        if len(contexts) > room[0]:
            whole = False
            continue
        room[0] -= len(contexts)
        items = []
        for item in contexts:
            item_view, item_whole = _outline_down(report, item, depth - 1, room)
            items.append(item_view)
            whole = whole and item_whole
        view[name] = items
    return view, whole


def _peer_is_own_user(connection):
    _, uid, _ = _PEERCRED.unpack(connection.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, _PEERCRED.size))
    return uid == os.getuid()


class _Stop(Exception):
    pass


def _raise_stop(signum, frame):
    raise _Stop


class _Connection:
    __slots__ = ("sock", "frames", "outgoing", "events")

    def __init__(self, sock, admit):
        self.sock = sock
        self.frames = protocol.FrameBuffer(admit)
        self.outgoing = bytearray()
        self.events = selectors.EVENT_READ


def serve(service: ReportService, listener: socket.socket, control: IO[Any],
          parent: int | None = None) -> None:
    """Serves until `control` (a readable file object) reaches its end, the
    process `parent` is gone, or SIGUSR1 comes."""
    signal.signal(signal.SIGUSR1, _raise_stop)
    _Serving(service, listener, control).run(parent)


class _Serving:
    """The server's loop: its listener, its connections, and what it holds for them
    (`held`, in bytes: requests admitted and being taken in, replies not sent), which
    stays near HELD_AT_ONCE at most. It keeps a descriptor in reserve, so that a
    connection it cannot keep, out of descriptors, is still taken and refused at once."""

    def __init__(self, service: ReportService, listener: socket.socket, control: IO[Any]) -> None:
        self.service = service
        self.listener = listener
        self.control = control
        self.selector = selectors.DefaultSelector()
        self.connections: set[_Connection] = set()
        self.held = 0
        self.spare: int | None = _spare_descriptor()
        self.accepting_again: float | None = None  # out of descriptors: the listener waits

    def run(self, parent: int | None) -> None:
        selector = self.selector
        selector.register(self.listener, selectors.EVENT_READ, None)
        selector.register(self.control, selectors.EVENT_READ, self.control)
        try:
            while parent is None or os.getppid() == parent:
                timeout = PARENT_CHECK_INTERVAL
                if self.accepting_again is not None:
                    timeout = max(0, min(timeout, self.accepting_again - time.monotonic()))
                for key, events in selector.select(timeout=timeout):
                    if key.data is None:
                        self._accept()
                    elif key.data is self.control:
                        if not os.read(self.control.fileno(), 1024):
                            return
                    else:
                        self._serve(key.data, events)
                if self.accepting_again is not None and time.monotonic() >= self.accepting_again:
                    selector.register(self.listener, selectors.EVENT_READ, None)
                    self.accepting_again = None
        except _Stop:
            pass
        finally:
            for connection in self.connections:
                connection.sock.close()
            selector.close()
            if self.spare is not None:
                os.close(self.spare)

    def _admit(self, size: int) -> str | None:
        """Takes a request of `size` bytes in, or gives why not."""
        if size > LARGE_REQUEST and self.held + size > HELD_AT_ONCE:
            return f"a request of {size} bytes was refused: {self._busy()}"
        self.held += size
        return None

    def _busy(self) -> str:
        return (f"the report server holds {self.held} bytes of requests and replies for its "
                f"{len(self.connections)} connections, and takes in no more large ones past "
                f"{HELD_AT_ONCE} (too many large requests, or replies left unread, at once)")

    def _accept(self) -> None:
        """Takes the next connection. Out of descriptors, the reserved one takes it, to
        refuse it at once; without that, connections wait in the listener's queue."""
        try:
            sock, _ = self.listener.accept()
        except OSError as error:
            if error.errno in (errno.EMFILE, errno.ENFILE) and self.spare is not None:
                self._refuse_one(error)
            elif error.errno in (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM):
                log.error("Report connections wait: %s", error)
                self.selector.unregister(self.listener)
                self.accepting_again = time.monotonic() + ACCEPT_PAUSE
            return
        if not _peer_is_own_user(sock):
            log.error("Refused a report connection from another user")
            sock.close()
            return
        sock.setblocking(False)
        connection = _Connection(sock, self._admit)
        self.connections.add(connection)
        self.selector.register(sock, selectors.EVENT_READ, connection)

    def _refuse_one(self, error: OSError) -> None:
        assert self.spare is not None
        os.close(self.spare)
        try:
            sock, _ = self.listener.accept()
        except OSError:
            pass
        else:
            text = (f"the report server refused a new connection: it is out of descriptors, "
                    f"with {len(self.connections)} connections open ({error.strerror})")
            log.error("Report connection refused: %s", text)
            with sock:
                try:
                    sock.setblocking(False)
                    sock.send(protocol.encode({"ok": False, "error": text, CLOSED_KEY: True}))
                except OSError:
                    pass
        self.spare = _spare_descriptor()

    def _serve(self, connection: _Connection, events: int) -> None:
        try:
            if events & selectors.EVENT_WRITE:
                self._send(connection)
            if events & selectors.EVENT_READ and not connection.outgoing:
                data = connection.sock.recv(RECV_SIZE)
                if not data:
                    raise EOFError
                connection.frames.feed(data)
            if not connection.outgoing:
                self._answer(connection)
                self._send(connection)
        except (BlockingIOError, InterruptedError):
            pass
        except (EOFError, OSError):
            self.selector.unregister(connection.sock)
            self.connections.discard(connection)
            connection.sock.close()
            self.held -= (connection.frames.admitted or 0) + len(connection.outgoing)
            return
        # A connection with replies it has not read is not read from until it has.
        wanted = selectors.EVENT_WRITE if connection.outgoing else selectors.EVENT_READ
        if wanted != connection.events:
            connection.events = wanted
            self.selector.modify(connection.sock, wanted, connection)

    def _answer(self, connection: _Connection) -> None:
        """Answers the requests the connection has sent, until their replies fill
        PENDING_OUTPUT; the rest wait in its buffer until those are read."""
        for payload in connection.frames.frames():
            busy = self._busy() if self.held > HELD_AT_ONCE else None
            reply = self.service.handle(payload, busy=busy)
            if not isinstance(payload, protocol.Skipped):
                self.held -= len(payload)
            connection.outgoing += reply
            self.held += len(reply)
            if len(connection.outgoing) >= PENDING_OUTPUT:
                break
        self.service.flush_journal()  # journaled before any of them is answered

    def _send(self, connection: _Connection) -> None:
        while connection.outgoing:
            sent = connection.sock.send(connection.outgoing)
            del connection.outgoing[:sent]
            self.held -= sent


def _spare_descriptor() -> int | None:
    """A descriptor held in reserve, or None when none can be had."""
    try:
        return os.open(os.devnull, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return None


def main(directory: str, journal_path: str | None = None, socketpath: str | None = None,
         private: str | None = None, deaths: Sequence[str] = (), dead: Sequence[str] = (),
         journal_failures: Sequence[str] = (), journal_failure: str | None = None,
         private_parent: str | None = None) -> int:
    """The forked server process's whole life; gives its exit status.

    Its standard input and output are the pipes of the process that forked it. It
    keeps nothing else of that process: no other descriptor, signal handler or log
    handler, as if it were a program of its own. It journals the report in
    `journal_path`. One started in place of a server that died (`dead` says how
    each server ended since the last start, `deaths` what was told of those before)
    takes the report up from that journal first, records the deaths in it as errors
    of the job (and the failures of the journal told before, `journal_failures`), and
    serves at the dead server's `socketpath` (in `private`, the
    directory made for it, if any); the first one makes such a directory in
    `private_parent` (see `bind`). A run without a journal (`journal_failure` says
    why) has that as an error. Before "ready", and as they come, it tells the job of
    each death and each failure of the journal: a line of the word "death" or
    "journal" and the text as JSON.
    """
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_IGN)  # the job's to handle; see above
    # A client gone before its reply is an error of that send, not the server's end, as a
    # journal past the file size limit is one of that write.
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    parent = os.getppid()
    _leave_the_job_behind()
    _room_for_connections()
    service = ReportService(directory, tell=_tell_job)
    if dead:
        service.take_up_after(journal_path, deaths, dead, journal_failures)
    elif journal_path:
        service.keep_journal(journal_path)
    if not journal_path:
        service.journal_failed(no_journal(journal_failure))
    if socketpath is None:
        listener, socketpath, private = bind(directory, private_parent)
    else:
        listener = listen_at(socketpath)
    made = os.stat(socketpath)
    try:
        os.write(1, f"ready {json.dumps(socketpath)}\n".encode())
        with open(0, "rb", buffering=0, closefd=False) as control:
            serve(service, listener, control, parent)
    finally:
        service.discard_staged()
        listener.close()
        remove_socket(socketpath, made, private)
    return 0


def _room_for_connections() -> None:
    """Each connection takes a descriptor: the server may open as many as it is let."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        with contextlib.suppress(ValueError, OSError):
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def _leave_the_job_behind() -> None:
    # The cyclic collector never frees what was inherited, and what is set aside here
    # stays referenced: freeing an inherited file object would close its descriptor
    # number, which by then may be one of the server's own.
    gc.freeze()
    signal.set_wakeup_fd(-1)
    for signum in signal.valid_signals():
        if callable(signal.getsignal(signum)):
            signal.signal(signum, signal.SIG_DFL)
    logging.disable(logging.NOTSET)
    for logger in [logging.root, *logging.root.manager.loggerDict.values()]:
        if isinstance(logger, logging.Logger):
            _set_aside.append((logger.handlers, logger.filters))
            logger.handlers, logger.filters = [], []
            logger.setLevel(logging.NOTSET)
            logger.propagate, logger.disabled = True, False
    _set_aside.append(sys.stderr)
    sys.stderr = open(2, "w", buffering=1, errors=VISIBLE, closefd=False)
    logging.basicConfig(level=logging.INFO, stream=sys.stderr,
                        format="%(asctime)s: report server: %(levelname)s: %(message)s")
    os.closerange(3, os.sysconf("SC_OPEN_MAX"))
    try:
        with open("/proc/self/comm", "w") as comm:
            comm.write(PROCESS_NAME)
    except OSError:
        pass
