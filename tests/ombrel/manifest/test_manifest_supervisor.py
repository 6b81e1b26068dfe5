"""run_job: the job under the relay, signal escalation and clean-up, each case in a
driver process of its own (real bash, real signals, a real pseudo-terminal)."""

import signal
import sys

import pytest

from manifest_driving import wait_until

MODES = pytest.mark.parametrize("terminal", [False, True], ids=["no-terminal", "terminal"])

# The job writes its process group id (the relay's pid) to ./pgid.
WRITE_PGID = "cut -d' ' -f5 /proc/$$/stat > pgid.tmp && mv pgid.tmp pgid\n"


def pgid_of(tmp_path):
    return int((tmp_path / "pgid").read_text())


def assert_restored(result):
    assert result["restored"] == {"handlers": True, "fds": True, "foreground": True,
                                  "sigmask": True, "modes": True}


def messages(result, level):
    return [message for record_level, message in result["logs"] if record_level == level]


@MODES
@pytest.mark.parametrize("body, status", [
    ("exit 0", 0),
    ("exit 3", 3),
    ("kill -INT $$", -2),
    ("kill -KILL $$", -9),
    ("kill -TERM $$", -15),
])
def test_the_jobs_status_is_returned(job, run_driver, terminal, body, status):
    result = run_driver(job(body + "\n"), terminal=terminal).finish()
    assert (result["error"], result["status"]) == (None, status)
    assert messages(result, "WARNING") == []
    assert_restored(result)


@MODES
def test_one_sigterm_reaches_the_jobs_trap_at_once(job, run_driver, tmp_path, terminal):
    jobfile = job("trap 'exit 5' TERM\ntouch ready\nwhile :; do sleep 0.05; done\n")
    run = run_driver(jobfile, terminal=terminal)
    wait_until((tmp_path / "ready").exists, what="the job")
    run.signal(signal.SIGTERM)
    result = run.finish()
    assert (result["error"], result["status"]) == (None, 5)
    assert result["seconds"] < 20
    assert messages(result, "DEBUG") == [
        f"PID-{run.process.pid} received SIGTERM: forwarding SIGTERM to manifest job process group"]
    assert_restored(result)


@MODES
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_job_that_ignores_the_signal_is_killed_after_the_grace(job, run_driver, tmp_path,
                                                                   terminal, signum):
    jobfile = job(WRITE_PGID + "trap '' INT TERM\ntouch ready\nsleep 30\n")
    run = run_driver(jobfile, terminal=terminal, shutdown_timeout=0.5)
    wait_until((tmp_path / "ready").exists, what="the job")
    run.signal(signum)
    result = run.finish()
    assert (result["error"], result["status"]) == (None, -9)
    assert messages(result, "WARNING") == [
        f"Manifest job did not exit within 0.5 seconds after {signum.name}; "
        f"sending SIGKILL to process group {pgid_of(tmp_path)}."]
    assert_restored(result)


@MODES
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_second_signal_sends_sigkill_at_once(job, run_driver, tmp_path, terminal, signum):
    jobfile = job(WRITE_PGID + "trap '' INT TERM\ntouch ready\nsleep 30\n")
    run = run_driver(jobfile, terminal=terminal, shutdown_timeout=60)
    wait_until((tmp_path / "ready").exists, what="the job")
    run.signal(signum)
    run.read_until("LOG DEBUG PID-")  # the first one has been taken
    run.signal(signum)
    result = run.finish()
    assert (result["error"], result["status"]) == (None, -9)
    assert result["seconds"] < 10  # far from the grace period
    name = "SIGINT" if signum == signal.SIGINT else "SIGTERM"
    assert messages(result, "WARNING") == [
        f"Additional {name} received; sending SIGKILL to manifest process group "
        f"{pgid_of(tmp_path)}."]
    assert_restored(result)


@MODES
@pytest.mark.parametrize("signals, status, shutdown", [
    ("INT", -2, "SIGINT"),
    ("TERM", -15, "SIGTERM"),
    ("TERM INT", -2, "SIGINT"),
])
def test_signals_before_the_job_is_ready_are_replayed(job, run_driver, tmp_path, terminal,
                                                      signals, status, shutdown):
    from zelkor.ombrel.manifest import _tremond

    relay = tmp_path / "signalling_relay"
    relay.write_text("#!/bin/sh\n"
                     + "".join(f"kill -{name} $PPID\n" for name in signals.split())
                     + f"sleep 0.2\nexec {_tremond.RELAY_PROGRAM} \"$@\"\n")
    relay.chmod(0o755)
    run = run_driver(job("sleep 20\n"), terminal=terminal, relay_program=str(relay))
    result = run.finish()
    assert (result["error"], result["status"]) == (None, status)
    assert [m.split(" ", 1)[1] for m in messages(result, "DEBUG")] == [
        {"SIGINT": "received CTRL-C (SIGINT): hit CTRL-C again to fully interrupt this process",
         "SIGTERM": "received SIGTERM: forwarding SIGTERM to manifest job process group"}[shutdown]]
    assert_restored(result)


