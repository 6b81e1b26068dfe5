"""Processes a run leaves behind, and how none outlives it.

The job process is a child subreaper: what its tasks start and abandon (a helper's
``sleep 300 &``, a daemon) becomes the job's child instead of init's. Such orphans are
collected as they end, while the job runs; those still running when the job ends are
named in a warning and ended, each with everything it started, so that nothing keeps
the job's output streams open after the job.

Every process of the run is marked: where the system lets the job make a control group
(cgroup v2), every process of the run is in the run's group, which no process leaves
by itself; programs the run executes also inherit the run's id in their environment
(and a task's programs the task's id), and processes forked from the job without a new
program hold the run's marker descriptor. If the job process itself dies without
cleaning up (SIGKILL, out of memory), the shared-state manager's guard, which lives in
a process group of its own, finds the run's processes by these marks and ends them.
"""

from __future__ import annotations

import _thread
import ctypes
import gc
import logging
import os
import select
import signal
import threading
import time
import uuid

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterable
    from typing import Any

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
# The run's control group and the one the job process came from (directories of the
# cgroup v2 hierarchy); None where no group could be made.
_run_cgroup: str | None = None
_home_cgroup: str | None = None
# The process that makes the run's group (the job's), and the run's id, made with it.
_cgroup_owner: int | None = None
_run_id = ""
# The end of the move of the job process into the run's group or back out, which a
# thread of its own makes (an Event, set when the move is done). A move waits
# for the kernel (an RCU grace period, 10 to 20 ms), which the job spends on its work
# meanwhile: loading its modules on the way in, closing the run on the way out.
_cgroup_move: threading.Event | None = None
# Whether the job process has begun to leave the run's group, and the group once it
# has left it, until the group is removed.
_leaving = False
_left_cgroup: str | None = None
# Seconds between two looks for orphans that have ended.
ORPHAN_POLL_SECONDS = 0.5
_orphan_collector = None
# Processes (subprocess.Popen) that the runner started before its objects were frozen
# (gc.freeze), and that it collects itself; see own_process.
_runner_processes: list[Any] = []


def become_subreaper() -> bool:
    """Makes this process adopt the orphans of its descendants (Linux only), and
    collect those as they end; gives whether it does."""
    global _orphan_collector
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            return False
    except (OSError, AttributeError):
        return False
    if _orphan_collector is None:
        _orphan_collector = OrphanCollector()
        _orphan_collector.start()
    return True


def mark_run() -> str:
    """Marks this process and whatever it starts from now on as processes of one
    run; gives the run's id."""
    global _marker_fd, _marker_owner
    start_entering_run_cgroup()
    _finish_cgroup_move()
    os.environ[RUN_ID_VARIABLE] = _run_id
    if _marker_fd is None:
        read_end, _marker_fd = os.pipe()
        os.close(read_end)
    _marker_owner = os.getpid()
    return _run_id


def marker() -> tuple[str, str, str | None] | tuple[None, None, None]:
    """What identifies the run's processes: its id, the marker's link text and the
    run's control group (None without one); all None in any process but the job's (a
    task, a process that runs no job)."""
    if _marker_owner != os.getpid():
        return None, None, None
    return (os.environ[RUN_ID_VARIABLE], os.readlink(f"/proc/self/fd/{_marker_fd}"),
            _run_cgroup)


# ---------------------------------------------------------------- control group


def _cgroup_root() -> str | None:
    """Where the cgroup v2 hierarchy is mounted; None where it is not."""
    try:
        with open("/proc/self/mountinfo", encoding="utf-8", errors="replace") as stream:
            for line in stream:
                fields = line.split()
                separator = fields.index("-")
                if fields[separator + 1] == "cgroup2" and fields[3] == "/":
                    return fields[4]
    except (OSError, ValueError, IndexError):
        pass
    return None


def _own_cgroup(root: str) -> str | None:
    try:
        with open("/proc/self/cgroup", encoding="utf-8", errors="replace") as stream:
            for line in stream:
                if line.startswith("0::"):
                    return os.path.join(root, line[3:].strip().lstrip("/"))
    except OSError:
        pass
    return None


