"""Whole `zelkor run job` runs with the shipped plugin configuration: a failing task
run again from the first run's rerun.results, locally and from a run archive fetched
from a loopback HTTP server."""

import base64
import os
import shutil

import pytest
import yaml

from zelkor.ombrel import pelrith

from entry_support import write
from rerun_support import LoopbackServer

from helpers import whole_run

TOKEN = "s3cr3t-t0ken"

SCRIPT = """
import os

from zelkor import morvit


class Setup(morvit.CommonSetup):
    @morvit.subsection
    def prepare(self):
        pass


class First(morvit.Testcase):
    @morvit.test
    def check(self):
        with open(os.path.join(os.path.dirname(__file__), "ran.log"), "a") as log:
            log.write("First\\n")


class Second(morvit.Testcase):
    @morvit.test
    def check(self):
        with open(os.path.join(os.path.dirname(__file__), "ran.log"), "a") as log:
            log.write("Second\\n")
        assert os.path.exists(os.path.join(os.path.dirname(__file__), "fixed")), "not fixed yet"


class Cleanup(morvit.CommonCleanup):
    @morvit.subsection
    def tidy(self):
        pass
"""

PASSING = """
from zelkor import morvit


class Holds(morvit.Testcase):
    @morvit.test
    def check(self):
        pass
"""

JOBFILE = """
import os

from zelkor.ombrel import run

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    run(testscript=os.path.join(HERE, "flaky.py"))
    run(testscript=os.path.join(HERE, "passing.py"))
"""


def run_job(workdir, jobfile, sabrin_dir, *options):
    done = whole_run.run_job(jobfile, "--no-mail", "--sabrin-dir", sabrin_dir, *options, cwd=workdir)
    ran_log = os.path.join(workdir, "ran.log")
    ran = open(ran_log).read().split() if os.path.exists(ran_log) else []
    if os.path.exists(ran_log):
        os.remove(ran_log)
    return done, done.run_dir, ran


def rerun_results(run_directory):
    with open(os.path.join(run_directory, "rerun.results")) as stream:
        return yaml.safe_load(stream)


def assert_second_task_only_reran(done, run_directory, ran):
    assert done.returncode == 0, done.stdout + done.stderr
    assert ran == ["Second"]
    assert "Task-2 does not meet rerun conditions. Therefore, it will be skipped." in done.stdout + done.stderr
    assert rerun_results(run_directory) == {"Task-1": {
        "commonCleanup": {"name": "common_cleanup", "result": "PASSED"},
        "commonSetup": {"name": "common_setup", "result": "PASSED"},
        "result": "PASSED",
        "testcases": [{"name": "Second", "result": "PASSED"}],
        "testscript": os.path.join(os.path.dirname(run_directory), "flaky.py")}}


def test_a_failing_testcase_is_run_again_from_the_first_run_s_results(workdir):
    write(workdir, "flaky.py", SCRIPT)
    write(workdir, "passing.py", PASSING)
    jobfile = write(workdir, "job.py", JOBFILE)

    done, first, ran = run_job(workdir, jobfile, "first")
    assert done.returncode == 1, done.stdout + done.stderr
    assert ran == ["First", "Second"]
    flaky = os.path.join(workdir, "flaky.py")
    assert rerun_results(first) == {
        "Task-1": {"commonCleanup": {"name": "common_cleanup", "result": "PASSED"},
                   "commonSetup": {"name": "common_setup", "result": "PASSED"},
                   "result": "FAILED",
                   "testcases": [{"name": "First", "result": "PASSED"},
                                 {"name": "Second", "result": "FAILED"}],
                   "testscript": flaky},
        "Task-2": {"result": "PASSED", "testcases": [{"name": "Holds", "result": "PASSED"}],
                   "testscript": os.path.join(workdir, "passing.py")},
    }
    write(workdir, "fixed", "")

    done, second, ran = run_job(workdir, jobfile, "second", "--rerun-file",
                                os.path.join(first, "rerun.results"))
    assert_second_task_only_reran(done, second, ran)
    assert yaml.safe_load(open(os.path.join(second, "rerun.input.yaml"))) == rerun_results(first)
    summary = pelrith.get_results_summary(os.path.join(second, "ResultsSummary.xml"))
    assert (summary["passed"], summary["failed"]) == (3, 0)

    # the first run's archive, fetched with credentials in the address
    archive = shutil.make_archive(os.path.join(workdir, "first-run"), "zip", first)
    server = LoopbackServer()
    with open(archive, "rb") as stream:
        server.body = stream.read()
    try:
        address = server.address("/first-run.zip", f"{TOKEN}@")
        done, third, ran = run_job(workdir, jobfile, "third", "--rerun-file", address)
    finally:
        server.close()
    assert_second_task_only_reran(done, third, ran)
    (_, headers), = server.requests
    assert headers["Authorization"] == "Basic " + base64.b64encode(f"{TOKEN}:".encode()).decode()
    assert TOKEN not in done.stdout + done.stderr
    for directory, _, files in os.walk(third):
        for name in files:
            with open(os.path.join(directory, name), "rb") as stream:
                assert TOKEN.encode() not in stream.read(), name


