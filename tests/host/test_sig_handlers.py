"""The job process's handling of stop signals, and what forked processes get back."""

import logging
import signal
import subprocess
import sys
import textwrap

import pytest

from zelkor.utils import sig_handlers
from zelkor.utils.sig_handlers import StopRequests

LOGGER = "zelkor.utils.sig_handlers"


@pytest.fixture
def saved_handlers():
    """The test process's own handlers come back after the test."""
    saved = {signum: signal.getsignal(signum) for signum in sig_handlers.STOP_SIGNALS}
    yield
    for signum, handler in saved.items():
        signal.signal(signum, handler)


def test_first_request_interrupts_and_later_ones_are_noted(monkeypatch, caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    requests = StopRequests()
    with pytest.raises(KeyboardInterrupt):
        requests(signal.SIGTERM, None)
    assert requests(signal.SIGINT, None) is None
    assert requests(signal.SIGINT, None) is None
    assert [record.getMessage() for record in caplog.records] == [
        "SIGTERM received: stopping the run as for Ctrl+C",
        "SIGINT received: the run is already stopping and ends shortly",
        "SIGINT received: the run is already stopping and ends shortly",
    ]
    # a request long after the first interrupts again: job code may have swallowed it
    monkeypatch.setattr(sig_handlers, "STOP_QUIET_SECONDS", 0)
    with pytest.raises(KeyboardInterrupt):
        requests(signal.SIGHUP, None)


def test_ctrl_c_interrupts_without_a_message_and_hold_quiets_requests(caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    with pytest.raises(KeyboardInterrupt):
        StopRequests()(signal.SIGINT, None)
    assert caplog.records == []
    held = StopRequests()
    held.hold()
    assert held(signal.SIGTERM, None) is None


def test_signals_started_ignored_stay_ignored(saved_handlers):
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    requests = sig_handlers.install_stop_handlers()
    assert signal.getsignal(signal.SIGHUP) == signal.SIG_IGN
    assert signal.getsignal(signal.SIGINT) is requests
    assert signal.getsignal(signal.SIGTERM) is requests


@pytest.mark.parametrize("own_sigterm", [False, True], ids=["job's handler", "own handler"])
def test_task_process_gets_the_default_handling_back(saved_handlers, own_sigterm):
    sig_handlers.install_stop_handlers()

    def own(signum, frame):
        pass

    if own_sigterm:
        signal.signal(signal.SIGTERM, own)
    sig_handlers.restore_sigint_handler()
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    assert signal.getsignal(signal.SIGHUP) == signal.SIG_DFL
    assert signal.getsignal(signal.SIGTERM) == (own if own_sigterm else signal.SIG_DFL)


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
