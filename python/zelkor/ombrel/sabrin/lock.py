"""One run at a time in a run directory.

A run holds an exclusive lock (flock) on the file ``.run.lock`` in its run directory
from before it writes anything there until its end. A second run that names a directory
in use is refused and writes nothing; the kernel drops the lock with the process that
holds it, so a directory left by a killed run is taken again at once.

The lock is the job process's alone. Its descriptor is closed when a program is
executed, and in every process forked from the job (tasks, the report server, what they
fork), so no process of the run outlives the job holding the directory.

The lock file holds the run's name and process id, for the message that refuses a
second run, and what the run made beside its files that it removes at its end (the
job-name link, the `taskresults` folder, the report server's socket): its ledger. A
killed run's ledger stays, so the next run tells what that run left from what the user
made (`left_by_a_run`), and removes it (`remove_what_a_killed_run_left`).
"""

from __future__ import annotations

import contextlib
import fcntl
import json
import os
import stat
import time

from zelkor.utils.files import (
    RunDirectoryError,
    failure_reason,
    process_alive,
    remove_stale_temporaries,
)

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence
    from typing import Any

LOCK_NAME = ".run.lock"
_OPEN = os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC
_LOCK_PERMISSIONS = 0o600
# Seconds a refused run waits for the holder's record: the holder writes it just after it
# takes the lock.
HOLDER_RECORD_SECONDS = 2


class RunDirectoryInUse(RunDirectoryError):
    """The run directory holds another run."""


class RunDirectoryLock:
    """The lock of a run directory, held: `path` is the lock file, `record` what it
    holds, `previous` what the run that held it before recorded."""

    def __init__(self, directory: str, fd: int, record: dict[str, Any],
                 previous: dict[str, Any]) -> None:
        self.directory = directory
        self.path = os.path.join(directory, LOCK_NAME)
        self.fd: int | None = fd
        self.record = record
        self.previous = previous

    def _write(self) -> None:
        assert self.fd is not None
        data = json.dumps(self.record).encode()
        os.pwrite(self.fd, data, 0)
        os.ftruncate(self.fd, len(data))

    def release(self) -> None:
        """Removes the lock file (when it is still this lock's) and drops the lock."""
        if self.fd is None:
            return
        with contextlib.suppress(OSError):
            if _same_file(os.fstat(self.fd), os.lstat(self.path)):
                os.unlink(self.path)
        os.close(self.fd)
        self.fd = None


# The lock this process holds, or None.
_held: RunDirectoryLock | None = None


def hold(directory: str, run_name: str) -> RunDirectoryLock:
    """Takes the lock of the run directory `directory` for the run `run_name`, for this
    process; RunDirectoryInUse when another run holds it, RunDirectoryError when the
    directory cannot be written."""
    global _held
    path = os.path.join(directory, LOCK_NAME)
    while True:
        try:
            fd = os.open(path, _OPEN, _LOCK_PERMISSIONS)
        except OSError as error:
            raise RunDirectoryError(f"run directory {directory} cannot be used: "
                                    f"{failure_reason(error, path)}") from None
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = _holder(fd)
            os.close(fd)
            raise RunDirectoryInUse(f"run directory {directory} is in use by "
                                    f"{_describe(holder)}") from None
        except BaseException:
            os.close(fd)
            raise
        try:
            found = os.lstat(path)
        except FileNotFoundError:
            found = None
        if found is not None and _same_file(os.fstat(fd), found):
            break
        os.close(fd)  # the run that held it removed the file meanwhile: take the new one
    if os.fstat(fd).st_mode & 0o777 != _LOCK_PERMISSIONS:
        os.fchmod(fd, _LOCK_PERMISSIONS)  # whatever the umask, the next run can open it
    _held = RunDirectoryLock(directory, fd, {"run": run_name, "pid": os.getpid()}, _read(fd))
    _held._write()
    return _held


def release() -> None:
    """Releases the lock this process holds, if any."""
    global _held
    if _held is not None:
        _held.release()
        _held = None


