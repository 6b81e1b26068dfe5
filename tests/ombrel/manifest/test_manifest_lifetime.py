"""No manifest job outlives its run: whatever ends the supervisor ends the job, what
the job leaves in its group ends with it, and a repeated stop signal ends the group at
once, a closing job too. Each case with and without a pseudo-terminal."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import psutil
import pytest

from manifest_driving import wait_until

MODES = pytest.mark.parametrize("terminal", [False, True], ids=["no-terminal", "terminal"])

# The job writes its process group id (the relay's pid) to ./pgid.
WRITE_PGID = "cut -d' ' -f5 /proc/$$/stat > pgid.tmp && mv pgid.tmp pgid\n"


def group_members(pgid):
    members = []
    for process in psutil.process_iter(["pid"]):
        try:
            if os.getpgid(process.pid) == pgid and process.status() != psutil.STATUS_ZOMBIE:
                members.append(process.pid)
        except (OSError, psutil.Error):
            continue
    return members


def gone(pgid, seconds=5.0):
    deadline = time.monotonic() + seconds
    while group_members(pgid) and time.monotonic() < deadline:
        time.sleep(0.05)
    return group_members(pgid) == []


def ended(pid):
    """Whether `pid` has ended (a zombie that its new parent did not collect yet, too)."""
    try:
        return psutil.Process(pid).status() == psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return True


def warnings(result):
    return [message for level, message in result["logs"] if level == "WARNING"]


@MODES
@pytest.mark.parametrize("signum, target", [
    (signal.SIGKILL, "process"),
    (signal.SIGKILL, "group"),
    (signal.SIGUSR1, "process"),
    (signal.SIGHUP, "process"),
    (signal.SIGQUIT, "group"),
])
def test_the_job_does_not_outlive_its_supervisor(job, run_driver, tmp_path, terminal, signum,
                                                 target):
    run = run_driver(job(WRITE_PGID + "sleep 300 &\ntouch ready\nsleep 300\n"),
                     terminal=terminal)
    wait_until((tmp_path / "ready").exists, what="the job")
    pgid = int((tmp_path / "pgid").read_text())
    try:
        if target == "group":
            os.killpg(run.process.pid, signum)
        else:
            run.signal(signum)
        assert gone(pgid), f"the job's group {pgid} outlived its supervisor"
    finally:
        if group_members(pgid):
            os.killpg(pgid, signal.SIGKILL)


@MODES
@pytest.mark.parametrize("signum", [signal.SIGHUP, signal.SIGQUIT], ids=["SIGHUP", "SIGQUIT"])
def test_hang_up_and_quit_stop_the_job_as_sigterm(job, run_driver, tmp_path, terminal, signum):
    run = run_driver(job("trap 'exit 5' TERM\ntouch ready\nwhile :; do sleep 0.05; done\n"),
                     terminal=terminal)
    wait_until((tmp_path / "ready").exists, what="the job")
    run.signal(signum)
    result = run.finish()
    assert (result["error"], result["status"]) == (None, 5)
    assert all(result["restored"].values()), result["restored"]


def test_ctrl_backslash_at_the_terminal_stops_the_job_as_sigquit_to_the_supervisor(
        job, run_driver, tmp_path):
    """Ctrl-\\ reaches the job's group rather than the supervisor; it stops the job the
    same way as SIGQUIT sent to the supervisor does (the case above)."""
    run = run_driver(job("trap 'exit 5' TERM\ntouch ready\nwhile :; do sleep 0.05; done\n"),
                     terminal=True)
    wait_until((tmp_path / "ready").exists, what="the job")
    run.write(b"\x1c")
    result = run.finish()
    assert (result["error"], result["status"]) == (None, 5)
    assert all(result["restored"].values()), result["restored"]


@MODES
def test_what_the_job_leaves_in_its_group_ends_with_it(job, run_driver, tmp_path, terminal):
    jobfile = job(WRITE_PGID + "sleep 300 &\necho $! > helper\nnohup sleep 300 >/dev/null &\n"
                  "exit 0\n")
    result = run_driver(jobfile, terminal=terminal).finish()
    pgid = int((tmp_path / "pgid").read_text())
    assert (result["error"], result["status"]) == (None, 0)
    mode = "Interactive" if terminal else "Non-interactive"
    assert warnings(result) == [
        f"{mode} manifest signal relay exited while the job process group was still "
        f"running; sending SIGKILL to process group {pgid}."]
    assert ended(int((tmp_path / "helper").read_text()))
    assert gone(pgid, 0)


# A job that closes for 3 seconds after its first stop signal and ignores the rest.
CLOSING = (WRITE_PGID + "trap 'trap \"\" INT TERM; sleep 3; touch closed; exit 7' INT TERM\n"
           "touch ready\nwhile :; do sleep 0.05; done\n")


@MODES
@pytest.mark.parametrize("first, second, escalation", [
    (signal.SIGINT, signal.SIGINT, "Additional SIGINT received"),
    (signal.SIGTERM, signal.SIGTERM, "Additional SIGTERM received"),
    (signal.SIGINT, signal.SIGTERM, None),
], ids=["SIGINT", "SIGTERM", "SIGINT-then-SIGTERM"])
def test_a_second_signal_ends_the_group_at_once(job, run_driver, tmp_path, terminal, first,
                                                second, escalation):
    """As its message promises ("hit CTRL-C again to fully interrupt this process"): the
    job's close is its own to bound, and nothing of its group is left."""
    run = run_driver(job(CLOSING), terminal=terminal)
    wait_until((tmp_path / "ready").exists, what="the job")
    pgid = int((tmp_path / "pgid").read_text())
    run.signal(first)
    run.read_until("LOG DEBUG PID-")
    run.signal(second)
    result = run.finish()
    assert (result["error"], result["status"]) == (None, -9)
    assert not (tmp_path / "closed").exists()
    assert warnings(result) == ([f"{escalation}; sending SIGKILL to manifest process group "
                                 f"{pgid}."] if escalation else [])
    assert gone(pgid, 0)


