"""The report server's journal: every request that may change the report, with
the time it came, appended to a file of the run directory before it is answered.

A server that dies (the OOM killer, a stray kill) leaves its journal behind; the
server started in its place takes the report up again from it. A record is the time
(a double), the request's length and the request's bytes, as they came.
"""

from __future__ import annotations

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


class Journal:
    """Records appended to the file at `path` (made by whoever named it); they
    reach the file at each `flush`. A journal that cannot be written says so once
    and records nothing more: the report goes on without it."""

    def __init__(self, path: str) -> None:
        self.path = path
        self._fd: int | None = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_NOFOLLOW | os.O_CLOEXEC)
        self._buffer = bytearray()

    def record(self, when: float, payload: bytes) -> None:
        if self._fd is not None:
            self._buffer += RECORD_HEAD.pack(when, len(payload))
            self._buffer += payload

    def flush(self) -> None:
        fd = self._fd
        if fd is None:
            return  # nothing was recorded since
        data = memoryview(self._buffer)
        try:
            while data:
                data = data[os.write(fd, data):]
        except OSError as error:
            log.error("The report journal %s cannot be written (%s): a server that dies now "
                      "loses the report", self.path, error)
            os.close(fd)
            self._fd = None
        finally:
            data.release()
            self._buffer.clear()

    def close(self) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


def records(path: str) -> Iterator[tuple[float, bytes]]:
    """The records of the journal at `path`, in order; a record cut short by the
    death of its writer ends them. Only a regular file of this user's, at that
    name itself, is read: a link, a FIFO or a file of another user's there is
    refused (OSError)."""
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    found = os.fstat(fd)
    if not stat.S_ISREG(found.st_mode) or found.st_uid != os.getuid() or found.st_nlink != 1:
        os.close(fd)
        raise OSError(errno.EPERM, "not a journal of the run's own (a regular file of its user, "
                      "with one name)", path)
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
