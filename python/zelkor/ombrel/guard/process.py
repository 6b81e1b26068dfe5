"""The run's guard: the process that ``zelkor run job`` starts as, once it has forked
the job's.

It runs none of the user's code and no thread. It adopts the orphans of the run (a
child subreaper) and collects them as they end; it passes the stop signals sent to it
on to the job, and the job's exit status on to its own caller. Once the job has ended,
it ends what is left of the run, each process with everything below it, and removes
the run's control group and the directory of the run's sockets.

A stop signal that a terminal sends to the whole foreground group reaches the job by
itself, and is not passed on again. Where the guard is not its process group's leader
and its parent shares that group (a shell under a supervisor), it leaves the group, so
that a SIGKILL to the group ends the job but not the guard.
"""

from __future__ import annotations

import os
import signal
import sys
import time

from zelkor.ombrel.guard import link, tree
from zelkor.ombrel.guard.cgroup import RunCgroup
from zelkor.utils import start_hold

TYPE_CHECKING = False
if TYPE_CHECKING:
    import logging
    from typing import NoReturn

# The signals the guard passes on to the job: the job's stop signals (each as the signal
# that says it comes through the guard), and Ctrl-\.
RELAYED_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
# Those of them that ask the job to stop; one that ends the job's process once the job
# has given its exit status changes that status no more.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# Seconds a process left behind gets between SIGTERM and SIGKILL.
LEFTOVER_GRACE_SECONDS = 1
# Seconds the guard takes at most, past the grace of each round, to end what is left.
LEFTOVER_ROUNDS_SECONDS = 10
_PR_SET_CHILD_SUBREAPER = 36
_SI_KERNEL = 0x80  # the origin of a signal the kernel sent: a terminal's, here

# The signal mask of the job's process before the stop signals were blocked.
_mask_before: set[int] | None = None


def split() -> None:
    """First thing in the command's process: forks the job's process, which returns
    with the stop signals blocked until `release_stop_signals` (once the job handles
    them); this process becomes the run's guard and does not return. Stop signals the
    command was started ignoring (``nohup``) stay ignored, and are not passed on; those
    that the `zelkor` program held since its start are the job's to let go too.
    Where no process can be forked, the job runs in this process, without a guard."""
    global _mask_before
    relayed: set[int] = {signum for signum in RELAYED_SIGNALS
                         if signal.getsignal(signum) != signal.SIG_IGN}
    mask_before: set[int] = set(signal.pthread_sigmask(signal.SIG_BLOCK, {*relayed, signal.SIGCHLD}))
    mask_before -= start_hold.hand_over()
    from zelkor.utils.sig_handlers import RELAYED_AS

    # what the guard passes on waits in the job too, until the job handles it
    held = relayed | {RELAYED_AS[signum] for signum in relayed if signum in RELAYED_AS}
    signal.pthread_sigmask(signal.SIG_BLOCK, held)
    _mask_before = mask_before
    ready_read, ready_write = os.pipe2(os.O_CLOEXEC)
    report_read, report_write = os.pipe2(os.O_CLOEXEC)
    guard = os.getpid()
    try:
        job = os.fork()
    except OSError:
        for descriptor in (ready_read, ready_write, report_read, report_write):
            os.close(descriptor)
        signal.pthread_sigmask(signal.SIG_SETMASK, mask_before | held)
        return
    if job == 0:
        os.close(ready_write)
        os.close(report_read)
        link.connect(guard, ready_read, report_write)
        signal.pthread_sigmask(signal.SIG_SETMASK, mask_before | held)
        return
    os.close(ready_read)
    os.close(report_write)
    Guard(job, relayed, RELAYED_AS, ready_write, report_read).run()


def release_stop_signals() -> None:
    """In the job's process, once its stop handlers are in place: the stop signals that
    came meanwhile are handled now."""
    if _mask_before is not None:
        signal.pthread_sigmask(signal.SIG_SETMASK, _mask_before)


