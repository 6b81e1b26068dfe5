"""The job process's handling of stop signals, and what forked processes get back."""

import logging
import os
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from zelkor.utils import sig_handlers

LOGGER = "zelkor.utils.sig_handlers"


@pytest.fixture
def saved_handlers():
    """The test process's own handlers come back after the test."""
    saved = {signum: signal.getsignal(signum) for signum in sig_handlers.STOP_SIGNALS}
    yield
    for signum, handler in saved.items():
        signal.signal(signum, handler)


def frame_of(module_name, filename):
    """A frame that runs code of module `module_name` from file `filename`."""
    namespace = {"__name__": module_name, "sys": sys}
    exec(compile("def here():\n    return sys._getframe()\n", filename, "exec"), namespace)
    return namespace["here"]()


USER_CODE = frame_of("verdict_job", "/home/user/jobs/verdict_job.py")
RUNNER = frame_of("zelkor.reporter.client", "/home/user/jobs/client.py")
LIBRARY = frame_of("logging", logging.__file__)  # what runs there is decided by its callers


@pytest.fixture
def requests(saved_handlers):
    """The handler of this process, as the job installs it; none after the test."""
    yield sig_handlers.install_stop_handlers()
    sig_handlers._installed = None


@pytest.mark.parametrize("frame, interrupts", [
    (USER_CODE, True), (RUNNER, False), (None, False),
], ids=["user code", "runner", "no frame"])
def test_a_request_interrupts_only_the_users_code_and_is_kept_either_way(requests, frame,
                                                                           interrupts):
    if interrupts:
        with pytest.raises(KeyboardInterrupt):
            requests(signal.SIGTERM, frame)
    else:
        assert requests(signal.SIGTERM, frame) is None
    # the request stands however the signal landed: every safe point acts on it
    assert sig_handlers.stop_requested() == "SIGTERM"
    for _ in range(2):
        with pytest.raises(KeyboardInterrupt):
            sig_handlers.check_stop()
    assert select.select([sig_handlers.stop_wakeup()], [], [], 0)[0]