def _move_to_cgroup(directory: str, pid: int = 0) -> None:
    # Three system calls and no more: a thread that makes a move lets the interpreter go
    # at each, and takes it back after.
    descriptor = os.open(os.path.join(directory, "cgroup.procs"), os.O_WRONLY)
    try:
        os.write(descriptor, str(pid).encode())
    finally:
        os.close(descriptor)


def start_entering_run_cgroup() -> None:
    """Makes the run's id and starts to put this process (the job's) into a new control
    group of the run's, below the one it is in, where the system lets it; every process
    it starts once it is in is in the group too. The move goes on in a thread, while the
    job loads and sets up; mark_run waits for it. Once this is called, leave_run_cgroup
    must be, whatever the run does."""
    global _cgroup_owner, _run_id, _home_cgroup
    if _cgroup_owner == os.getpid():
        return
    _cgroup_owner, _run_id = os.getpid(), uuid.uuid4().hex
    root = _cgroup_root()
    _home_cgroup = _own_cgroup(root) if root else None
    if _home_cgroup is not None:
        _start_cgroup_move(_enter_run_cgroup,
                           os.path.join(_home_cgroup, f"zelkor-run-{_run_id}"))


def _enter_run_cgroup(group: str) -> None:
    global _run_cgroup
    try:
        os.mkdir(group)
    except OSError:
        return
    try:
        _move_to_cgroup(group)
    except OSError:
        os.rmdir(group)
        return
    _run_cgroup = group


def _start_cgroup_move(move: Callable[..., None], *args: str) -> None:
    """Calls `move(*args)` in a thread of its own, once the move under way is done. The
    thread is not waited for to start: on a busy machine that alone takes milliseconds."""
    global _cgroup_move
    before, done = _cgroup_move, threading.Event()

    def after_the_one_before() -> None:
        try:
            if before is not None:
                before.wait()
            move(*args)
        finally:
            done.set()

    _thread.start_new_thread(after_the_one_before, ())
    _cgroup_move = done


def _finish_cgroup_move() -> None:
    global _cgroup_move
    if _cgroup_move is not None:
        _cgroup_move.wait()
        _cgroup_move = None


def cgroup_processes(group: str | None) -> list[int]:
    """The processes in the control group `group` and the groups below it (a run
    started by one of the run's tasks makes its own), this one left out."""
    if group is None:
        return []
    found: list[int] = []
    for directory, _, _ in os.walk(group):
        try:
            with open(os.path.join(directory, "cgroup.procs"), encoding="ascii") as stream:
                found.extend(int(pid) for pid in stream.read().split())
        except OSError:
            continue
    return [pid for pid in found if pid != os.getpid()]


def _remove_cgroup_tree(group: str) -> bool:
    """Removes `group` and the groups below it, deepest first; gives whether it is gone."""
    for directory, _, _ in os.walk(group, topdown=False):
        try:
            os.rmdir(directory)
        except FileNotFoundError:
            continue
        except OSError:
            return False
    return True


def remove_cgroup(group: str, grace: float) -> None:
    """Ends what is left in the control group `group` (SIGTERM, at most `grace`
    seconds, then SIGKILL) and removes the group. An empty group, as at the end of
    most runs, is removed without loading the process library."""
    left = cgroup_processes(group)
    if left:
        end_processes(_existing(left), grace)
    deadline = time.monotonic() + grace
    while not _remove_cgroup_tree(group) and time.monotonic() < deadline:
        for pid in cgroup_processes(group):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)


def start_leaving_run_cgroup() -> None:
    """Starts to move the job process back to the control group it came from, in a
    thread, while the run closes (its report, its mail); leave_run_cgroup waits for it.
    Called once the job file and its plugins are done: what the job starts from then
    on (a report server started anew in the close) is outside the run's group, and
    known to the guard by the run's id and marker alone."""
    global _run_cgroup, _leaving
    if _cgroup_owner != os.getpid() or _leaving:
        return
    _leaving = True
    if _run_cgroup is None:
        _finish_cgroup_move()  # the way in, when the run ends before it is marked
    if _run_cgroup is None or _home_cgroup is None:
        return
    group, _run_cgroup = _run_cgroup, None
    _start_cgroup_move(_return_home, group, _home_cgroup)


