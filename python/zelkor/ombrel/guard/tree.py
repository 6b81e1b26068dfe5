"""The processes below a process, the task that started one, and how they are ended."""

from __future__ import annotations

import os
import select
import signal
import time

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterable

TASK_ID_VARIABLE = "ZELKOR_TASK_ID"
# The process name of a run's guard.
GUARD_NAME = "zelkor-guard"
# Seconds between two looks at processes that are being ended.
POLL_SECONDS = 0.02


def mark_task(taskid: object) -> None:
    """Marks the programs a task executes as that task's (in the task's process)."""
    os.environ[TASK_ID_VARIABLE] = str(taskid)


def task_of(pid: int) -> str | None:
    """The id of the task whose program `pid` is, or None."""
    prefix = TASK_ID_VARIABLE.encode() + b"="
    try:
        with open(f"/proc/{pid}/environ", "rb") as stream:
            entries = stream.read().split(b"\0")
    except OSError:
        return None
    for entry in entries:
        if entry.startswith(prefix):
            return entry[len(prefix):].decode(errors="replace")
    return None


def describe(pid: int) -> str:
    """"pid N: its command line"."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as stream:
            words = stream.read().rstrip(b"\0").split(b"\0")
        command = " ".join(os.fsdecode(word) for word in words)
    except OSError:
        command = ""
    if not command:
        try:
            with open(f"/proc/{pid}/comm", "rb") as stream:
                command = os.fsdecode(stream.read().strip())
        except OSError:
            command = "?"
    return f"pid {pid}: {command}"


def is_run(pid: int) -> bool:
    """Whether `pid` is the guard or the job of a run (a ``zelkor run job`` that a task
    started, say): the guard by its name, the job by the lock on its run directory,
    which no other process holds. Such a run ends itself whole once stopped."""
    try:
        with open(f"/proc/{pid}/comm", "rb") as stream:
            if stream.read().strip() == GUARD_NAME.encode():
                return True
        descriptors = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    from zelkor.ombrel.sabrin.lock import LOCK_NAME

    for descriptor in descriptors:
        try:
            if os.readlink(f"/proc/{pid}/fd/{descriptor}").endswith(os.sep + LOCK_NAME):
                return True
        except OSError:
            continue
    return False


def children(pid: int) -> list[int]:
    """The children of `pid`, as the lists of its threads in /proc give them."""
    found: list[int] = []
    try:
        threads = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for thread in threads:
        try:
            with open(f"/proc/{pid}/task/{thread}/children", encoding="ascii") as stream:
                found.extend(int(child) for child in stream.read().split())
        except OSError:
            continue
    return found


def descendants(pid: int) -> list[int]:
    """Every process below `pid`, parents before their children."""
    found: list[int] = []
    parents = [pid]
    while parents:
        below = [child for parent in parents for child in children(parent)]
        found.extend(below)
        parents = below
    return found


def has_ended(pid: int) -> bool:
    """Whether `pid` is gone or has ended and waits to be collected (a zombie)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stream:
            return stream.read().rpartition(b")")[2].split()[0] in (b"Z", b"X")
    except (OSError, IndexError):
        return True


class Held:
    """A process held by a process descriptor where the system has them: once it is
    held, its id cannot pass to another process while a signal is on its way."""

    def __init__(self, pid: int) -> None:
        self.pid = pid
        try:
            self._descriptor: int | None = os.pidfd_open(pid)
        except OSError:  # gone already, or no process descriptors on this system
            self._descriptor = None

    def send(self, signum: int) -> None:
        try:
            if self._descriptor is not None:
                signal.pidfd_send_signal(self._descriptor, signum)
            else:
                os.kill(self.pid, signum)
        except ProcessLookupError:
            pass

    def has_ended(self) -> bool:
        if self._descriptor is not None:
            return bool(select.select([self._descriptor], [], [], 0)[0])
        return has_ended(self.pid)

    def release(self) -> None:
        if self._descriptor is not None:
            os.close(self._descriptor)
            self._descriptor = None


def end(pids: Iterable[int], grace: float, collect: Callable[[float], None]) -> None:
    """SIGTERM to all of `pids`, at most `grace` seconds for all of them to end, SIGKILL
    to the rest and as long again for those. `collect(seconds)` waits at most that long
    and collects the caller's children that ended."""
    held = [Held(pid) for pid in pids]
    left = held
    try:
        for signum in (signal.SIGTERM, signal.SIGKILL):
            for process in left:
                process.send(signum)
            deadline = time.monotonic() + grace
            while True:
                collect(0)
                left = [process for process in left if not process.has_ended()]
                if not left or time.monotonic() >= deadline:
                    break
                collect(POLL_SECONDS)
    finally:
        for process in held:
            process.release()
