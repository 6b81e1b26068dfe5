"""The relay program: READY handshake, the job's process group and signal state, exit
status propagation, and the interactive relay's command pipe."""

import os
import select
import signal
import subprocess
import sys
import time

import pytest

from manifest_driving import wait_until
from zelkor.ombrel.manifest import _tremond

# Starts the relay as a supervisor does: SIGINT blocked, optionally already pending.
START_BLOCKED = """
import os, signal, sys
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
if sys.argv[1] == "pending":
    os.kill(os.getpid(), signal.SIGINT)
os.execv(sys.argv[2], sys.argv[2:])
"""

SIGINT_BIT = 1 << (signal.SIGINT - 1)
SIGPIPE_BIT = 1 << (signal.SIGPIPE - 1)


def start_relay(args, pass_fds, cwd, pending_sigint=False):
    command = [sys.executable, "-c", START_BLOCKED, "pending" if pending_sigint else "-",
               _tremond.RELAY_PROGRAM, *args]
    return subprocess.Popen(command, pass_fds=pass_fds, cwd=cwd, stderr=subprocess.PIPE)


def noninteractive(jobfile, cwd, pending_sigint=False):
    """(relay, notification read end) of a non-interactive relay."""
    read_end, write_end = os.pipe()
    relay = start_relay(["--start-process-group", jobfile, str(write_end)], [write_end], cwd,
                        pending_sigint)
    os.close(write_end)
    return relay, read_end


class Interactive:
    """An interactive relay with its two pipes, seen from the supervisor's side."""

    def __init__(self, jobfile, cwd, pending_sigint=False):
        self.notification, notification_write = os.pipe()
        command_read, self.command = os.pipe()
        self.relay = start_relay([jobfile, str(notification_write), str(command_read)],
                                 [notification_write, command_read], cwd, pending_sigint)
        os.close(notification_write)
        os.close(command_read)

    def read_notification(self, timeout=10.0):
        readable, _, _ = select.select([self.notification], [], [], timeout)
        return os.read(self.notification, 1) if readable else None

    def send(self, command):
        os.write(self.command, command)

    def job_child(self):
        children = f"/proc/{self.relay.pid}/task/{self.relay.pid}/children"
        return int(open(children).read().split()[0])

    def close(self):
        for fd in (self.notification, self.command):
            try:
                os.close(fd)
            except OSError:
                pass
        if self.relay.poll() is None:
            os.killpg(self.relay.pid, signal.SIGKILL)
        self.relay.wait()


@pytest.fixture
def interactive(tmp_path):
    relays = []

    def start(jobfile, **options):
        relay = Interactive(jobfile, str(tmp_path), **options)
        relays.append(relay)
        return relay

    yield start
    for relay in relays:
        relay.close()


def process_state(pid):
    try:
        return open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return None


# Builtins only: bash blocks signals and holds pipe ends while it forks, so nothing
# here may start another process before the job's state is read. (The glob's own
# directory descriptor is closed by the time the test for existence runs.)
REPORT = (
    "read -r -a stat < /proc/$$/stat\n"
    "for fd in /proc/$$/fd/*; do [[ -e $fd ]] && fds+=(${fd##*/}); done\n"
    "while read -r key value; do\n"
    "  case $key in SigBlk:|SigIgn:) signals+=($value);; esac\n"
    "done < /proc/$$/status\n"
    "echo \"${stat[0]} ${stat[4]} ${signals[*]} ${fds[*]##*/} $PWD\" > report\n"
)


def read_report(tmp_path):
    pid, pgrp, blocked, ignored, *rest = (tmp_path / "report").read_text().split(" ")
    fds, cwd = [], ""
    for index, word in enumerate(rest):
        if word.startswith("/"):
            cwd = " ".join(rest[index:]).rstrip("\n")
            break
        fds.append(word)
    return {"pid": int(pid), "pgrp": int(pgrp), "cwd": cwd, "blocked": int(blocked, 16),
            "ignored": int(ignored, 16), "fds": sorted(fds, key=int)}


@pytest.mark.parametrize("pending_sigint", [False, True], ids=["plain", "pending-SIGINT"])
def test_noninteractive_relay_becomes_the_job_in_its_own_group(job, tmp_path, pending_sigint):
    relay, notification = noninteractive(job(REPORT), str(tmp_path), pending_sigint)
    assert os.read(notification, 1) == _tremond.READY
    assert os.read(notification, 1) == b""  # end of file: the relay closed its end
    os.close(notification)
    assert relay.wait(timeout=10) == 0  # a SIGINT pending at the start is discarded
    report = read_report(tmp_path)
    assert report["pid"] == report["pgrp"] == relay.pid
    assert report["cwd"] == str(tmp_path)
    assert report["blocked"] & SIGINT_BIT == 0
    assert report["ignored"] & (SIGINT_BIT | SIGPIPE_BIT) == 0
    assert report["fds"] == ["0", "1", "2", "255"]  # 255: bash's own script descriptor


