"""Signal handlers of the framework's processes.

A stop (Ctrl+C, SIGTERM, SIGHUP) of the job process is a recorded request, never only
an exception. The handler notes it and interrupts the user's code where it runs (a job
file, a plugin, and the library code they wait in), as Ctrl+C does (see ``user_code``);
where the runner's own code runs, an exception could land in a half-sent request, and
in an at-fork hook or a finalizer it would be lost, so the request only waits. Either
way the run acts on it at its next safe point
(a task's start and wait, each plugin stage, the job file's return) with
``check_stop()``, which raises ``KeyboardInterrupt`` for as long as the request is
pending. Once the run closes (``begin_close()``), a first request still interrupts the
user's code and the waits marked ``interruptible`` (the mail), and further ones are only
noted. The close runs whole; in a stopped run each wait of the runner's on something
that may be stuck (a report call, the report server's end, the mail) is bounded from
when it begins: ``within_close()``. A request recorded before the run's result is final
(``settle_stop()``) makes the run stopped, whatever the moment; the run records each
with ``stop_recorded()``.
"""

from __future__ import annotations

import contextlib
import logging
import os
import signal
import time

from zelkor.utils import user_code

TYPE_CHECKING = False
if TYPE_CHECKING:
    import types
    from collections.abc import Iterator

logger = logging.getLogger(__name__)

# What a user, a terminal or a build server sends to stop a run.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# The signal that the run's guard passes each stop signal on to the job as. A stop sent
# to every process of the run (the process group, a build server's kill of the whole
# tree) reaches the job directly and through the guard: it counts once.
RELAYED_AS: dict[int, int] = {signal.SIGINT: signal.SIGRTMIN + 1, signal.SIGTERM: signal.SIGRTMIN + 2,
                              signal.SIGHUP: signal.SIGRTMIN + 3}
_RELAYED_FROM = {relayed: signum for signum, relayed in RELAYED_AS.items()}
# Seconds that one wait of a stopped run's close (a report call, the report server's
# end, the mail's conversation) may take, counted from its start, plus those of the
# configuration key below; past them the wait is given up.
CLOSE_WAIT_SECONDS = 5
STOP_CLOSE_SECONDS_CFG = "ombrel.stop.close_seconds"
class Stopped(Exception):
    """A wait on something outside the run, given up because the run was stopped."""


class StoppedBeforeStart(KeyboardInterrupt):
    """A stop acted on at the start of a step (a plugin's stage): none of it ran."""


class StopRequests:
    """The job process's handler of the stop signals, and the state of its stop."""

    def __init__(self) -> None:
        self.owner = os.getpid()
        self.requested: str | None = None  # the name of the first stop signal
        self.recorded = False  # the run has recorded the stop as an error of the job
        self.closing_since: float | None = None
        self.final = False  # the run's result is final: stops no longer change it
        self.after_final: str | None = None  # the first stop signal once it was
        self.interruptible = False
        # readable from the first request on: waits of the run select on it
        self._wakeup_read, self._wakeup_write = os.pipe2(os.O_CLOEXEC | os.O_NONBLOCK)
        # the stop signals received directly, and through the guard
        self._direct: dict[int, int] = dict.fromkeys(STOP_SIGNALS, 0)
        self._relayed: dict[int, int] = dict.fromkeys(STOP_SIGNALS, 0)

    def __call__(self, signum: int, frame: types.FrameType | None) -> None:
        if os.getpid() != self.owner:
            # a process forked from the job before it set up its own handling
            signal.signal(signum, signal.SIG_DFL)
            os.kill(os.getpid(), signum)
            return
        # One stop comes twice when it was sent to the whole run (directly, and through
        # the guard): the second one's handler may run inside the first one's, and then
        # decides for the code that the first one interrupted.
        while frame is not None and frame.f_code in _HANDLER_CODES:
            frame = frame.f_back
        signum, counted = self._count(signum)
        if counted:
            return
        name = signal.Signals(signum).name
        if self.final:
            first = self.requested is None and self.after_final is None
            if first:
                self.after_final = name
            logger.warning("%s received: the run has ended; its result stands", name)
        else:
            first = self.requested is None
            if not first:
                logger.warning("%s received: the run is already stopping and ends shortly", name)
            elif self.closing_since is not None:
                logger.warning("%s received: the run is closing; it ends shortly, as stopped",
                               name)
            elif signum != signal.SIGINT:
                logger.warning("%s received: stopping the run as for Ctrl+C", name)
            if first:
                self.requested = name
                os.write(self._wakeup_write, b"!")
        # Once the run closes, only a first request interrupts (a slow post_job plugin,
        # the mail): what a stop made the run close is never cut short.
        if (self.pending or first) and (self.interruptible or user_code.interrupts(frame)):
            raise KeyboardInterrupt

    def _count(self, signum: int) -> tuple[int, bool]:
        """The stop signal that `signum` stands for, and whether that stop was counted
        already: the n-th one of a kind is new when it came both ways n times at most."""
        stop = _RELAYED_FROM.get(signum)
        if stop is None:
            self._direct[signum] += 1
            return signum, self._direct[signum] <= self._relayed[signum]
        self._relayed[stop] += 1
        return stop, self._relayed[stop] <= self._direct[stop]

    @property
    def pending(self) -> bool:
        """A stop was requested and the run has not begun to close."""
        return (self.requested is not None and self.closing_since is None
                and os.getpid() == self.owner)

    def fileno(self) -> int:
        """A descriptor that reads as ready once a stop is requested."""
        return self._wakeup_read

    def begin_close(self) -> None:
        if self.closing_since is None:
            self.closing_since = time.monotonic()

    def settle(self) -> str | None:
        """The run's result is final from now on. Gives the name of a stop requested
        before and not recorded yet, which the run then records; None when there is none."""
        # The handler runs on this thread, between two of these steps or not at all: a
        # request is either seen here or comes after the result is final.
        self.begin_close()
        self.final = True
        return None if self.recorded else self.requested


