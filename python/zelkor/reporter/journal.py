"""The report server's journal: every request that may change the report, with
the time it came, appended to a file of the run directory before it is answered.

A server that dies (the OOM killer, a stray kill) leaves its journal behind; the
server started in its place takes the report up again from it. A record is the time
(a double), the request's length and the request's bytes, as they came.
"""

from __future__ import annotations

import contextlib
import errno
import logging
import os
import stat
import struct

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator

log = logging.getLogger(__name__)

RECORD_HEAD = struct.Struct("!dI")
READ_SIZE = 1 << 20
# Bytes of records a journal that cannot be written keeps for its next flush, at most.
MAX_UNWRITTEN = 64 << 20


# A journal's file name: the prefix, a unique part, the suffix.
NAME_PREFIX = ".report-"
NAME_SUFFIX = ".journal"


def is_journal_name(name: str) -> bool:
    """Whether `name` (a file's name, or a path) names a report journal."""
    base = os.path.basename(name)
    return base.startswith(NAME_PREFIX) and base.endswith(NAME_SUFFIX)


def _own_regular_file(fd: int, path: str) -> None:
    found = os.fstat(fd)
    if not stat.S_ISREG(found.st_mode) or found.st_uid != os.getuid() or found.st_nlink != 1:
        os.close(fd)
        raise OSError(errno.EPERM, "not a journal of the run's own (a regular file of its user, "
                      "with one name)", path)


class Journal:
    """Records appended to the file at `path` (made by whoever named it), only a
    regular file of this user's at that very name; they reach the file at each
    `flush`. A flush that fails leaves the file as it was before it (no record cut
    short) and keeps its records for the next one: `failure` says why meanwhile."""

    def __init__(self, path: str) -> None:
        self.path = path
        self._fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_NOFOLLOW | os.O_NONBLOCK
                           | os.O_CLOEXEC)
        _own_regular_file(self._fd, path)
        os.set_blocking(self._fd, True)
        self._buffer = bytearray()
        self.failure: str | None = None
        # Records were dropped, unwritten: the journal records nothing more.
        self.given_up = False
        self._closed = False

    def record(self, when: float, payload: bytes) -> None:
        if not self.given_up:
            self._buffer += RECORD_HEAD.pack(when, len(payload))
            self._buffer += payload

    def flush(self) -> bool:
        """Writes what was recorded; false when it could not (see `failure`)."""
        if not self._buffer:
            return self.failure is None
        size = os.fstat(self._fd).st_size
        data = memoryview(self._buffer)
        try:
            while data:
                data = data[os.write(self._fd, data):]
        except OSError as error:
            data.release()
            with contextlib.suppress(OSError):
                os.ftruncate(self._fd, size)
            self.failure = str(error)
            if len(self._buffer) > MAX_UNWRITTEN:
                self._buffer.clear()
                self.given_up = True
            return False
        data.release()
        self._buffer.clear()
        self.failure = None
        return True

    def close(self) -> None:
        if not self._closed:
            self._closed = True
            os.close(self._fd)


def records(path: str) -> Iterator[tuple[float, bytes]]:
    """The records of the journal at `path`, in order; a record cut short by the
    death of its writer ends them. Only a regular file of this user's, at that
    name itself, is read: a link, a FIFO or a file of another user's there is
    refused (OSError)."""
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    _own_regular_file(fd, path)
    with open(fd, "rb") as stream:
        data = bytearray()
        offset = 0
        while True:
            chunk = stream.read(READ_SIZE)
            data = data[offset:] + chunk
            offset = 0
            while len(data) - offset >= RECORD_HEAD.size:
                when, size = RECORD_HEAD.unpack_from(data, offset)
                end = offset + RECORD_HEAD.size + size
                if end > len(data):
                    break
                yield when, bytes(data[offset + RECORD_HEAD.size:end])
                offset = end
            if not chunk:
                return
