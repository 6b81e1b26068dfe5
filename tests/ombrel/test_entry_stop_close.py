"""The close of a stopped run: whole `zelkor run job` runs whose stop came at the edge of
the job file's end, whose teardown is long, or whose report or mail server stops
answering. The close always runs whole, the runner's own waits are each bounded, and a
stop that came before the run's result was final always fails it."""

import os
import signal
import uuid

import pytest

from stop_support import (
    SHORT_CLOSE,
    SHORT_CLOSE_SECONDS,
    STOP_PLUGINS,
    assert_closed_whole,
    late_smtp,
    silent_smtp,
    stop_run,
)
from verdict_support import SCRIPT, WAIT, run_job

# Sends SIGTERM to the job's process right after its job file returned and passed the
# last safe point in it: when the runner records what the job's tasks left.
STOP_AFTER_THE_JOB_FILE = """
import os, signal
from zelkor.ombrel.tasks import TaskManager

record_unfinished = TaskManager.record_unfinished


def stopped_right_after_the_job_file(self):
    TaskManager.record_unfinished = record_unfinished
    os.kill(os.getpid(), signal.SIGTERM)
    return record_unfinished(self)


TaskManager.record_unfinished = stopped_right_after_the_job_file
"""

# A job file that waits for its task while the report server has stopped answering.
FROZEN_REPORT_SERVER_JOB = '''
import os
import signal
import time

from zelkor.ombrel import Task, runtime

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    task = Task(testscript=os.path.join(HERE, "script.py"))
    task.start()
    while not os.path.exists(os.environ["TASK_SLEEPING"]):
        time.sleep(0.05)
    os.kill(runtime.reporter.server._process.pid, signal.SIGSTOP)
    open(os.environ["VERDICT_STARTED"], "w").close()
    task.wait()
'''


def lab_run(workdir, sink, teardown_seconds=0, **options):
    """A run of one task that keeps a lab up; its teardown takes `teardown_seconds`."""
    marker = uuid.uuid4().hex
    lab = os.path.join(workdir, "lab-up")
    env = {"LAB_UP": lab, "LAB_TEARDOWN_SECONDS": str(teardown_seconds), "ZRJ_MARKER": marker,
           **options.pop("env", {})}
    run = run_job(workdir, sink, WAIT.format(max_runtime=""), plugins=STOP_PLUGINS,
                  extra_plugins=["Lab"], env=env, **options)
    run.marker, run.lab = marker, lab
    return run


@pytest.mark.parametrize("ctrl_c_in_teardown", [False, True], ids=["stop", "stop, then Ctrl+C"])
def test_a_stop_right_after_the_job_file_returns_fails_the_run(workdir, mail_sink,
                                                               ctrl_c_in_teardown):
    """The job file passed its last safe point; the stop that came then is no less a
    stop, and a Ctrl+C during the teardown after it is one more of the same."""
    run = lab_run(workdir, mail_sink, teardown_seconds=1, prelude=STOP_AFTER_THE_JOB_FILE,
                  env={"LAB_CTRL_C": "1"} if ctrl_c_in_teardown else {})
    run.assert_not_passed()
    assert run.status == 1
    stopped = "Run stopped by SIGTERM after the job file's end"
    assert stopped in run.mail_section("Execution Interrupted"), run.mail
    assert stopped in run.details_text()
    if ctrl_c_in_teardown:
        assert "SIGINT received: the run is already stopping and ends shortly" in run.output
    assert_closed_whole(run, workdir)


def test_a_teardown_longer_than_the_bound_runs_whole_and_the_report_is_written(workdir,
                                                                             mail_sink):
    """The plugin stages are the user's time: the bound of the runner's waits cuts none
    of them, and the report and the mail of a healthy server follow."""
    teardown_seconds = SHORT_CLOSE_SECONDS + 3
    run = lab_run(workdir, mail_sink, teardown_seconds, action="sleep", interrupt=True,
                  prelude=SHORT_CLOSE)
    run.assert_not_passed()  # results.json, the XML files, xunit.xml and the mail read
    assert run.status == 1
    assert run.stop_seconds >= teardown_seconds
    assert "given up" not in run.output, run.output
    assert_closed_whole(run, workdir)


def test_a_report_server_that_stops_answering_while_the_job_file_runs_skips_no_teardown(
        workdir, mail_sink):
    sleeping = os.path.join(workdir, "task-sleeping")
    script = SCRIPT.replace("{action}", f"open({sleeping!r}, 'w').close(); time.sleep(60)")
    run = lab_run(workdir, mail_sink, interrupt=True, prelude=SHORT_CLOSE,
                  stop_signal=signal.SIGTERM, jobfile_text=FROZEN_REPORT_SERVER_JOB,
                  script_text=script, reported=False, env={"TASK_SLEEPING": sleeping})
    assert run.status == 1, run.output
    assert "The job's report could not be closed: ReportError: " in run.output
    assert "given up: the report server of the stopped run did not answer" in run.output
    assert_closed_whole(run, workdir)  # the lab's teardown ran


def test_a_stopped_run_gives_up_a_report_server_that_stopped_answering(workdir, mail_sink):
    """The report cannot be had: the close gives it up at its bound and says so, and
    still ends whole; nothing of the run is left, the frozen server neither."""
    run = stop_run(workdir, mail_sink, "pre_job", "frozen report server", signal.SIGTERM,
                   reported=False, prelude=SHORT_CLOSE)
    assert run.status == 1, run.output
    # the first call given up, then the server's end: its grace, then its bound
    assert run.stop_seconds < 3 * SHORT_CLOSE_SECONDS + 5, run.output
    assert "given up" in run.output, run.output
    assert_closed_whole(run, workdir)


MAIL_GIVEN_UP = (f"The report email was given up: the mail server did not finish the mail "
                 f"within {SHORT_CLOSE_SECONDS} seconds")


def assert_mail_given_up_in_one_line(run):
    assert [line.split(": ", 3)[-1] for line in run.output.splitlines()
            if "mail" in line and "WARNING" in line] == [MAIL_GIVEN_UP], run.output
    assert "SMTP" not in run.output


def test_a_stopped_run_gives_up_a_silent_mail_server_within_the_bound(workdir, silent_smtp):
    run = stop_run(workdir, silent_smtp, "pre_job", "sleep", signal.SIGTERM, mailed=False,
                   prelude=SHORT_CLOSE)
    run.assert_not_passed()
    assert run.stop_seconds < SHORT_CLOSE_SECONDS + 5, run.output
    assert_mail_given_up_in_one_line(run)
    assert_closed_whole(run, workdir)


@pytest.mark.parametrize("late_smtp", [1, SHORT_CLOSE_SECONDS], indirect=True,
                         ids=["replies 1 s late", "replies as late as the bound"])
def test_a_stopped_run_gives_up_a_slow_mail_conversation_as_a_whole(workdir, late_smtp):
    """No reply of the server takes longer than the bound, and yet the conversation
    does: it is the conversation that the bound holds to."""
    run = stop_run(workdir, late_smtp, "pre_job", "sleep", signal.SIGTERM, mailed=False,
                   prelude=SHORT_CLOSE)
    run.assert_not_passed()
    assert run.stop_seconds < SHORT_CLOSE_SECONDS + 5, run.output
    assert_mail_given_up_in_one_line(run)
    assert_closed_whole(run, workdir)
