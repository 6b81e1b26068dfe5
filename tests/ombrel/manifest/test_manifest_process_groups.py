"""The supervisor's process-group primitives and relay start-up, on real relays."""

import fcntl
import os
import signal
import subprocess

import pytest

from zelkor.ombrel.manifest import _sentrel


@pytest.fixture
def sleeping_relay(job, tmp_path):
    """A started non-interactive relay whose job sleeps; its group is killed afterwards."""
    process = _sentrel._start_noninteractive_relay(job("sleep 30\n"), str(tmp_path))
    yield process
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def open_fds(pid="self"):
    """Descriptor numbers, leaving out pidfds (a handle's own, not a pipe) and the one
    that listing the directory used."""
    directory = f"/proc/{pid}/fd"
    fds = []
    for fd in os.listdir(directory):
        try:
            target = os.readlink(os.path.join(directory, fd))
        except FileNotFoundError:
            continue
        if "pidfd" not in target:
            fds.append(fd)
    return sorted(fds, key=int)


def test_noninteractive_start_keeps_no_descriptor(job, tmp_path):
    before = open_fds()
    process = _sentrel._start_noninteractive_relay(jobfile=job("exit 3\n"), jobpath=str(tmp_path))
    assert open_fds() == before
    assert process.args[1:3] == ["--start-process-group", str(tmp_path / "job.sh")]
    assert process.wait() == 3 and process.returncode == 3


def test_interactive_start_hands_over_two_nonblocking_ends(job, tmp_path):
    process, notification_fd, command_fd = _sentrel._start_interactive_relay(
        job("exit 0\n"), str(tmp_path))
    try:
        for fd in (notification_fd, command_fd):
            assert fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_NONBLOCK
            assert fcntl.fcntl(fd, fcntl.F_GETFD) & fcntl.FD_CLOEXEC
        assert open_fds(process.pid) == ["0", "1", "2", *process.args[2:4]]
    finally:
        os.close(command_fd)  # the relay ends its group when the supervisor goes
        assert process.wait(timeout=5) == -signal.SIGKILL
        os.close(notification_fd)


def test_a_missing_job_directory(job, tmp_path):
    before = open_fds()
    with pytest.raises(FileNotFoundError) as raised:
        _sentrel._start_interactive_relay(job("exit 0\n"), str(tmp_path / "missing"))
    assert raised.value.filename == str(tmp_path / "missing")
    assert open_fds() == before


def test_waiting_for_a_running_group(sleeping_relay):
    calls = []
    with pytest.raises(_sentrel.TimeoutExpired) as raised:
        _sentrel._wait_for_process_group(sleeping_relay, 0, lambda: calls.append(1))
    assert (raised.value.cmd, raised.value.timeout, calls) == (sleeping_relay.args, 0, [1])
    with pytest.raises(_sentrel._ManifestInterrupt):
        _sentrel._wait_for_process_group(sleeping_relay, 5, stop_waiting=lambda: True)
    assert _sentrel._process_group_exists(sleeping_relay)


def test_waiting_for_an_ended_group(sleeping_relay):
    assert _sentrel._signal_process_group(sleeping_relay, signal.SIGKILL) is True
    assert _sentrel._wait_for_process_group(sleeping_relay, 5) == -signal.SIGKILL
    # once reaped and gone: at once, even with no time left and a callback that says stop
    assert _sentrel._wait_for_process_group(sleeping_relay, 0, lambda: True) == -signal.SIGKILL
    assert _sentrel._process_group_exists(sleeping_relay) is False
    assert _sentrel._signal_process_group(sleeping_relay, signal.SIGTERM) is False


def test_terminating_a_starting_relay(sleeping_relay):
    assert _sentrel._terminate_starting_relay(sleeping_relay) == -signal.SIGKILL


def test_terminating_a_relay_that_leads_no_group():
    child = subprocess.Popen(["sleep", "30"])
    assert _sentrel._terminate_starting_relay(child) == -signal.SIGKILL


def test_close_times_and_an_interrupt_no_os_error_handler_takes():
    assert (_sentrel.MANIFEST_SHUTDOWN_TIMEOUT, _sentrel.MANIFEST_KILL_TIMEOUT) == (60, 5)
    assert not issubclass(_sentrel._ManifestInterrupt, OSError)
    assert issubclass(_sentrel._ManifestInterrupt, Exception)