def test_once_the_run_closes_requests_are_only_noted_and_its_waits_are_bounded(
        requests, monkeypatch, caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    monkeypatch.setattr(sig_handlers, "CLOSE_WAIT_SECONDS", 4)
    assert sig_handlers.within_close(600) == 600  # not stopped: the wait's own time-out
    with pytest.raises(KeyboardInterrupt):
        requests(signal.SIGINT, USER_CODE)
    sig_handlers.begin_close()
    assert requests(signal.SIGINT, USER_CODE) is None
    assert requests(signal.SIGHUP, USER_CODE) is None
    sig_handlers.check_stop()
    assert sig_handlers.stop_wakeup() is None
    assert sig_handlers.describe_stop() == "Ctrl+C"
    assert [record.getMessage() for record in caplog.records] == [
        "SIGINT received: the run is already stopping and ends shortly",
        "SIGHUP received: the run is already stopping and ends shortly",
    ]
    # each wait is bounded from its own start, however long the close has taken so far
    for _ in range(2):
        assert sig_handlers.within_close(600) == 4
        assert sig_handlers.within_close(1) == 1
        with sig_handlers.interruptible("The report email"):
            time.sleep(0.01)


@pytest.mark.parametrize("recorded", [False, True], ids=["unrecorded", "recorded"])
@pytest.mark.parametrize("closing", [False, True], ids=["running", "closing"])
def test_a_stop_before_the_result_is_final_is_never_taken_as_handled(requests, recorded,
                                                                     closing):
    """Whatever the moment a stop came (while the runner's own code ran, before or after
    the close began), the run either recorded it or gets it when its result becomes
    final; a stop after that changes no result."""
    if closing:
        sig_handlers.begin_close()
    assert requests(signal.SIGTERM, RUNNER) is None
    if recorded:
        sig_handlers.stop_recorded()
    assert sig_handlers.unrecorded_stop() == (None if recorded else "SIGTERM")
    assert sig_handlers.settle_stop() == (None if recorded else "SIGTERM")
    assert requests(signal.SIGINT, USER_CODE) is None
    assert sig_handlers.stop_requested() == "SIGTERM"


def test_a_stop_once_the_result_is_final_ends_only_an_interruptible_wait(requests, caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    sig_handlers.begin_close()
    assert sig_handlers.settle_stop() is None
    with pytest.raises(sig_handlers.Stopped, match="The report email was given up"):
        with sig_handlers.interruptible("The report email"):
            requests(signal.SIGTERM, LIBRARY)
    assert sig_handlers.stop_requested() is None  # the run's verdict stands
    assert sig_handlers.describe_stop() == "SIGTERM"
    assert sig_handlers.within_close(600) == sig_handlers.close_wait_seconds()
    assert [record.getMessage() for record in caplog.records] == [
        "SIGTERM received: the run has ended; its result stands"]


def test_a_first_request_ends_an_interruptible_wait_wherever_it_lands(requests, caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    sig_handlers.begin_close()  # the mail goes out while the run closes
    with pytest.raises(sig_handlers.Stopped, match="The report email was given up"):
        with sig_handlers.interruptible("The report email"):
            requests(signal.SIGTERM, LIBRARY)
    # the wait of a stopped run is bounded instead: a further request changes nothing
    with sig_handlers.interruptible("The report email"):
        requests(signal.SIGTERM, LIBRARY)


def test_a_process_forked_from_the_job_has_no_stop_of_its_own(requests):
    with pytest.raises(KeyboardInterrupt):
        requests(signal.SIGTERM, USER_CODE)
    pid = os.fork()
    if pid == 0:
        try:
            sig_handlers.check_stop()
            os._exit(0 if sig_handlers.stop_requested() is None else 2)
        except BaseException:
            os._exit(3)
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0


def test_signals_started_ignored_stay_ignored(saved_handlers):
    sig_handlers._installed = None
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    requests = sig_handlers.install_stop_handlers()
    sig_handlers._installed = None
    assert signal.getsignal(signal.SIGHUP) == signal.SIG_IGN
    assert signal.getsignal(signal.SIGINT) is requests
    assert signal.getsignal(signal.SIGTERM) is requests


@pytest.mark.parametrize("own_sigterm", [False, True], ids=["job's handler", "own handler"])
def test_a_task_process_handles_ctrl_c_as_the_job_and_ends_by_sigterm(requests, own_sigterm):
    """A task's process stops by Ctrl+C whatever the job did with it, with handling of
    its own; the job ends its tasks by SIGTERM, which a job file may handle itself."""

    def own(signum, frame):
        pass

    if own_sigterm:
        signal.signal(signal.SIGTERM, own)
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # a job file that ignores Ctrl+C
    task = sig_handlers.install_task_stop_handlers()
    assert task is not requests
    assert signal.getsignal(signal.SIGINT) is task
    assert signal.getsignal(signal.SIGHUP) == signal.SIG_DFL
    assert signal.getsignal(signal.SIGTERM) == (own if own_sigterm else signal.SIG_DFL)
    assert {signal.getsignal(relayed) for relayed in sig_handlers.RELAYED_AS.values()} == {
        signal.SIG_DFL}


def test_process_forked_before_its_own_set_up_ends_by_the_signal():
    """A fork of the job that gets SIGTERM before it has set up its own handling ends
    by the signal, not by the job's interrupt."""
    code = textwrap.dedent("""
        import os, signal, sys
        from zelkor.utils import sig_handlers
        sig_handlers.install_stop_handlers()
        pid = os.fork()
        if pid == 0:
            os.kill(os.getpid(), signal.SIGTERM)
            os._exit(7)
        print(os.waitpid(pid, 0)[1])
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=30)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) == signal.SIGTERM  # wait status: killed by SIGTERM