@pytest.mark.parametrize("content, problem", [
    ("- Task-1\n- Task-2\n", "ValueError: the rerun report is a list, not a mapping of task ids"),
    ("just some text\n", "ValueError: the rerun report is a str, not a mapping of task ids"),
    ("a: [unclosed\n", "ParserError"),
])
def test_a_rerun_file_that_is_no_report_runs_everything_with_a_warning(workdir, content, problem):
    write(workdir, "flaky.py", SCRIPT)
    write(workdir, "passing.py", PASSING)
    write(workdir, "fixed", "")
    jobfile = write(workdir, "job.py", JOBFILE)
    rerun_file = write(workdir, "rerun.results", content)
    done, _, ran = run_job(workdir, jobfile, "here", "--rerun-file", rerun_file)
    assert done.returncode == 0, done.stdout + done.stderr
    assert ran == ["First", "Second"]
    assert f"Unable to read rerun file: {rerun_file}." in done.stdout
    assert problem in done.stdout and "Everything will run." in done.stdout


KILLED = """
import os
import signal

from zelkor import morvit

HERE = os.path.dirname(__file__)


def ran(name):
    with open(os.path.join(HERE, "ran.log"), "a") as log:
        log.write(name + "\\n")
    killed = os.path.join(HERE, "killed")
    if name == {kill_in!r} and not os.path.exists(killed):
        open(killed, "w").close()
        os.kill(os.getpid(), signal.SIGKILL)


class First(morvit.Testcase):
    @morvit.test
    def check(self):
        ran("First")


class Second(morvit.Testcase):
    @morvit.test
    def check(self):
        ran("Second")


class Third(morvit.Testcase):
    @morvit.test
    def check(self):
        ran("Third")
"""

KILLED_JOBFILE = """
import os

from zelkor.ombrel import run


def main():
    run(testscript=os.path.join(os.path.dirname(os.path.abspath(__file__)), "killed.py"))
"""


@pytest.mark.parametrize("kill_in", ["First", "Second"])
def test_a_task_killed_inside_a_testcase_is_run_again_whole(workdir, kill_in):
    # the testcases after the one the task was killed in never ran: a rerun that ran only
    # the one it was killed in would pass with work that never ran
    write(workdir, "killed.py", KILLED.format(kill_in=kill_in))
    jobfile = write(workdir, "job.py", KILLED_JOBFILE)
    done, first, ran = run_job(workdir, jobfile, "first")
    assert done.returncode == 1, done.stdout + done.stderr
    assert ran == ["First", "Second"][:["First", "Second"].index(kill_in) + 1]
    assert rerun_results(first)["Task-1"]["unfinished"] is True

    done, second, ran = run_job(workdir, jobfile, "second", "--rerun-file",
                                os.path.join(first, "rerun.results"))
    assert done.returncode == 0, done.stdout + done.stderr
    assert ran == ["First", "Second", "Third"]
    assert "unfinished" not in rerun_results(second)["Task-1"]