@pytest.mark.parametrize("helper, status, error", [
    # An adopted zombie of the supervisor's own is reaped, not waited for.
    ({"zombie": "supervisor"}, -9, None),
    # A zombie that nobody reaps has ended: the group is over.
    ({"zombie": "other"}, -9, None),
    # A member that lives on keeps the group alive beyond SIGKILL.
    ({"survivor": True}, None, "RuntimeError"),
], ids=["own-zombie", "unreaped-zombie", "survivor"])
def test_a_group_after_sigkill(job, run_driver, tmp_path, helper, status, error):
    jobfile = job(WRITE_PGID + "trap '' TERM\ntouch ready\nsleep 30\n")
    run = run_driver(jobfile, shutdown_timeout=0.3, kill_timeout=2,
                     pgid_file=str(tmp_path / "pgid"), **helper)
    wait_until(lambda: (tmp_path / "pgid.joined").exists() and (tmp_path / "ready").exists(),
               what="the job and the group's helper")
    run.signal(signal.SIGTERM)
    result = run.finish()
    assert (result["status"], result["error"]) == (status, error)
    if error:
        assert result["message"] == (
            f"Manifest job process group {pgid_of(tmp_path)} did not exit after SIGKILL.")
        assert result["cause"] == "TimeoutExpired"
    else:
        assert result["seconds"] < 1.5, "waited for a group of zombies"
    assert_restored(result)


@MODES
def test_a_caller_that_ignores_sigchld_gets_the_jobs_status(job, run_driver, terminal):
    result = run_driver(job("exit 3\n"), terminal=terminal, sigchld_ignored=True).finish()
    assert (result["error"], result["status"]) == (None, 3)
    assert_restored(result)


FAILING_RELAYS = {
    "exits": "exit 1\n",
    "silent": "exec sleep 30\n",
    # writes a byte other than READY to the first descriptor argument
    "wrong-byte": 'for a in "$@"; do case $a in *[!0-9]*) ;; *) eval "printf I >&$a"; break;; '
                  "esac; done\nsleep 30\n",
}


@MODES
@pytest.mark.parametrize("relay_kind", sorted(FAILING_RELAYS))
def test_a_relay_that_does_not_report_ready(job, run_driver, tmp_path, terminal, relay_kind):
    relay = tmp_path / "relay"
    relay.write_text("#!/bin/sh\n" + FAILING_RELAYS[relay_kind])
    relay.chmod(0o755)
    result = run_driver(job("exit 0\n"), terminal=terminal, relay_program=str(relay),
                        kill_timeout=0.5).finish()
    assert result["error"] == "RuntimeError"
    assert result["message"] == ("Interactive manifest job signal relay did not start."
                                 if terminal else
                                 "Non-interactive manifest signal relay did not start.")
    assert messages(result, "WARNING") == []
    assert_restored(result)


@MODES
def test_a_missing_job_directory_is_the_start_error(job, run_driver, tmp_path, terminal):
    result = run_driver(job("exit 0\n"), terminal=terminal,
                        jobpath=str(tmp_path / "missing")).finish()
    assert result["error"] == "FileNotFoundError"
    assert str(tmp_path / "missing") in result["message"]
    assert_restored(result)


@pytest.mark.parametrize("sigpipe_default", [False, True], ids=["ignored", "default"])
def test_a_relay_that_closes_its_command_pipe(job, run_driver, tmp_path, sigpipe_default):
    """START meets a closed pipe: the write fails, whatever SIGPIPE's disposition."""
    from zelkor.ombrel.manifest import _tremond

    relay = tmp_path / "deaf_relay"
    relay.write_text(f"#!{sys.executable}\n"
                     "import os, sys, time\n"
                     "os.setpgid(0, 0)\n"
                     "os.close(int(sys.argv[3]))\n"
                     f"os.write(int(sys.argv[2]), {_tremond.READY!r})\n"
                     "time.sleep(30)\n")
    relay.chmod(0o755)
    result = run_driver(job("exit 0\n"), terminal=True, relay_program=str(relay),
                        kill_timeout=2, sigpipe_default=sigpipe_default).finish()
    assert result["error"] == "BrokenPipeError"
    assert messages(result, "WARNING") == []
    assert_restored(result)


