"""Whole `zelkor run job` runs whose report meets a fault: texts larger than a message,
sections nested past any reader's stack, threads that stop tasks at once, and a report
server that dies mid-run. Every output still comes, and none says passed."""

import glob
import os

import pytest

from verdict_support import JOBFILE, WAIT, run_job

CUT = "characters cut to fit a report message]"

# The runs here bound a report message to MESSAGE_SIZE bytes, and size their texts to it
# as texts of many megabytes are sized to the default bound.
MESSAGE_SIZE = 128 * 1024
SMALL_MESSAGES = f"from zelkor.reporter import protocol\nprotocol.MAX_MESSAGE_SIZE = {MESSAGE_SIZE}"
CJK = "\u6f22\u5b57\u306e\u4e3b\u5f35"  # ascii-escaped, each character takes 6 bytes

TEXTS = {
    # a failure text over a message, and one that fits but not twice escaped
    "over a message": "x" * (MESSAGE_SIZE * 6 // 5),
    "CJK, half a message escaped": CJK * (MESSAGE_SIZE // 70),
}

THREE_TESTCASES = '''
from zelkor import morvit

TEXT = {text!r} * {count} + "<the end of the text>"


class Before(morvit.Testcase):
    @morvit.test
    def check(self):
        pass


class Failing(morvit.Testcase):
    @morvit.test
    def check(self):
        assert False, TEXT


class After(morvit.Testcase):
    @morvit.test
    def check(self):
        pass
'''


def _text_script(text):
    return THREE_TESTCASES.format(text=text[:10], count=len(text) // 10)


@pytest.mark.parametrize("size", TEXTS)
def test_a_failure_text_of_any_size_fails_its_testcase_alone(workdir, mail_sink, size):
    run = run_job(workdir, mail_sink, WAIT.format(max_runtime=""),
                  script_text=_text_script(TEXTS[size]), prelude=SMALL_MESSAGES)
    run.assert_not_passed()
    [task] = run.results["tasks"]
    assert str(task["result"]) == "failed", run.output
    assert [(section["id"], str(section["result"])) for section in task["sections"]] == [
        ("Before", "passed"), ("Failing", "failed"), ("After", "passed")]
    reason = task["sections"][1]["sections"][0]["result"].reason
    assert TEXTS[size][:1000] in reason
    assert reason.endswith(CUT) or reason.endswith("<the end of the text>")
    assert "Exception Occurred" not in run.mail, run.mail[:2000]
    [log] = glob.glob(os.path.join(run.run_dir, "TaskLog.*"))
    with open(log, encoding="utf-8") as stream:
        assert "<the end of the text>" in stream.read()  # the whole text stays in the log


BIG_JOB_ERROR = f'''
def main():
    raise RuntimeError("e" * {MESSAGE_SIZE * 3 // 5} + "<the end of the text>")
'''


def test_a_job_file_error_of_any_size_fails_every_report(workdir, mail_sink):
    run = run_job(workdir, mail_sink, "", jobfile_text=BIG_JOB_ERROR, prelude=SMALL_MESSAGES)
    run.assert_not_passed()
    assert str(run.results["result"]) == "errored"
    [detail] = run.results["details"]
    assert detail.endswith(CUT) or detail.endswith("<the end of the text>")


DEEP_STEPS = '''
import contextlib

from zelkor import morvit


class Deep(morvit.Testcase):
    @morvit.test
    def check(self, steps):
        with contextlib.ExitStack() as stack:
            for level in range(985):
                steps = stack.enter_context(steps.start(f"level {level}"))
'''


def test_sections_nested_too_deep_are_refused_and_every_report_written(workdir, mail_sink):
    run = run_job(workdir, mail_sink, WAIT.format(max_runtime=""), script_text=DEEP_STEPS)
    run.assert_not_passed()
    assert "report contexts nest 100 deep at most" in run.details_text()
    [task] = run.results["tasks"]
    depth, section = 0, task
    while section["sections"]:
        [section] = section["sections"]
        depth += 1
    assert depth == 100 - 2  # below the testsuite and the task


THREADS_TERMINATE = '''
import os
import threading

from zelkor.ombrel import Task

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    tasks = [Task(testscript=os.path.join(HERE, "script.py"), taskid=f"Task-{number}")
             for number in range(8)]
    for task in tasks:
        task.start()
    threads = [threading.Thread(target=lambda pair=tasks[number::4]: [t.terminate() for t in pair])
               for number in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
'''


def test_threads_that_stop_tasks_at_once_leave_every_task_in_the_report(workdir, mail_sink):
    run = run_job(workdir, mail_sink, "", "sleep", jobfile_text=THREADS_TERMINATE)
    run.assert_not_passed()
    assert "Bad file descriptor" not in run.output
    results = {task["id"]: str(task["result"]) for task in run.results["tasks"]}
    assert results == {f"Task-{number}": "errored" for number in range(8)}, run.output


KILL_THE_REPORT_SERVER = '''
import os
import signal
import time

import psutil

from zelkor.ombrel import Task

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    first = Task(testscript=os.path.join(HERE, "script.py"), taskid="Task-1")
    first.start()
    first.wait()
    [server] = [child for child in psutil.Process().children() if child.name() == "zelkor-report"]
    server.send_signal(signal.SIGKILL)
    while server.status() != psutil.STATUS_ZOMBIE:  # left for its parent to collect
        time.sleep(0.05)
    second = Task(testscript=os.path.join(HERE, "script.py"), taskid="Task-2")
    second.start()
    second.wait()
'''


def test_the_report_outlives_a_server_killed_mid_run(workdir, mail_sink):
    run = run_job(workdir, mail_sink, "", "pass", jobfile_text=KILL_THE_REPORT_SERVER)
    run.assert_not_passed()
    first = run.results["tasks"][0]
    assert (first["id"], str(first["result"])) == ("Task-1", "passed")
    assert [section["id"] for section in first["sections"]] == ["Check"]
    [death] = [detail for detail in run.results["details"] if "report server" in detail]
    assert "was killed by SIGKILL; found dead at" in death
    assert "Report Server Died" in run.mail and death in run.mail
    assert "found dead at" in run.output
    assert not glob.glob(os.path.join(run.run_dir, ".report-*.journal"))


def test_a_run_leaves_no_journal(workdir, mail_sink):
    run = run_job(workdir, mail_sink, WAIT.format(max_runtime=""), jobfile_text=JOBFILE)
    assert run.status == 0, run.output
    assert not glob.glob(os.path.join(run.run_dir, ".report-*.journal"))
