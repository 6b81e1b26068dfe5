"""Whole runs of `zelkor run job` whose report is large, or whose run-information
directory holds what is not theirs."""

import os
import textwrap
import time
import xml.etree.ElementTree as ET

import pytest

from zelkor.reporter.output import read_results

from helpers.whole_run import finish, start_job

RUN_TIMEOUT = 300  # a report of 7000 steps takes its time

LONG_SCRIPT = '''
import zelkor.ombrel
from zelkor import morvit
from zelkor.results import Passed


class Long(morvit.Testcase):
    @morvit.test
    def many_steps(self):
        client = zelkor.ombrel.runtime.reporter.client
        name = "n" * 10_000
        for number in range(7_000):
            client.start_section(id=str(number), type="Step", name=f"{number}{name}")
            client.stop_section(result=Passed)
'''

WAITING_SCRIPT = '''
import os
import time

from zelkor import morvit


class Waits(morvit.Testcase):
    @morvit.test
    def until_told(self):
        deadline = time.monotonic() + 60
        while not os.path.exists(os.environ["GO_FILE"]) and time.monotonic() < deadline:
            time.sleep(0.05)
'''

JOBFILE = '''
import os

from zelkor.ombrel import run


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for script in os.environ["SCRIPTS"].split(","):
        run(testscript=os.path.join(here, script))
'''


@pytest.fixture
def workdir(workdir):
    """The shared short working directory, with the job and its scripts in it."""
    for name, text in (("long.py", LONG_SCRIPT), ("waits.py", WAITING_SCRIPT), ("job.py", JOBFILE)):
        with open(os.path.join(workdir, name), "w") as stream:
            stream.write(textwrap.dedent(text))
    return workdir


def start_run(workdir, scripts, go="go", rundir="run"):
    return start_job("job.py", "--no-mail", "--sabrin-dir", rundir, cwd=workdir,
                     env=dict(SCRIPTS=",".join(scripts), GO_FILE=os.path.join(workdir, go)))


def test_a_task_with_7000_long_steps_gets_complete_report_files(workdir):
    done = finish(start_run(workdir, ["long.py"]), RUN_TIMEOUT)
    assert done.returncode == 0, done.output
    rundir = os.path.join(workdir, "run")
    (task,) = read_results(os.path.join(rundir, "results.json"))["tasks"]
    (testcase,) = task["sections"]
    (test,) = testcase["sections"]
    assert len(test["sections"]) == 7_000 and test["sections"][-1]["name"].startswith("6999nnn")
    root = ET.parse(os.path.join(rundir, "ResultsDetails.xml")).getroot()
    assert len(root.find("task").find("section").find("section").findall("section")) == 7_000
    assert not os.path.lexists(os.path.join(workdir, "job"))  # post_job removed the job-name link


def test_a_users_report_sock_survives_a_run(workdir):
    rundir = os.path.join(workdir, "run")
    os.mkdir(rundir)
    with open(os.path.join(rundir, "report.sock"), "w") as stream:
        stream.write("mine\n")
    open(os.path.join(workdir, "go"), "w").close()
    done = finish(start_run(workdir, ["waits.py"]))
    assert done.returncode == 0, done.output
    with open(os.path.join(rundir, "report.sock")) as stream:
        assert stream.read() == "mine\n"
    assert read_results(os.path.join(rundir, "results.json"))["tasks"][0]["result"] == "passed"


def test_a_second_run_in_the_directory_leaves_the_first_ones_report_whole(workdir):
    first = start_run(workdir, ["waits.py", "waits.py"])
    socket = os.path.join(workdir, "run", "report.sock")
    deadline = time.monotonic() + 60
    while not os.path.exists(socket) and time.monotonic() < deadline:
        time.sleep(0.05)
    # A second run in the same directory comes and goes (refused) while the first one waits.
    open(os.path.join(workdir, "go-now"), "w").close()
    second = finish(start_run(workdir, ["waits.py"], go="go-now"))
    assert second.returncode == 2, second.output
    open(os.path.join(workdir, "go"), "w").close()
    first = finish(first)
    assert first.returncode == 0, first.output
    tasks = read_results(os.path.join(workdir, "run", "results.json"))["tasks"]
    assert [(task["id"], str(task["result"])) for task in tasks] == [
        ("Task-1", "passed"), ("Task-2", "passed")]
