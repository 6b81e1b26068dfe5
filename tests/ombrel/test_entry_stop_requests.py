"""A stop is a request the run always acts on, and every stop or exit at the edges of a
run ends in one verdict: whole `zelkor run job` runs, stopped at a task's start, in the
pre_job or post_job stage, or while the mail goes out, and plugins that ask for the
process's exit; every output is checked against the exit status, and nothing of the
run may be left running."""

import concurrent.futures
import os
import random
import signal
import socket
import subprocess
import sys
import threading
import time
import types
import uuid

import pytest

from entry_support import assert_no_process_left, write
from stop_support import STOPPED_RUN_SECONDS, assert_closed_whole, silent_smtp, stop_run
from verdict_support import WAIT, run_job

from helpers.whole_run import RUN_TIMEOUT, finish, start_job

@pytest.mark.parametrize("stage", ["pre_job", "post_job"])
@pytest.mark.parametrize("stop_signal", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=["ctrl-c", "sigterm", "sighup"])
def test_a_stop_in_a_job_stage_fails_every_output_and_closes_the_run(workdir, mail_sink, stage,
                                                                      stop_signal):
    run = stop_run(workdir, mail_sink, stage, "sleep", stop_signal)
    run.assert_not_passed()
    assert run.status == 1
    assert run.stop_seconds < STOPPED_RUN_SECONDS, run.output
    name = "Ctrl+C" if stop_signal == signal.SIGINT else signal.Signals(stop_signal).name
    stopped = f"Run stopped by {name} during {stage}"
    assert stopped in run.mail_section("Execution Interrupted"), run.mail
    assert stopped in run.details_text()
    # the report counts what ran: the one task of a job stopped after it
    assert ("Total Tasks    : 1" if stage == "post_job" else "Total Tasks    : 0") in run.mail
    assert_closed_whole(run, workdir)


@pytest.mark.parametrize("stage", ["pre_job", "post_job"])
def test_further_stops_change_nothing_in_the_close(workdir, mail_sink, stage):
    """Ctrl+C pressed again and again while the lab is torn down: the teardown, the
    report and the mail all happen."""
    run = stop_run(workdir, mail_sink, stage, "sleep", teardown_seconds=2, stops=4)
    run.assert_not_passed()
    assert run.status == 1
    assert "SIGINT received: the run is already stopping and ends shortly" in run.output
    assert_closed_whole(run, workdir)


@pytest.mark.parametrize("stage", ["pre_job", "post_job"])
@pytest.mark.parametrize("how, status", [("sys.exit(0)", 1), ("sys.exit(3)", 3),
                                         ("BaseException", 1)])
def test_an_exit_out_of_a_job_stage_fails_every_output(workdir, mail_sink, stage, how, status):
    run = stop_run(workdir, mail_sink, stage, how)
    run.assert_not_passed()
    assert run.status == status, run.output
    assert f"!!! Exception in Plugin - Trouble ({stage}) !!!" in run.mail
    error = "GoneAway: the lab went away" if how == "BaseException" else "SystemExit"
    assert error in run.mail_section(f"!!! Exception in Plugin - Trouble ({stage}) !!!")
    assert "Traceback" not in run.done.stderr, run.done.stderr
    assert_closed_whole(run, workdir)


# ---------------------------------------------------------------- a stop at a task's start

SHORT_SCRIPT = """
import os

from zelkor import morvit

open(os.environ["VERDICT_STARTED"], "w").close()


class Quick(morvit.Testcase):
    @morvit.test
    def one(self):
        pass
"""

MANY_TASKS_JOB = """
import os

from zelkor.ombrel import run

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    for _ in range(400):
        run(os.path.join(HERE, "short.py"))
"""

RUNS = 8