class Guard:
    """The guard of the job whose process is `job`, which it passes the signals
    `relayed` on to; `ready` tells the job that the run is set up, `report` brings the
    job's exit status."""

    def __init__(self, job: int, relayed: set[int], relayed_as: dict[int, int], ready: int,
                 report: int) -> None:
        self.job = job
        self.relayed = relayed
        self.ready = ready
        self.report = report
        self.job_status: int | None = None  # as waitpid gives it
        self.relayed_as = relayed_as  # the signal each stop signal is passed on as
        self.reported = b""  # what the job has told of its exit status so far
        os.set_blocking(report, False)
        self.shares_group = True
        self.cgroup: RunCgroup | None = None
        self.directory: str | None = None

    def run(self) -> NoReturn:
        try:
            _name_process()
            self._leave_a_shared_group()
            self._set_up()
            while self.job_status is None:
                info = signal.sigwaitinfo({*self.relayed, signal.SIGCHLD})
                if info.si_signo == signal.SIGCHLD:
                    self._collect(0)
                else:
                    self._relay(info)
            self._end_what_is_left()
        except BaseException:  # noqa: BLE001  (the guard reports it and still exits)
            _logger().exception("The run's guard failed")
        finally:
            self._remove()
            self._exit()

    # ------------------------------------------------------------ start

    def _leave_a_shared_group(self) -> None:
        """Leaves a process group that the guard's parent is in and leads, or shares
        with it: a group signal meant to end the job ends the guard's work no more."""
        try:
            group = os.getpgid(0)
            if group == os.getpid() or os.getpgid(os.getppid()) != group:
                return
            os.setpgid(0, 0)
        except OSError:
            return
        self.shares_group = False
        # outside the terminal's foreground group, a warning must not stop the guard
        signal.signal(signal.SIGTTOU, signal.SIG_IGN)

    def _set_up(self) -> None:
        """Makes the guard the run's subreaper, the job's process a member of the run's
        control group and the directory of the run's sockets, and tells the job."""
        import ctypes
        import json
        import tempfile

        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        self.cgroup = RunCgroup.make(os.urandom(16).hex(), self.job)
        self.directory = tempfile.mkdtemp(prefix="pymp-")
        os.chmod(self.directory, 0o700)  # sockets are made in it, whatever the umask
        message = json.dumps({"sockets_directory": self.directory}) + "\n"
        try:
            os.write(self.ready, message.encode())
        except OSError:
            pass  # the job has ended already
        os.close(self.ready)

    # ------------------------------------------------------------ while the job runs

    def _collect(self, seconds: float) -> None:
        """Waits at most `seconds` for a child to end, then collects the ended ones:
        the job, and orphans of the run that the guard adopted."""
        if seconds > 0:
            signal.sigtimedwait({signal.SIGCHLD}, seconds)
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            if pid == self.job:
                self.job_status = status

    def _relay(self, info: signal.struct_siginfo) -> None:
        if self.shares_group and info.si_code == _SI_KERNEL:
            return  # the terminal sent it to the job's group as well
        signum = info.si_signo
        if self._reported_status() is None:  # the job tells a stop through the guard
            signum = self.relayed_as.get(signum, signum)
        if self.job_status is None:  # not collected yet: the pid is still the job's
            to_main_thread(self.job, signum)

    # ------------------------------------------------------------ once the job has ended

    def _left(self) -> list[int]:
        """The run's processes still running: those below the guard, and those in the
        run's group."""
        found = dict.fromkeys(tree.descendants(os.getpid()))
        if self.cgroup is not None:
            found.update(dict.fromkeys(self.cgroup.pids()))
        found.pop(os.getpid(), None)
        return [pid for pid in found if not tree.has_ended(pid)]

    def _end_what_is_left(self) -> None:
        """Ends what the run left running, in rounds: each process that ending another
        one orphans is the guard's, and is ended in the next round. A run that a task
        started, still closing, is stopped and waited for first: it ends itself whole."""
        self._let_runs_end()
        deadline = time.monotonic() + LEFTOVER_ROUNDS_SECONDS
        while time.monotonic() < deadline:
            self._collect(0)
            left = self._left()
            if not left:
                return
            self._name(left)
            tree.end(left, LEFTOVER_GRACE_SECONDS, self._collect)

    def _let_runs_end(self) -> None:
        runs = [tree.Held(pid) for pid in self._left() if tree.is_run(pid)]
        for run in runs:
            taskid = tree.task_of(run.pid)
            _logger().warning("%s left a run that is still closing (%s); stopping it and "
                              "waiting for its end", f"Task '{taskid}'" if taskid else "The run",
                              tree.describe(run.pid))
            run.send(signal.SIGTERM)
        try:
            while not all(run.has_ended() for run in runs):
                self._collect(tree.POLL_SECONDS)
        finally:
            for run in runs:
                run.release()

    def _name(self, left: list[int]) -> None:
        """A warning for each process left whose parent is not left too."""
        below = set(left)
        for pid in left:
            if _parent(pid) not in below:
                taskid = tree.task_of(pid)
                owner = f"Task '{taskid}'" if taskid else "The run"
                _logger().warning("%s left a process running after it ended (%s); stopping it",
                               owner, tree.describe(pid))

    def _remove(self) -> None:
        try:
            if self.cgroup is not None:
                self.cgroup.remove(LEFTOVER_GRACE_SECONDS, lambda pids: tree.end(
                    pids, LEFTOVER_GRACE_SECONDS, self._collect))
            if self.directory is not None:
                try:
                    os.rmdir(self.directory)
                except OSError:  # sockets whose servers could not remove them
                    import shutil

                    shutil.rmtree(self.directory, ignore_errors=True)
        except Exception:  # noqa: BLE001
            _logger().exception("The run's guard could not remove what the run made")

    def _reported_status(self) -> int | None:
        """The exit status the job handed over, if it did."""
        try:
            self.reported += os.read(self.report, 64)
        except OSError:  # nothing more yet
            pass
        try:
            return int(self.reported.decode(errors="replace").strip())
        except ValueError:
            return None

    def _exit(self) -> NoReturn:
        """Ends the guard as the job ended: with its exit status, or by its signal."""
        sys.stderr.flush()
        status = self.job_status
        if status is None:  # the guard itself failed
            os._exit(1)
        if not os.WIFSIGNALED(status):
            os._exit(os.waitstatus_to_exitcode(status))
        signum = os.WTERMSIG(status)
        reported = self._reported_status()
        if reported is not None and signum in STOP_SIGNALS:
            os._exit(reported)
        _end_by(signum)


