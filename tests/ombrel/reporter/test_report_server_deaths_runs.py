"""Whole runs whose report server is killed: while a task works, while the job waits
on one of its own calls (closing the job, rolling the results up, writing the report
files), and again while the server started anew takes the report up. Each run writes
every report file, records each death once, runs its post_job stage and loses no
request of a process that lives on."""

import glob
import os

import pytest
import yaml

from verdict_support import run_job

SCRIPT = '''
import os
import time

from zelkor import morvit


def mark(name):
    open(os.path.join(os.environ["DEATHS_DIR"], name), "w").close()


def wait_for(name):
    while not os.path.exists(os.path.join(os.environ["DEATHS_DIR"], name)):
        time.sleep(0.05)


class Before(morvit.Testcase):
    @morvit.test
    def check(self):
        pass


class During(morvit.Testcase):
    @morvit.test
    def check(self):
        mark("task at work")
        wait_for("server killed")


class After(morvit.Testcase):
    @morvit.test
    def check(self):
        pass
'''

# Kills the report server once the task works, without waiting for its end, and
# lets the task go on; with DEATHS_BUSY, the job is then busy in its own code for that
# many seconds before it waits for the task (and so sees the death).
KILL_WHILE_THE_TASK_WORKS = '''
import os
import signal
import time

import psutil

from zelkor.ombrel import Task

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    task = Task(testscript=os.path.join(HERE, "script.py"), taskid="Task-1")
    task.start()
    while not os.path.exists(os.path.join(HERE, "task at work")):
        time.sleep(0.05)
    if os.environ.get("DEATHS_KILL_MID_RUN"):
        [server] = [child for child in psutil.Process().children() if child.name() == "zelkor-report"]
        server.send_signal(signal.SIGKILL)
    open(os.path.join(HERE, "server killed"), "w").close()
    time.sleep(float(os.environ.get("DEATHS_BUSY", 0)))
    task.wait()
'''

# The report server (forked from the job's process, so it has this too) kills itself
# the first time it is in `method`.
DIES_ONCE_IN = '''
import os
import signal

from zelkor.reporter import service

MARK = {mark!r}
method = service.ReportService.{method}


def dying(self, *args, **kwargs):
    if not os.path.exists(MARK):
        open(MARK, "w").close()
        os.kill(os.getpid(), signal.SIGKILL)
    return method(self, *args, **kwargs)


service.ReportService.{method} = dying
'''

# A task's wait for the server far shorter than the job's time in its own code.
WAITS_LITTLE = '''
from zelkor.reporter import client

client.RECONNECT_TIMEOUT = 1
'''

MOMENTS = {
    # moment: (killed mid-run, the server's method it dies in, deaths)
    "while a task works": (True, None, 1),
    "while the job is busy in its own code": (True, None, 1),
    "while the job closes": (False, "op_add_testsuite_extra", 1),
    "while the job rolls up": (False, "op_details_read", 1),
    "while the report files are written": (False, "op_generate_report", 1),
    "while the server started anew takes up": (True, "take_up", 2),
}


@pytest.mark.parametrize("moment", MOMENTS)
def test_a_killed_report_server_costs_the_run_no_report(workdir, mail_sink, moment):
    mid_run, method, deaths = MOMENTS[moment]
    prelude = None
    if method:
        prelude = DIES_ONCE_IN.format(mark=os.path.join(workdir, "died once"), method=method)
    env = {"DEATHS_DIR": workdir, **({"DEATHS_KILL_MID_RUN": "1"} if mid_run else {})}
    if moment == "while the job is busy in its own code":
        env["DEATHS_BUSY"] = "4"
        prelude = WAITS_LITTLE
    run = run_job(workdir, mail_sink, "", jobfile_text=KILL_WHILE_THE_TASK_WORKS,
                  script_text=SCRIPT, env=env, prelude=prelude)
    run.assert_not_passed()
    [task] = run.results["tasks"]
    assert [(section["id"], str(section["result"])) for section in task["sections"]] == [
        ("Before", "passed"), ("During", "passed"), ("After", "passed")], run.output
    assert str(task["result"]) == "passed", run.output
    recorded = [detail for detail in run.results["details"] if "The report server" in detail]
    assert len(recorded) == deaths and len(set(recorded)) == deaths, run.output
    assert "was killed by SIGKILL" in recorded[0]
    assert all(death in run.mail for death in recorded)
    assert run.mail.count("Report Server Died") == 1
    # post_job ran: the rerun file names the task with what the report holds of it
    with open(run.path("rerun.results"), encoding="utf-8") as stream:
        assert yaml.safe_load(stream)["Task-1"]["result"] == "PASSED"
    assert not glob.glob(os.path.join(run.run_dir, ".report-*.journal"))