def test_a_stop_at_any_moment_of_a_task_start_is_never_lost(tmp_path):
    """Runs that start short tasks one after the other get a stop at a random moment,
    most of which fall into a task's start (the fork and what the interpreter runs
    around it). Every one ends stopped, promptly."""
    runs = []
    for number in range(RUNS):
        directory = tmp_path / str(number)
        directory.mkdir()
        write(directory, "short.py", SHORT_SCRIPT)
        write(directory, "job.py", MANY_TASKS_JOB)
        marker = uuid.uuid4().hex
        env = dict(ZRJ_MARKER=marker, VERDICT_STARTED=str(directory / "started"))
        # the output goes to a file: a pipe nobody reads yet would hold the run
        with open(directory / "output", "w") as output:
            process = start_job("job.py", "--no-mail", "--sabrin-dir", "run", cwd=directory,
                                env=env, stdout=output, stderr=subprocess.STDOUT,
                                start_new_session=True)
        runs.append((directory, marker, process))
    rng = random.Random()
    stopped_at = {}
    for directory, _, process in runs:
        deadline = time.monotonic() + RUN_TIMEOUT
        while not (directory / "started").exists() and time.monotonic() < deadline:
            assert process.poll() is None, (directory / "output").read_text()
            time.sleep(0.02)
    for directory, _, process in runs:
        time.sleep(rng.uniform(0, 0.3))
        stop_signal = rng.choice([signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
        if stop_signal == signal.SIGINT:
            os.killpg(process.pid, stop_signal)
        else:
            os.kill(process.pid, stop_signal)
        stopped_at[process.pid] = time.monotonic()
    for directory, marker, process in runs:
        process.wait(timeout=RUN_TIMEOUT)
        took = time.monotonic() - stopped_at[process.pid]
        output = (directory / "output").read_text()
        assert process.returncode == 1, output
        assert took < STOPPED_RUN_SECONDS, output
        assert "Jobfile aborted due to Ctrl+C input" in output
        assert "Did you forget to call task.wait()?" not in output
        assert "Total Tasks    : 0" not in output  # the tasks it ran are counted
        assert_no_process_left(marker)


# ---------------------------------------------------------------- the mail and the report


def test_a_stop_while_the_mail_waits_for_its_server_ends_the_mail_step_at_once(
        workdir, silent_smtp):
    """The job passed, and its verdict is the exit status; the mail that was not sent
    is named with its reason."""
    marker = uuid.uuid4().hex
    run = run_job(workdir, silent_smtp, WAIT.format(max_runtime=""), interrupt=True,
                  stop_signal=signal.SIGTERM, mailed=False, env={"ZRJ_MARKER": marker})
    assert run.status == 0, run.output
    assert str(run.results["result"]) == "passed"
    assert run.xunit_counts()["failures"] + run.xunit_counts()["errors"] == 0
    assert run.stop_seconds < 3, run.output
    assert "The report email was given up: the run was stopped" in run.output
    assert "SMTP" not in run.output  # no configuration or server is to blame
    assert_no_process_left(marker)


# ---------------------------------------------------------------- a stop during start-up

SLEEPING_JOB = """
import time


def main():
    time.sleep(30)
"""

# Seconds from the interpreter's first instant (the `zelkor` program has held the stop
# signals since its own) through the loading of the runner's modules, the shared-state
# manager and the plugins.
START_POINTS = (0, 0.002, 0.005, 0.01, 0.015, 0.02, 0.03, 0.04, 0.06, 0.08, 0.1, 0.15, 0.2,
                0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.1, 1.2)
INTERPRETER = os.path.realpath(sys.executable)


def wait_for_the_interpreter(pid, seconds=10):
    """Waits until the process `pid` runs the interpreter."""
    deadline = time.monotonic() + seconds
    while os.readlink(f"/proc/{pid}/exe") != INTERPRETER:
        assert time.monotonic() < deadline, "the command's interpreter did not start"
        time.sleep(0.0002)


def test_a_stop_at_any_point_of_the_start_ends_the_run_and_all_it_started(tmp_path):
    """The start-up (the interpreter, the runner's modules, the shared-state manager, the
    plugins) takes a fraction of a second; stops sent all through it, from the
    interpreter's first instant, end every run promptly with the runner's own exit
    status, no error out of a module's initialisation and no process of the run left."""
    write(tmp_path, "job.py", SLEEPING_JOB)

    def start_and_stop(point, seconds):
        marker = uuid.uuid4().hex
        process = start_job("job.py", "--no-mail", "--sabrin-dir", f"run{point}", cwd=tmp_path,
                            env=dict(ZRJ_MARKER=marker), start_new_session=True)
        wait_for_the_interpreter(process.pid)
        time.sleep(seconds)
        if point % 2:
            os.kill(process.pid, signal.SIGTERM)
        else:
            os.killpg(process.pid, signal.SIGINT)
        return marker, process

    # each run in a thread of its own, so that every stop comes at its moment
    with concurrent.futures.ThreadPoolExecutor(len(START_POINTS)) as pool:
        runs = list(pool.map(start_and_stop, *zip(*enumerate(START_POINTS))))
    for marker, process in runs:
        done = finish(process, STOPPED_RUN_SECONDS)
        output, errors = done.stdout, done.stderr
        assert done.returncode == 1, output + errors
        assert "stopped" in output or "Execution Interrupted" in output, output
        assert "initialization failed" not in output + errors and "Traceback" not in errors, errors
        assert_no_process_left(marker)


# ---------------------------------------------------------------- a closed standard output

ONE_TASK_JOB = """
import os

from zelkor.ombrel import run


def main():
    run(os.path.join(os.path.dirname(os.path.abspath(__file__)), "short.py"))
"""


def test_a_passed_job_whose_output_reader_left_passes(tmp_path):
    """`zelkor run job ... | head -1`: the reader takes one line and goes; the rest of
    the output goes nowhere, and the exit status is still the job's."""
    write(tmp_path, "short.py", SHORT_SCRIPT)
    write(tmp_path, "job.py", ONE_TASK_JOB)
    process = start_job("job.py", "--no-mail", "--sabrin-dir", "run", cwd=tmp_path,
                        env=dict(VERDICT_STARTED=os.devnull))
    assert "Starting job run: job" in process.stdout.readline()
    process.stdout.close()
    errors = process.stderr.read()
    assert process.wait(timeout=RUN_TIMEOUT) == 0, errors
    assert errors == ""