def _return_home(group: str, home: str) -> None:
    global _left_cgroup
    try:
        _move_to_cgroup(home)
    except OSError:
        return  # still in it: the group cannot be removed
    _left_cgroup = group


def leave_run_cgroup() -> None:
    """The job process goes back to the control group it came from, and the run's
    group, with anything still in it, is removed."""
    global _left_cgroup
    if _cgroup_owner != os.getpid():
        return
    start_leaving_run_cgroup()
    _finish_cgroup_move()
    group, _left_cgroup = _left_cgroup, None
    if group is not None:
        remove_cgroup(group, LEFTOVER_GRACE_SECONDS)


def _existing(pids):
    import psutil

    found = []
    for pid in pids:
        try:
            found.append(psutil.Process(pid))
        except psutil.Error:
            continue
    return found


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


def run_processes(run_id: str | None, link: str | None,
                  group: str | None = None) -> list[psutil.Process]:
    """The processes of the run, this one left out."""
    import psutil  # here and below: loaded when processes are to be ended, seldom

    entry = f"{RUN_ID_VARIABLE}={run_id}".encode() if run_id else None
    pids = set(cgroup_processes(group))
    for pid in psutil.pids():
        if pid != os.getpid() and (
                (entry and entry in _environment(pid)) or (link and _holds(pid, link))):
            pids.add(pid)
    return _existing(sorted(pids))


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
    orphans its tasks left behind, each named in a warning and ended with everything
    it started; the processes that this orphans come back to the job (its subreaper),
    and are ended in turn, until the job has no child left. Collects the ended ones;
    then the run's control group is removed."""
    global _orphan_collector
    if _orphan_collector is not None and _orphan_collector.owner == os.getpid():
        _orphan_collector.stop()
        _orphan_collector = None
    deadline = time.monotonic() + LEFTOVER_ROUNDS_SECONDS
    while _end_leftover_round() and time.monotonic() < deadline:
        pass
    leave_run_cgroup()


# Seconds the job takes at most, past the grace of each round, to end its leftovers.
LEFTOVER_ROUNDS_SECONDS = 10


def _end_leftover_round() -> bool:
    """One round of end_leftovers; gives whether there was anything to end."""
    if _child_ids() == set():
        return False
    import psutil

    me = psutil.Process()
    leftovers = []
    for child in me.children():
        try:
            if child.status() == psutil.STATUS_ZOMBIE:
                os.waitpid(child.pid, os.WNOHANG)
                continue
            subtree = child.children(recursive=True)
        except (psutil.Error, ChildProcessError):
            continue
        taskid = task_of(child.pid)
        owner = f"Task '{taskid}'" if taskid else "The run"
        logger.warning("%s left a process running after it ended (%s); stopping it",
                       owner, describe(child))
        leftovers.extend([child, *subtree])
    if leftovers:
        end_processes(leftovers, LEFTOVER_GRACE_SECONDS)
    return bool(leftovers)


def _child_ids() -> set[int] | None:
    """The ids of this process's children, as its threads' lists in /proc give them;
    None where the kernel keeps no such lists."""
    found: set[int] = set()
    try:
        for thread in os.listdir("/proc/self/task"):
            with open(f"/proc/self/task/{thread}/children", encoding="ascii") as stream:
                found.update(int(pid) for pid in stream.read().split())
    except OSError:
        return None
    return found


# ---------------------------------------------------------------- orphans


