"""The job's end of its channel to the run's guard.

Two pipes: the guard tells the job once that the run is set up (the job is in the
run's control group; the directory for the run's sockets is made), and the job tells
the guard its exit status. Processes forked from the job do not hold either end.
"""

from __future__ import annotations

import os
import signal

# The signal the job gets should its guard die first.
_PR_SET_PDEATHSIG = 1


class _Channel:
    def __init__(self, guard: int, ready: int, report: int) -> None:
        self.guard = guard
        self.ready: int | None = ready
        self.report: int | None = report
        self.sockets_directory: str | None = None


_channel: _Channel | None = None


def connect(guard: int, ready: int, report: int) -> None:
    """In the job's process, as it starts: `ready` reads the guard's word that the
    run is set up, `report` takes the job's exit status."""
    global _channel
    _channel = _Channel(guard, ready, report)
    os.register_at_fork(after_in_child=_close_in_fork)


def _close_in_fork() -> None:
    global _channel
    channel, _channel = _channel, None
    if channel is not None:
        for descriptor in (channel.ready, channel.report):
            if descriptor is not None:
                os.close(descriptor)


def wait_until_ready() -> None:
    """Before the job's first fork: waits until the guard has set the run up, so that
    whatever the job starts is in the run's group. Should the guard die from here on,
    the job is stopped as by SIGTERM."""
    channel = _channel
    if channel is None or channel.ready is None:
        return
    data = b""
    while not data.endswith(b"\n"):
        chunk = os.read(channel.ready, 4096)
        if not chunk:
            break  # no guard any more: the run goes on without one
        data += chunk
    os.close(channel.ready)
    channel.ready = None
    if data:
        import json

        channel.sockets_directory = json.loads(data)["sockets_directory"]
    _stop_with_guard(channel.guard)


def _stop_with_guard(guard: int) -> None:
    import ctypes

    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    except (OSError, AttributeError):
        return
    if os.getppid() != guard:  # it died before the request was made
        os.kill(os.getpid(), signal.SIGTERM)


def sockets_directory() -> str | None:
    """The private directory the guard made for the run's Unix sockets (the shared-state
    manager's, and the report server's where the run directory's path is too long for
    one), which it removes with whatever is left in it once the job has ended; None
    without a guard."""
    return _channel.sockets_directory if _channel is not None else None


def report_exit(status: int) -> None:
    """Hands the job's exit status to the guard: the run's result is final now, and a
    stop that ends the job's process from here on changes nothing. The guard passes
    stops on as they are from now on; one it sent the way it passes them while the run
    is on is let go. Where the guard is gone (killed: its end of the pipe is closed),
    the job, whose servers have ended by now, removes the sockets' directory itself."""
    channel = _channel
    if channel is None or channel.report is None:
        return
    from zelkor.utils.sig_handlers import RELAYED_AS

    for relayed in RELAYED_AS.values():
        signal.signal(relayed, signal.SIG_IGN)
    try:
        os.write(channel.report, f"{status}\n".encode())
    except BrokenPipeError:
        if channel.sockets_directory is not None:
            import shutil

            shutil.rmtree(channel.sockets_directory, ignore_errors=True)
    except OSError:
        pass
    os.close(channel.report)
    channel.report = None
