"""The `zelkor` program: it holds the stop signals from its first instant until the
runner handles them, and what the command starts inherits neither that hold nor the
variable that names it; the caller's own ignored and blocked signals stay as they were.
The program runs the Python half beside its own file, also through a link."""

import os
import shutil
import signal
import subprocess
import sys

import pytest

from zelkor.utils import start_hold

from helpers.command import ZELKOR

# The job file and a program it starts say what they inherited.
STATE = ("import os, signal; "
         "print('{who}', sorted(int(s) for s in signal.pthread_sigmask(signal.SIG_BLOCK, [])), "
         "signal.getsignal(signal.SIGHUP) == signal.SIG_IGN, "
         "os.environ.get('ZELKOR_HELD_SIGNALS'), flush=True)")
JOB = f"""
import subprocess, sys


def main():
    {STATE.format(who="JOB")}
    subprocess.run([sys.executable, "-c", {STATE.format(who="CHILD")!r}], check=True)
"""


def caller_ignores_sighup_and_blocks_sigquit():
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGQUIT})


@pytest.mark.parametrize("caller, blocked, hup_ignored", [
    (None, [], False),
    (caller_ignores_sighup_and_blocks_sigquit, [signal.SIGQUIT], True),
], ids=["plain", "nohup-and-blocked-sigquit"])
def test_what_the_job_starts_inherits_the_callers_signals_only(tmp_path, caller, blocked, hup_ignored):
    (tmp_path / "job.py").write_text(JOB)
    done = subprocess.run([ZELKOR, "run", "job", "job.py", "--no-mail", "--sabrin-dir", "run"],
                          cwd=tmp_path, capture_output=True, text=True, preexec_fn=caller,
                          timeout=120)
    expected = f"{sorted(int(s) for s in blocked)} {hup_ignored} None"
    for who in ("JOB", "CHILD"):
        assert f"{who} {expected}\n" in done.stdout, done.stdout + done.stderr


@pytest.mark.parametrize("place", ["copied alone", "linked"])
def test_the_program_runs_the_python_half_beside_its_own_file(tmp_path, place):
    program = tmp_path / "zelkor"
    if place == "linked":
        program.symlink_to(ZELKOR)
    else:
        shutil.copy(ZELKOR, program)
    done = subprocess.run([program, "--help"], capture_output=True, text=True)
    if place == "linked":
        assert (done.returncode, done.stderr) == (0, ""), done.stderr
        assert done.stdout.startswith("usage: zelkor ")
    else:
        assert done.returncode == 127
        assert done.stderr == (f"zelkor: cannot start {tmp_path}/zelkor-python: "
                               "No such file or directory\n")


@pytest.mark.parametrize("value, held", [
    ("2,15,1,3", {signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT}),
    ("", set()),
    # only the stop signals are ever held: a stray value lets nothing else go
    ("9,x,-2,10,15", {signal.SIGTERM}),
])
def test_the_held_signals_are_taken_out_of_the_environment(monkeypatch, value, held):
    monkeypatch.setenv(start_hold.HELD_SIGNALS_VARIABLE, value)
    start_hold.take()
    assert start_hold.hand_over() == held
    assert start_hold.HELD_SIGNALS_VARIABLE not in os.environ
    assert start_hold.hand_over() == frozenset()



# Starts `zelkor logs view` as the program would, with the stop signal SIGNUM held and
# already sent.
VIEWER_STOPPED_WHILE_HELD = """
import os, signal, sys
signal.pthread_sigmask(signal.SIG_BLOCK, {{{signum}}})
os.environ["ZELKOR_HELD_SIGNALS"] = "{signum}"
os.kill(os.getpid(), {signum})
from zelkor.cli.main import main
sys.argv = ["zelkor", "logs", "view", {directory!r}]
sys.exit(main())
"""


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_a_stop_held_for_another_command_ends_it_as_at_its_start(tmp_path, signum):
    code = VIEWER_STOPPED_WHILE_HELD.format(signum=int(signum), directory=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (-signum, "", "")
