"""Signal handlers of the framework's processes."""

from __future__ import annotations

import logging
import os
import signal
import time

TYPE_CHECKING = False
if TYPE_CHECKING:
    import types

logger = logging.getLogger(__name__)

# What a user, a terminal or a build server sends to stop a run.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# Seconds after a stop request during which further requests are only noted: the
# clean-up that follows is bounded and must not be cut short. A request after that
# interrupts again, in case job code swallowed the first.
STOP_QUIET_SECONDS = 20


class StopRequests:
    """The job process's handler of the stop signals: each makes the run stop the way
    Ctrl+C does (a KeyboardInterrupt where the run is), once."""

    def __init__(self) -> None:
        self.owner = os.getpid()
        self.since = None

    def __call__(self, signum: int, frame: types.FrameType | None) -> None:
        if os.getpid() != self.owner:
            # a process forked from the job before it set up its own handling
            signal.signal(signum, signal.SIG_DFL)
            os.kill(os.getpid(), signum)
            return
        name = signal.Signals(signum).name
        if self.stopping():
            logger.warning("%s received: the run is already stopping and ends shortly", name)
            return
        self.since = time.monotonic()
        if signum != signal.SIGINT:
            logger.warning("%s received: stopping the run as for Ctrl+C", name)
        raise KeyboardInterrupt

    def stopping(self) -> bool:
        return self.since is not None and time.monotonic() - self.since < STOP_QUIET_SECONDS

    def hold(self) -> None:
        """From now on, for a while, stop requests are only noted: the clean-up under
        way ends by itself within a bounded time."""
        self.since = time.monotonic()


def install_stop_handlers() -> StopRequests:
    """Makes SIGINT, SIGTERM and SIGHUP stop the run in this (the job's) process.

    A signal the process was started ignoring (``nohup``, a background job) stays
    ignored.
    """
    handler = StopRequests()
    for signum in STOP_SIGNALS:
        if signal.getsignal(signum) != signal.SIG_IGN:
            signal.signal(signum, handler)
    return handler


def restore_sigint_handler() -> None:
    """Makes Ctrl+C raise KeyboardInterrupt again in this process.

    A forked process inherits the handler its parent had installed (a job that
    forwards or ignores SIGINT); a task's own process wants the interpreter's. The
    job's stop handling of SIGTERM and SIGHUP goes back to the default too: they end a
    task's process.
    """
    signal.signal(signal.SIGINT, signal.default_int_handler)
    for signum in STOP_SIGNALS[1:]:
        if isinstance(signal.getsignal(signum), StopRequests):
            signal.signal(signum, signal.SIG_DFL)
