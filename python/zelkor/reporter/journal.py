"""The report server's journal: every request that may change the report, with
the time it came, appended to a file of the run directory before it is answered.

A server that dies (the OOM killer, a stray kill) leaves its journal behind; the
server started in its place takes the report up again from it. A record is a mark,
the time (a double), the number the report's next context was to get (so a record
that follows lost ones refers to the contexts it referred to), the request's
length, a checksum of these, and the request's bytes, as they came. The mark holds a byte no request holds (requests
are JSON in UTF-8): a reader that finds bytes that are no whole record (the file
was cut, or written over, by something else) finds the next record by its mark
and goes on from there.
"""

from __future__ import annotations

import contextlib
import errno
import logging
import os
import stat
import struct
import zlib

from zelkor.reporter import protocol

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator

log = logging.getLogger(__name__)

RECORD_MARK = b"\xffRJ\n"
RECORD_HEAD = struct.Struct("!4sdQII")  # the mark, time, next context's number, length, checksum
_CHECKED_HEAD = struct.Struct("!dQI")  # the part of the head that the checksum covers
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

    def record(self, when: float, next_ref: int, payload: bytes) -> None:
        if not self.given_up:
            self._buffer += RECORD_HEAD.pack(RECORD_MARK, when, next_ref, len(payload),
                                             _checksum(when, next_ref, payload))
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


def _checksum(when: float, next_ref: int, payload: bytes) -> int:
    return zlib.crc32(payload, zlib.crc32(_CHECKED_HEAD.pack(when, next_ref, len(payload))))


class Reading:
    """The records of the journal at `path`, in order, as (time, next context's
    number, request).
    Only a regular file of this user's, at that name itself, is read: a link, a FIFO
    or a file of another user's there is refused (OSError).

    Bytes that are no whole record are passed over up to the next record: `lost`
    holds where each such stretch begins and how long it is. A record cut short at
    the very end is no loss: its writer died while it wrote it, before it answered."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.lost: list[tuple[int, int]] = []

    def __iter__(self) -> Iterator[tuple[float, int, bytes]]:
        fd = os.open(self.path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        _own_regular_file(fd, self.path)
        with open(fd, "rb") as stream:
            data = bytearray()
            start = 0  # where `data` begins in the file
            offset = 0
            ended = False

            def read_more(keep_from):
                nonlocal start, offset, ended
                chunk = stream.read(READ_SIZE)
                ended = not chunk
                del data[:keep_from]
                start += keep_from
                offset -= keep_from
                data.extend(chunk)

            while True:
                found = _whole_record(data, offset)
                if found is not None:
                    record, offset = found
                    yield record
                    continue
                if not ended and _may_become_whole(data, offset):
                    read_more(offset)
                    continue
                if offset == len(data):
                    return
                # no whole record begins here: the next one begins at its mark
                cut_short_at_end = ended and _may_become_whole(data, offset)
                lost_from = start + offset
                following = data.find(RECORD_MARK, offset + 1)
                while following == -1 and not ended:
                    read_more(max(offset, len(data) - len(RECORD_MARK) + 1))
                    following = data.find(RECORD_MARK, max(offset + 1, 0))
                if following == -1:
                    if not cut_short_at_end:  # else its writer died while it wrote it
                        self.lost.append((lost_from, start + len(data) - lost_from))
                    return
                self.lost.append((lost_from, start + following - lost_from))
                offset = following


def _may_become_whole(data: bytearray, offset: int) -> bool:
    """Whether more of the file could make a whole record of what begins at `offset`."""
    if len(data) - offset < RECORD_HEAD.size:
        return data[offset:offset + len(RECORD_MARK)] == RECORD_MARK[:len(data) - offset]
    mark, _, _, size, _ = RECORD_HEAD.unpack_from(data, offset)
    return mark == RECORD_MARK and size <= protocol.MAX_MESSAGE_SIZE and \
        offset + RECORD_HEAD.size + size > len(data)


def _whole_record(data: bytearray,
                  offset: int) -> tuple[tuple[float, int, bytes], int] | None:
    """The whole record at `offset` and where it ends; None when no whole record
    begins there."""
    if len(data) - offset < RECORD_HEAD.size:
        return None
    mark, when, next_ref, size, checksum = RECORD_HEAD.unpack_from(data, offset)
    end = offset + RECORD_HEAD.size + size
    if mark != RECORD_MARK or end > len(data):
        return None
    payload = bytes(data[offset + RECORD_HEAD.size:end])
    if _checksum(when, next_ref, payload) != checksum:
        return None
    return (when, next_ref, payload), end