_HANDLER_CODES = (StopRequests.__call__.__code__, StopRequests._count.__code__)

# The handler installed in this process, if any.
_installed: StopRequests | None = None


def install_stop_handlers() -> StopRequests:
    """Makes SIGINT, SIGTERM and SIGHUP stop the run in this (the job's) process, as
    they come or as the run's guard passes them on.

    A signal the process was started ignoring (``nohup``, a background job) stays
    ignored.
    """
    global _installed
    requests = _requests()
    if requests is None:
        user_code.installed_libraries()  # known before a handler asks, maybe in an import
        requests = _installed = StopRequests()
    # else installed when the command started: the requests made since stand
    for signum in STOP_SIGNALS:
        if signal.getsignal(signum) != signal.SIG_IGN:
            signal.signal(signum, requests)
            signal.signal(RELAYED_AS[signum], requests)
    return requests


def _requests() -> StopRequests | None:
    if _installed is None or os.getpid() != _installed.owner:
        return None
    return _installed


def check_stop() -> None:
    """A safe point of the run: raises KeyboardInterrupt while a stop is pending."""
    if stop_pending():
        raise KeyboardInterrupt


def check_stop_before_start() -> None:
    """The safe point at the start of a step: raises StoppedBeforeStart while a stop is
    pending, so that nothing of the step is undone."""
    if stop_pending():
        raise StoppedBeforeStart


def stop_pending() -> bool:
    requests = _requests()
    return requests is not None and requests.pending


def stop_requested() -> str | None:
    """The name of the signal that stopped the run, or None (also for a stop that came
    once the run's result was final)."""
    requests = _requests()
    return None if requests is None else requests.requested


def stop_wakeup() -> int | None:
    """A descriptor that reads as ready once a stop is pending, for a wait to select on;
    None when no stop can come or the run is closing."""
    requests = _requests()
    if requests is None or requests.closing_since is not None:
        return None
    return requests.fileno()


def begin_close() -> None:
    """The run closes: from now on stop requests are only noted."""
    requests = _requests()
    if requests is not None:
        requests.begin_close()


def stop_recorded() -> None:
    """The run has recorded the stop requested so far as an error of the job."""
    requests = _requests()
    if requests is not None and requests.requested is not None:
        requests.recorded = True


def unrecorded_stop() -> str | None:
    """The name of the stop requested so far when the run has not recorded it yet."""
    requests = _requests()
    return None if requests is None or requests.recorded else requests.requested


def settle_stop() -> str | None:
    """The run's result is final from now on: a later stop changes it no more. Gives the
    name of a stop requested before and not yet recorded, which the run must record;
    None when there is none."""
    requests = _requests()
    return None if requests is None else requests.settle()


def close_wait_seconds() -> float:
    """The bound of one wait during the close of a stopped run."""
    from zelkor.configuration import configuration

    return CLOSE_WAIT_SECONDS + float(configuration.get(STOP_CLOSE_SECONDS_CFG) or 0)


def waits_bounded() -> bool:
    """Whether a stop came, so that the runner's waits are bounded (`within_close`)."""
    requests = _requests()
    return requests is not None and (requests.requested or requests.after_final) is not None


def within_close(seconds: float) -> float:
    """The time-out of a wait of the runner's that begins now: `seconds`, and once a stop
    came no more than the bound of one wait of a stopped run's close."""
    return min(seconds, close_wait_seconds()) if waits_bounded() else seconds


@contextlib.contextmanager
def interruptible(what: str) -> Iterator[None]:
    """A wait on something outside the run (a server, the mail) that a first stop
    request ends at once, closing or not: it raises Stopped, naming `what`."""
    requests = _requests()
    if requests is None:
        yield
        return
    requests.interruptible = True
    try:
        yield
    except KeyboardInterrupt:
        if requests.requested is None and requests.after_final is None:
            raise
        raise Stopped(f"{what} was given up: the run was stopped") from None
    finally:
        requests.interruptible = False


@contextlib.contextmanager
def deferred() -> Iterator[None]:
    """Stop signals wait (blocked) while the block runs, and are handled after it: for
    the start of a helper process of the run, which ignores them once it runs and must
    neither end by one before nor be left half-started. The helper inherits them
    blocked."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def describe_stop() -> str:
    """How the stop came, for messages: Ctrl+C, or the signal's name."""
    requests = _requests()
    name = None if requests is None else requests.requested or requests.after_final
    return "Ctrl+C" if name in (None, "SIGINT") else name


def install_task_stop_handlers() -> StopRequests:
    """In a task's process, as it starts: Ctrl+C stops the task as a stop stops the job.
    The request interrupts the test script and the plugin stages wherever they wait, and
    the task acts on it at its safe points (each section, each plugin stage); the
    runner's own code in between only waits, so the task's plugin stages run as in the
    job.

    A forked process inherits the handling its parent had installed (the job's, or a job
    file's that forwards or ignores SIGINT); a task's own process stops by Ctrl+C
    whatever the job did. The job's stop handling of SIGTERM and SIGHUP goes back to the
    default: the job ends its tasks by SIGTERM.
    """
    global _installed
    requests = _installed = StopRequests()
    signal.signal(signal.SIGINT, requests)
    for signum in (*STOP_SIGNALS[1:], *RELAYED_AS.values()):
        if isinstance(signal.getsignal(signum), StopRequests):
            signal.signal(signum, signal.SIG_DFL)
    return requests