def to_main_thread(pid: int, signum: int) -> None:
    """Sends `signum` to the main thread of the process `pid`. A signal sent to a whole
    process may be taken by any of its threads, while Python acts on signals in the main
    thread alone: one that a thread of the job file's took woke no wait of the main
    thread's (a thread's join), and a stop sent to the whole run then waited for it."""
    import ctypes

    try:
        tgkill = ctypes.CDLL(None, use_errno=True).tgkill
    except AttributeError:  # a C library without it
        os.kill(pid, signum)
        return
    tgkill(pid, pid, signum)  # a job that has ended meanwhile is no error


def _name_process() -> None:
    try:
        with open("/proc/self/comm", "w") as comm:
            comm.write(tree.GUARD_NAME)
    except OSError:
        pass


def _parent(pid: int) -> int | None:
    try:
        with open(f"/proc/{pid}/stat", "rb") as stream:
            return int(stream.read().rpartition(b")")[2].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def _logger() -> logging.Logger:
    """The guard's logger: its records go to its standard error, as the job's console
    records do (loaded when the guard has something to say, seldom)."""
    import logging

    from zelkor.log.handlers import LOG_FORMAT

    logger = logging.getLogger(__name__)
    if not logger.handlers:
        handler = logging.StreamHandler(sys.stderr)
        handler.setFormatter(logging.Formatter(LOG_FORMAT))
        logger.addHandler(handler)
        logger.propagate = False
    return logger


def _end_by(signum: int) -> NoReturn:
    """Ends this process by the signal `signum` (without a core file), as its caller
    would have seen the job end."""
    import resource

    _, hard = resource.getrlimit(resource.RLIMIT_CORE)
    resource.setrlimit(resource.RLIMIT_CORE, (0, hard))
    if signum not in (signal.SIGKILL, signal.SIGSTOP):
        signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signum})
    os.kill(os.getpid(), signum)
    os._exit(128 + signum)