def note_made(kind: str, path: str, identity: Sequence[Any]) -> None:
    """Records in the ledger of the run directory this process holds that the run made
    `kind` ("link", "taskresults") at `path`, which `identity` tells from what may
    replace it; nothing when this process holds no run directory."""
    if _held is not None:
        made = {"path": os.path.abspath(path), "identity": list(identity)}
        _held.record.setdefault("made", {})[kind] = made
        _held._write()


def file_identity(found: os.stat_result) -> list[int]:
    """What tells a file (its lstat `found`) from one put in its place later."""
    return [found.st_dev, found.st_ino, stat.S_IFMT(found.st_mode)]


def remove_what_a_killed_run_left() -> list[str]:
    """In a run that took its directory over from a killed run (whose ledger stayed):
    removes what that run left there of its own, and gives the names. The report
    server's socket goes while it is still the one that run made, and the temporaries of
    writers that have all ended go too (`remove_stale_temporaries`); whatever else is
    there stays."""
    if _held is None or not _held.previous:
        return []
    removed = remove_stale_temporaries(_held.directory)
    made = _held.previous.get("made")
    socket = made.get("socket") if isinstance(made, dict) else None
    path = socket.get("path") if isinstance(socket, dict) else None
    if not isinstance(path, str):
        return removed
    with contextlib.suppress(OSError):
        if left_by_a_run(_held.directory, "socket", path, file_identity(os.lstat(path))):
            os.unlink(path)
            removed.append(path)
            if os.path.dirname(path) != os.path.abspath(_held.directory):
                os.rmdir(os.path.dirname(path))  # the private directory made for it
    return removed


def left_by_a_run(directory: str, kind: str, path: str, identity: Sequence[Any]) -> bool:
    """Whether `path` (of that `identity`) is the `kind` that the run which last held the
    run directory `directory` made and left: for the directory this process holds, the
    run before this one."""
    made = _ledger(directory).get("made")
    made = made.get(kind) if isinstance(made, dict) else None
    return (isinstance(made, dict) and made.get("path") == os.path.abspath(path)
            and made.get("identity") == list(identity))


def _ledger(directory: str) -> dict[str, Any]:
    """The record of the run that holds or last held `directory`; empty when none can be
    read there or the lock file is not the user's."""
    if _held is not None and os.path.abspath(directory) == os.path.abspath(_held.directory):
        return _held.previous
    try:
        fd = os.open(os.path.join(directory, LOCK_NAME),
                     os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return {}
    try:
        return _read(fd) if os.fstat(fd).st_uid == os.geteuid() else {}
    finally:
        os.close(fd)


def _read(fd: int) -> dict[str, Any]:
    """The record in the lock file open at `fd`; empty when it holds none (a lock file
    being written, or one of another kind)."""
    try:
        data = os.pread(fd, 1 << 16, 0)
        record = json.loads(data)
    except (OSError, ValueError):
        return {}
    return record if isinstance(record, dict) else {}


def _holder(fd: int) -> dict[str, Any]:
    """The record of the run that holds the lock file open at `fd`. Until the holder has
    written its own, the file holds nothing, or the record of the run before it, whose
    process has ended: that is waited out for a moment, and never named."""
    deadline = time.monotonic() + HOLDER_RECORD_SECONDS
    while True:
        record = _read(fd)
        pid = record.get("pid")
        if isinstance(pid, int) and process_alive(pid):
            return record
        if time.monotonic() >= deadline:
            return {}
        time.sleep(0.01)


def _describe(holder: dict[str, Any]) -> str:
    run, pid = holder.get("run"), holder.get("pid")
    if not isinstance(run, str):
        return "another run"
    return f"the run {run} (process {pid})" if isinstance(pid, int) else f"the run {run}"


def _same_file(one: os.stat_result, other: os.stat_result) -> bool:
    return (one.st_dev, one.st_ino) == (other.st_dev, other.st_ino)


def _drop_in_child() -> None:
    """In a process forked from the holder: closes its copy of the descriptor, which
    leaves the lock with the holder (a flock belongs to the open file, shared until
    the last descriptor of it is closed)."""
    global _held
    if _held is not None and _held.fd is not None:
        with contextlib.suppress(OSError):
            os.close(_held.fd)
    _held = None


os.register_at_fork(after_in_child=_drop_in_child)
