"""Log handlers that append to files.

Each record is written in UTF-8 with one ``write`` on a descriptor opened with
O_APPEND (and never through a link at the file's name), so records of several processes writing one file interleave whole and
never tear a line or a character. Text UTF-8 cannot carry (lone surrogates, such
as undecodable bytes) is written in its visible form, in the files and on the
screen alike (see `zelkor.utils.visible`).
"""

from __future__ import annotations

import logging
import os
import sys

from zelkor.utils import visible
from zelkor.utils.files import open_append

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import TextIO

LOG_FORMAT = "%(asctime)s: %(levelname)s: %(name)s: %(message)s"
ENCODING = "utf-8"


class AppendFileHandler(logging.Handler):
    """Appends every record it handles to one file; drops records while it has none."""

    def __init__(self, path: str | os.PathLike[str] | None = None) -> None:
        super().__init__()
        self.setFormatter(logging.Formatter(LOG_FORMAT))
        self._path = None
        self._fd = None
        if path is not None:
            self._switch(path)

    def _switch(self, path):
        fd = open_append(path)
        self.acquire()
        try:
            old, self._fd, self._path = self._fd, fd, os.fspath(path)
        finally:
            self.release()
        if old is not None:
            os.close(old)

    def emit(self, record: logging.LogRecord) -> None:
        if self._fd is None:
            return
        try:
            data = (self.format(record) + "\n").encode(ENCODING, visible.ERRORS)
            view = memoryview(data)
            while view:
                view = view[os.write(self._fd, view):]
        except Exception:
            self.handleError(record)

    def close(self) -> None:
        self.acquire()
        try:
            fd, self._fd = self._fd, None
        finally:
            self.release()
        if fd is not None:
            os.close(fd)
        super().close()


class TaskLogHandler(AppendFileHandler):
    """Appends every record to the file at `path`; opening it never truncates it."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        super().__init__(path)


class ManagedTaskLog(AppendFileHandler):
    """The process's task-log handler: one per process, inherited by forks.

    In fork mode a process forked from this one writes a task log of its own,
    named after the current file and the new process's id.
    """

    def __init__(self) -> None:
        super().__init__()
        self._forked_mode = False
        os.register_at_fork(after_in_child=self._after_fork)

    @property
    def logfile(self) -> str | None:
        return self._path

    def changeFile(self, path: str | os.PathLike[str]) -> None:
        self._switch(path)

    def enableForked(self) -> None:
        self._forked_mode = True

    def disableForked(self) -> None:
        self._forked_mode = False

    def _after_fork(self):
        if self._forked_mode and self._path is not None:
            # The inherited descriptor is this process's own copy; the parent's stays open.
            self._switch(f"{self._path}.{os.getpid()}")


def discard_closed_standard_output() -> None:
    """Once the reader of the standard output is gone (``| head -1``), what is still
    written there goes nowhere, as the reader asked: the descriptor is pointed at the
    null device, so neither the run nor the interpreter's exit fails on it."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, sys.stdout.fileno())
    finally:
        os.close(devnull)


class ScreenHandler(logging.StreamHandler):
    """Writes records to the process's current standard output."""

    def __init__(self) -> None:
        super().__init__(sys.stdout)
        self.setFormatter(logging.Formatter(LOG_FORMAT))

    def format(self, record: logging.LogRecord) -> str:
        return visible.visible(super().format(record))

    def handleError(self, record: logging.LogRecord) -> None:
        if isinstance(sys.exc_info()[1], BrokenPipeError):
            discard_closed_standard_output()
        else:
            super().handleError(record)

    @property
    def stream(self) -> TextIO:
        return sys.stdout

    @stream.setter
    def stream(self, value: TextIO) -> None:
        pass