class TestUnderATerminal:
    def test_the_job_owns_the_terminal_and_reads_a_line(self, job, run_driver):
        run = run_driver(job("read -r pgrp tpgid < <(cut -d' ' -f5,8 /proc/$$/stat)\n"
                             "echo \"owner=$((pgrp == tpgid))\"\n"
                             "read -r line\necho \"got:$line\"\n"), terminal=True)
        run.read_until("owner=")
        run.write(b"hello\n")
        result = run.finish()
        assert b"owner=1" in run.output and b"got:hello" in run.output
        assert (result["error"], result["status"]) == (None, 0)
        assert_restored(result)

    def test_ctrl_c_reaches_the_job(self, job, run_driver):
        run = run_driver(job("trap 'exit 7' INT\necho ready\nwhile :; do sleep 0.05; done\n"),
                         terminal=True)
        run.read_until("ready")
        run.write(b"\x03")
        result = run.finish()
        assert (result["error"], result["status"]) == (None, 7)
        assert messages(result, "DEBUG") == [
            f"PID-{run.process.pid} received CTRL-C (SIGINT): hit CTRL-C again to fully "
            "interrupt this process"]
        assert_restored(result)

    def test_the_terminal_modes_come_back_after_an_interrupted_job(self, job, run_driver):
        run = run_driver(job("stty -echo -icanon\necho ready\nwhile :; do sleep 0.05; done\n"),
                         terminal=True)
        run.read_until("ready")
        run.write(b"\x03")
        result = run.finish()
        assert (result["error"], result["status"]) == (None, -2)
        assert_restored(result)

    def test_a_second_ctrl_c_kills_the_group(self, job, run_driver, tmp_path):
        run = run_driver(job(WRITE_PGID + "trap 'echo trapped' INT\necho ready\n"
                             "while :; do sleep 0.05; done\n"), terminal=True)
        run.read_until("ready")
        run.write(b"\x03")
        # Two SIGINTs that reach the relay before it runs are one: wait until the
        # supervisor has taken the first.
        run.read_until("LOG DEBUG PID-")
        run.write(b"\x03")
        result = run.finish()
        assert (result["error"], result["status"]) == (None, -9)
        assert messages(result, "WARNING") == [
            "Additional SIGINT received; sending SIGKILL to manifest process group "
            f"{pgid_of(tmp_path)}."]
        assert_restored(result)


@pytest.mark.parametrize("survivor, status, error", [
    (False, 0, None),
    (True, None, "RuntimeError"),
])
def test_a_relay_that_ends_before_its_group(job, run_driver, tmp_path, survivor, status, error):
    jobfile = job(WRITE_PGID + "while [ ! -e pgid.joined ]; do sleep 0.01; done\n"
                  "sleep 30 &\nexit 0\n")
    if not survivor:
        (tmp_path / "pgid.joined").touch()
    result = run_driver(jobfile, terminal=True, kill_timeout=0.5, survivor=survivor,
                        pgid_file=str(tmp_path / "pgid")).finish()
    group = pgid_of(tmp_path)
    assert (result["status"], result["error"]) == (status, error)
    assert messages(result, "WARNING") == [
        "Interactive manifest signal relay exited while the job process group was still "
        f"running; sending SIGKILL to process group {group}."]
    if error:
        assert result["message"] == (
            f"Manifest job process group {group} did not exit after signal relay failure.")
        assert result["cause"] == "TimeoutExpired"
    assert_restored(result)


def test_a_signal_during_the_final_wait_does_not_end_it(job, run_driver, tmp_path):
    jobfile = job(WRITE_PGID + "trap '' INT\ntouch ready\nsleep 30\n")
    run = run_driver(jobfile, kill_timeout=1.5, survivor=True,
                     pgid_file=str(tmp_path / "pgid"))
    wait_until((tmp_path / "pgid.joined").exists, what="the survivor")
    run.signal(signal.SIGINT)
    run.read_until("LOG DEBUG PID-")
    run.signal(signal.SIGINT)
    run.read_until("LOG WARNING Additional SIGINT")
    run.signal(signal.SIGTERM)  # starts a SIGTERM shutdown while run_job waits after SIGKILL
    result = run.finish()
    assert (result["error"], result["message"]) == (
        "RuntimeError",
        f"Manifest job process group {pgid_of(tmp_path)} did not exit after SIGKILL.")
    # the supervisor's pid as its own pid namespace numbers it
    assert messages(result, "DEBUG")[-1].endswith(
        " received SIGTERM: forwarding SIGTERM to manifest job process group")
    assert_restored(result)