# The server's end never shows (something holds its output open, as the kernel's
# teardown may for a moment), so the job, blind to the death, ends the task at its
# deadline while the task waits for a server: the task's own records of its end are
# lost.
KILL_FOR_GOOD_IN_THE_TASK = '''
import os
import signal
import time

import psutil

from zelkor.ombrel import Task

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    task = Task(testscript=os.path.join(HERE, "script.py"), taskid="Task-1")
    task.start()
    if os.environ.get("DEATHS_KILL_MID_RUN"):
        while not os.path.exists(os.path.join(HERE, "task at work")):
            time.sleep(0.05)
        [server] = [child for child in psutil.Process().children() if child.name() == "zelkor-report"]
        lingering = os.open(f"/proc/{server.pid}/fd/1", os.O_WRONLY)
        server.send_signal(signal.SIGKILL)
    open(os.path.join(HERE, "server killed"), "w").close()
    task.wait(max_runtime=3 if os.environ.get("DEATHS_KILL_MID_RUN") else None)
'''


def test_a_task_that_lost_its_records_is_errored_and_run_again(workdir, mail_sink):
    run = run_job(workdir, mail_sink, "", jobfile_text=KILL_FOR_GOOD_IN_THE_TASK,
                  script_text=SCRIPT, env={"DEATHS_DIR": workdir, "DEATHS_KILL_MID_RUN": "1"})
    run.assert_not_passed()
    [task] = run.results["tasks"]
    assert str(task["result"]) == "errored", run.output
    with open(run.path("rerun.results"), encoding="utf-8") as stream:
        assert yaml.safe_load(stream)["Task-1"]["result"] == "ERRORED"

    again = os.path.join(workdir, "again")
    os.makedirs(again)
    mail_sink.envelopes.clear()
    rerun = run_job(again, mail_sink, "", jobfile_text=KILL_FOR_GOOD_IN_THE_TASK,
                    script_text=SCRIPT, env={"DEATHS_DIR": again},
                    options=("--rerun-file", run.path("rerun.results")))
    assert rerun.status == 0, rerun.output
    [task] = rerun.results["tasks"]
    assert [section["id"] for section in task["sections"]] == ["Before", "During", "After"]


REMOVES_THE_JOURNAL = '''
import glob
import os

import zelkor.ombrel
from zelkor.ombrel import Task

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    [journal] = glob.glob(os.path.join(zelkor.ombrel.runtime.directory, ".report-*.journal"))
    os.unlink(journal)  # a clean-up of the run directory's hidden files, say
    open(os.path.join(HERE, "server killed"), "w").close()  # nothing to wait for
    task = Task(testscript=os.path.join(HERE, "script.py"), taskid="Task-1")
    task.start()
    task.wait()
'''


def test_a_journal_removed_during_a_run_costs_a_passing_run_nothing(workdir, mail_sink):
    run = run_job(workdir, mail_sink, "", jobfile_text=REMOVES_THE_JOURNAL, script_text=SCRIPT,
                  env={"DEATHS_DIR": workdir})
    assert run.status == 0, run.output
    assert str(run.results["result"]) == "passed"