# ---------------------------------------------------------------- a whole run

# A task that takes its time to stop (it ignores SIGINT and SIGTERM, so the run's close
# waits for the forced stop), with a helper in a session of its own.
HELPER_SCRIPT = """
import os, signal, subprocess, time

from zelkor import morvit


class LeavesAHelper(morvit.Testcase):
    @morvit.test
    def start(self):
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        subprocess.Popen(["setsid", "bash", "-c", "echo $$ > helper.pid; exec sleep 300"])
        while not os.path.exists("helper.pid"):
            time.sleep(0.02)
        open("ready", "w").close()
        time.sleep(300)
"""

HELPER_JOB = """
import os

from zelkor.ombrel import run


def main():
    run(os.path.join(os.path.dirname(os.path.abspath(__file__)), "helper_task.py"))
"""


@pytest.mark.parametrize("presses, status", [(1, 1), (2, 128 + signal.SIGKILL)],
                         ids=["ctrl-c", "ctrl-c twice"])
def test_a_run_under_the_manifest_closes_or_is_ended_at_once(tmp_path, presses, status):
    """Ctrl+C stops `zelkor run job`, whose close writes the report; a second one ends
    the run at once. Either way nothing of the run is left, the task's helper in a
    session of its own neither."""
    (tmp_path / "helper_task.py").write_text(textwrap.dedent(HELPER_SCRIPT))
    (tmp_path / "job.py").write_text(textwrap.dedent(HELPER_JOB))
    (tmp_path / "job.tem").write_text(
        f"command: {sys.executable} -m zelkor run job\n"
        "arguments: [--no-mail, --sabrin-dir, runs/here]\n")
    with open(tmp_path / "output", "w+b") as output:
        process = subprocess.Popen([sys.executable, "-m", "zelkor", "run", "manifest", "job.tem"],
                                   cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=output,
                                   stderr=subprocess.STDOUT, start_new_session=True)
        helper = None
        try:
            wait_until(lambda: (tmp_path / "ready").exists(), timeout=60, what="the task")
            wait_until(lambda: (tmp_path / "helper.pid").read_text().strip(),
                       what="the task's helper")
            helper = int((tmp_path / "helper.pid").read_text())
            for _ in range(presses):  # Ctrl+C reaches the whole foreground group
                os.killpg(process.pid, signal.SIGINT)
                time.sleep(0.3)
            process.wait(timeout=60)
            output.seek(0)
            text = output.read().decode(errors="replace")
            assert process.returncode == status, text
            assert ("Additional SIGINT received" in text) is (presses > 1)
            if presses == 1:
                assert (tmp_path / "runs" / "here" / "results.json").exists(), text
            wait_until(lambda: ended(helper), timeout=10, what="the task's helper to end")
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
            if helper and not ended(helper):
                os.kill(helper, signal.SIGKILL)