class OrphanCollector(threading.Thread):
    """Collects the orphans the job process adopts as they end, so that they do not
    stay behind as zombies for the rest of the run.

    A child that ended is collected only when it is no child the job waits for itself:
    not one of its multiprocessing processes (its tasks, the shared-state manager), not
    one a subprocess.Popen of the job stands for, and not one that has ended only just
    now (a child whose owner is already waiting for it is collected by that owner at
    once). The thread loads nothing and logs nothing, so a fork meanwhile finds no lock
    of it held.
    """

    def __init__(self) -> None:
        super().__init__(name="orphan collector", daemon=True)
        self.owner = os.getpid()
        self._stopping = threading.Event()
        # Ended children seen at the last look, and those of them known to be owned.
        self._ended_before: set[int] = set()
        self._owned_ended: set[int] = set()
        import multiprocessing.process
        import subprocess

        self._multiprocessing = multiprocessing.process
        self._popen = subprocess.Popen

    def stop(self) -> None:
        self._stopping.set()
        self.join()

    def run(self) -> None:
        while not self._stopping.wait(ORPHAN_POLL_SECONDS):
            self.collect()

    def collect(self) -> None:
        ended = {pid for pid in (_child_ids() or ()) if _has_ended(pid)}
        # an ended child keeps its id until it is collected: what was owned stays owned
        self._owned_ended &= ended
        orphans = (ended & self._ended_before) - self._owned_ended
        if orphans:
            owned = self._owned()
            if owned is None:
                orphans = set()
            else:
                self._owned_ended |= orphans & owned
                orphans -= owned
        for pid in orphans:
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass
        self._ended_before = ended - orphans

    def _owned(self) -> set[int] | None:
        """The children that the job's own code waits for; None when that cannot be
        told now."""
        try:
            # the processes started and not yet joined, which the typing stubs leave out
            children = self._multiprocessing._children  # type: ignore[attr-defined]
            owned = {process.pid for process in list(children)}
        except RuntimeError:  # the set changed meanwhile: look again next time
            return None
        owned.update(popen.pid for popen in gc.get_objects()
                     if isinstance(popen, self._popen) and popen.returncode is None)
        owned.update(popen.pid for popen in list(_runner_processes) if popen.returncode is None)
        return owned


def own_process(process: Any) -> None:
    """Has the orphan collector leave `process` (a subprocess.Popen) to the runner,
    which collects it itself. The collector finds the job's other Popen objects among
    the objects the garbage collector tracks, where objects made before the runner's
    are frozen no longer show: one of those would be collected under its owner, whose
    wait would then read a status of 0 whatever the process's own was."""
    _runner_processes[:] = [*(kept for kept in _runner_processes if kept.returncode is None),
                            process]


def _has_ended(pid: int) -> bool:
    """Whether the child `pid` has ended and waits to be collected (a zombie)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stream:
            return stream.read().rpartition(b")")[2].split()[0] == b"Z"
    except (OSError, IndexError):
        return False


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


def _guard(job_pid, run_id, link, group):
    _wait_for_end(job_pid)
    if group is not None and _home_cgroup is not None:  # out of the group it removes
        try:
            _move_to_cgroup(_home_cgroup)
        except OSError:
            pass
    end_processes(run_processes(run_id, link, group), LEFTOVER_GRACE_SECONDS)
    if group is not None:
        remove_cgroup(group, LEFTOVER_GRACE_SECONDS)
    os._exit(0)


def guard_run(job_pid: int, run_id: str | None, link: str | None,
              group: str | None = None) -> None:
    """In a helper process of the run (the shared-state manager): once the job process
    `job_pid` is gone, ends every process of the run and then this one.

    The helper outlives what ends the job: it leaves the job's process group (a SIGKILL
    to that group, as a supervisor's escalation sends it, does not reach it) and ignores
    the stop signals sent to the job; it leaves the run's control group once the job is
    gone, before it removes the group (a move between groups waits for the kernel, and
    the job stops the helper when it is done with it, in that group). The run's
    processes it ends leave this one out.
    """
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_IGN)
    os.setpgid(0, 0)
    threading.Thread(target=_guard, args=(job_pid, run_id, link, group), daemon=True,
                     name="run guard").start()