@pytest.mark.parametrize("pending_sigint", [False, True], ids=["plain", "pending-SIGINT"])
def test_interactive_job_child_runs_in_the_relays_group(job, tmp_path, interactive,
                                                        pending_sigint):
    relay = interactive(job(REPORT), pending_sigint=pending_sigint)
    assert relay.read_notification() == _tremond.READY
    relay.send(_tremond.START)
    assert relay.relay.wait(timeout=10) == 0
    report = read_report(tmp_path)
    assert report["pgrp"] == relay.relay.pid != report["pid"]
    assert report["cwd"] == str(tmp_path)
    assert report["blocked"] & SIGINT_BIT == 0
    assert report["ignored"] & (SIGINT_BIT | SIGPIPE_BIT) == 0
    assert report["fds"] == ["0", "1", "2", "255"]


@pytest.mark.parametrize("body, status", [
    ("exit 0", 0), ("exit 3", 3), ("kill -TERM $$", -15), ("kill -KILL $$", -9),
])
def test_the_relay_ends_like_its_job(job, tmp_path, interactive, body, status):
    relay, notification = noninteractive(job(body + "\n"), str(tmp_path))
    assert os.read(notification, 1) == _tremond.READY
    os.close(notification)
    assert relay.wait(timeout=10) == status

    relay = interactive(job(body + "\n"))
    assert relay.read_notification() == _tremond.READY
    relay.send(_tremond.START)
    assert relay.relay.wait(timeout=10) == status


def test_interactive_relay_serves_the_command_pipe(job, tmp_path, interactive):
    relay = interactive(job("trap 'echo INT >> got' INT\ntrap 'echo TERM >> got' TERM\n"
                            "touch started\nwhile :; do sleep 0.05; done\n"))
    assert relay.read_notification() == _tremond.READY
    child = relay.job_child()
    time.sleep(0.3)
    assert process_state(child) == "T" and not (tmp_path / "started").exists()

    relay.send(b"X")  # not a command: ignored
    relay.send(_tremond.START)
    wait_until((tmp_path / "started").exists, what="the job")
    got = tmp_path / "got"
    for command, line in ((_tremond.FORWARD_SIGINT, "INT"), (_tremond.FORWARD_SIGTERM, "TERM")):
        relay.send(command)
        wait_until(lambda: got.exists() and line in got.read_text().split(), what=line)
    # The relay's own copy of a forwarded SIGINT is not reported back ...
    assert relay.read_notification(timeout=0.3) is None
    # ... one that reaches it from elsewhere is.
    os.killpg(relay.relay.pid, signal.SIGINT)
    assert relay.read_notification() == _tremond.SIGINT_RECEIVED
    assert relay.relay.poll() is None

    os.close(relay.command)  # the supervisor has gone: the whole group is killed
    assert relay.relay.wait(timeout=10) == -signal.SIGKILL
    wait_until(lambda: process_state(child) in (None, "Z"), what="the job's end")


@pytest.mark.parametrize("args", [
    [],
    ["--start-process-group", "job.sh"],
    ["--start-process-group", "job.sh", "seven"],
    ["job.sh", "3"],
    ["job.sh", "3", "x"],
], ids=["none", "missing-descriptor", "bad-descriptor", "missing-command", "bad-command"])
def test_bad_relay_arguments_exit_1_with_a_diagnostic(tmp_path, args):
    relay = subprocess.run([_tremond.RELAY_PROGRAM, *args], cwd=tmp_path, capture_output=True,
                           timeout=10)
    assert relay.returncode == 1
    assert relay.stderr.startswith(_tremond.RELAY_PROGRAM.encode() + b": ")


def test_bash_that_cannot_be_started_gives_status_1(job, tmp_path):
    read_end, write_end = os.pipe()
    relay = subprocess.Popen([_tremond.RELAY_PROGRAM, "--start-process-group", job("exit 0\n"),
                              str(write_end)], pass_fds=[write_end], cwd=tmp_path,
                             env={"PATH": str(tmp_path)}, stderr=subprocess.PIPE)
    os.close(write_end)
    assert os.read(read_end, 1) == _tremond.READY
    os.close(read_end)
    assert relay.wait(timeout=10) == 1


@pytest.mark.parametrize("returncode, status", [(0, 0), (3, 3), (-2, -2), (-15, -15), (-9, -9)])
def test_exit_with_returncode(returncode, status):
    # Handlers are installed for SIGINT (Python's) and SIGTERM: the job's signal wins.
    code = ("import signal, sys\n"
            "from zelkor.ombrel.manifest._tremond import _exit_with_returncode\n"
            "signal.signal(signal.SIGTERM, lambda *args: None)\n"
            "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})\n"
            f"sys.exit(_exit_with_returncode({returncode}))\n")
    assert subprocess.run([sys.executable, "-c", code], timeout=30).returncode == status


def test_module_constants_and_program():
    assert (_tremond.READY, _tremond.SIGINT_RECEIVED, _tremond.FORWARD_SIGINT,
            _tremond.FORWARD_SIGTERM, _tremond.START) == (b"R", b"I", b"I", b"T", b"S")
    assert os.access(_tremond.RELAY_PROGRAM, os.X_OK)
    assert os.path.dirname(_tremond.RELAY_PROGRAM) == os.path.dirname(_tremond.__file__)
