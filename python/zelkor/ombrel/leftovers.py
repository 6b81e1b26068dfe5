"""Processes a run leaves behind, and how none outlives it.

The job process is a child subreaper: what its tasks start and abandon (a helper's
``sleep 300 &``, a daemon) becomes the job's child instead of init's. When the job
ends, each such process is named in a warning and ended, so that nothing keeps the
job's output streams open after the job.

Every process of the run is marked: programs the run executes inherit the run's id in
their environment (and a task's programs the task's id); processes forked from the job
without a new program hold the run's marker descriptor. If the job process itself
dies without cleaning up (SIGKILL, out of memory), the shared-state manager's guard
finds the run's processes by these marks and ends them.
"""

from __future__ import annotations

import ctypes
import logging
import os
import select
import signal
import threading
import time
import uuid

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable

    import psutil

logger = logging.getLogger(__name__)

RUN_ID_VARIABLE = "ZELKOR_RUN_ID"
TASK_ID_VARIABLE = "ZELKOR_TASK_ID"
# Seconds a leftover process gets between SIGTERM and SIGKILL.
LEFTOVER_GRACE_SECONDS = 1
_PR_SET_CHILD_SUBREAPER = 36

# The run's marker descriptor: kept open in the job process for the whole run, so
# that every process forked from it holds it too; closed when a program is executed.
_marker_fd = None
# The job process, the one that marked the run.
_marker_owner = None


def become_subreaper() -> bool:
    """Makes this process collect the orphans of its descendants (Linux only);
    gives whether it does."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    except (OSError, AttributeError):
        return False


def mark_run() -> str:
    """Marks this process and whatever it starts from now on as processes of one
    run; gives the run's id."""
    global _marker_fd, _marker_owner
    run_id = uuid.uuid4().hex
    os.environ[RUN_ID_VARIABLE] = run_id
    if _marker_fd is None:
        read_end, _marker_fd = os.pipe()
        os.close(read_end)
    _marker_owner = os.getpid()
    return run_id


def marker() -> tuple[str, str] | tuple[None, None]:
    """What identifies the run's processes: its id and the marker's link text; both
    None in any process but the job's (a task, a process that runs no job)."""
    if _marker_owner != os.getpid():
        return None, None
    return os.environ[RUN_ID_VARIABLE], os.readlink(f"/proc/self/fd/{_marker_fd}")


def mark_task(taskid: object) -> None:
    """Marks the programs a task executes as that task's (in the task's process)."""
    os.environ[TASK_ID_VARIABLE] = str(taskid)


def _environment(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as stream:
            return stream.read().split(b"\0")
    except OSError:
        return []


def _holds(pid, link):
    try:
        descriptors = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for descriptor in descriptors:
        try:
            if os.readlink(f"/proc/{pid}/fd/{descriptor}") == link:
                return True
        except OSError:
            continue
    return False


def task_of(pid: int) -> str | None:
    """The id of the task whose program `pid` is, or None."""
    prefix = TASK_ID_VARIABLE.encode() + b"="
    for entry in _environment(pid):
        if entry.startswith(prefix):
            return entry[len(prefix):].decode(errors="replace")
    return None


def run_processes(run_id: str | None, link: str | None) -> list[psutil.Process]:
    """The processes of the run, this one left out."""
    import psutil  # here and below: loaded when processes are to be ended, seldom

    entry = f"{RUN_ID_VARIABLE}={run_id}".encode() if run_id else None
    found = []
    for pid in psutil.pids():
        if pid == os.getpid():
            continue
        if (entry and entry in _environment(pid)) or (link and _holds(pid, link)):
            try:
                found.append(psutil.Process(pid))
            except psutil.NoSuchProcess:
                continue
    return found


def end_processes(processes: Iterable[psutil.Process], grace: float) -> None:
    """SIGTERM to all, at most `grace` seconds for all of them, SIGKILL to the rest.
    Children of this process are collected."""
    import psutil

    for process in processes:
        try:
            process.terminate()
        except psutil.Error:
            pass
    _, alive = psutil.wait_procs(processes, timeout=grace)
    for process in alive:
        try:
            process.kill()
        except psutil.Error:
            pass
    psutil.wait_procs(alive, timeout=grace)


def describe(process: psutil.Process) -> str:
    import psutil

    try:
        command = " ".join(process.cmdline()) or process.name()
    except psutil.Error:
        command = "?"
    return f"pid {process.pid}: {command}"


def end_leftovers() -> None:
    """Ends the processes still attached to the job process when the job is over:
    orphans its tasks left behind, each named in a warning. Collects the ended ones."""
    if _child_ids() == set():
        return
    import psutil

    me = psutil.Process()
    leftovers = []
    for child in me.children():
        try:
            if child.status() == psutil.STATUS_ZOMBIE:
                os.waitpid(child.pid, os.WNOHANG)
                continue
        except (psutil.Error, ChildProcessError):
            continue
        taskid = task_of(child.pid)
        owner = f"Task '{taskid}'" if taskid else "The run"
        logger.warning("%s left a process running after it ended (%s); stopping it",
                       owner, describe(child))
        leftovers.append(child)
    if leftovers:
        end_processes(leftovers, LEFTOVER_GRACE_SECONDS)


def _child_ids() -> set[int] | None:
    """The ids of this process's children, as its threads' lists in /proc give them;
    None where the kernel keeps no such lists."""
    found = set()
    try:
        for thread in os.listdir("/proc/self/task"):
            with open(f"/proc/self/task/{thread}/children", encoding="ascii") as stream:
                found.update(int(pid) for pid in stream.read().split())
    except OSError:
        return None
    return found


# ---------------------------------------------------------------- the guard


def _wait_for_end(parent):
    """Returns once the process `parent`, the caller's parent, has ended."""
    try:
        descriptor = os.pidfd_open(parent)
    except ProcessLookupError:
        return
    except (AttributeError, OSError):  # no process descriptors on this system
        while os.getppid() == parent:
            time.sleep(0.5)
        return
    try:
        select.select([descriptor], [], [])
    finally:
        os.close(descriptor)


def _guard(job_pid, run_id, link):
    _wait_for_end(job_pid)
    end_processes(run_processes(run_id, link), LEFTOVER_GRACE_SECONDS)
    os._exit(0)


def guard_run(job_pid: int, run_id: str | None, link: str | None) -> None:
    """In a helper process of the run (the shared-state manager): once the job process
    `job_pid` is gone, ends every process of the run and then this one.

    The helper outlives stop signals sent to the whole process group: the job stops
    it when it is done with it.
    """
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_IGN)
    threading.Thread(target=_guard, args=(job_pid, run_id, link), daemon=True,
                     name="run guard").start()
