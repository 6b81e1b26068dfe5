"""A job under a small limit of file descriptors (as `ulimit -n` sets it): the job holds
two for each running task, so it starts as many tasks as its limit allows, says once why
the others wait, and stops what it started. Whole runs of ``zelkor run job``."""

import os
import resource
import sys

import pytest

from helpers.whole_run import run_job
from zelkor.reporter.output import read_results

from entry_support import processes_marked, write

LIMIT = 100
TASKS = 50  # twice as many as fit in LIMIT at once

JOB = """
import os

from zelkor.ombrel import Task


def main():
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "short.py")
    tasks = [Task(testscript=script, taskid=f"T{{number}}") for number in range({tasks})]
    for task in tasks:
        task.start()
    if os.environ["WAIT"] == "yes":
        for task in tasks:
            task.wait()
"""

SCRIPT = """
import time

from zelkor import morvit


class Short(morvit.Testcase):
    @morvit.test
    def runs_a_while(self):
        time.sleep(0.3)
"""

WAITING = "waits for a running task to end: the job has "


def limited():
    resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT))


@pytest.mark.parametrize("wait, status, stopped", [
    ("yes", 0, 0),  # every task runs to its end
    ("no", 1, None),  # main() ends with tasks still running: they are stopped
])
def test_tasks_beyond_the_descriptor_limit_wait_to_start(workdir, wait, status, stopped):
    write(workdir, "job.py", JOB.format(tasks=TASKS))
    write(workdir, "short.py", SCRIPT)
    marker = f"descriptors-{os.getpid()}-{wait}"
    done = run_job("job.py", "--sabrin-dir", "run", "--no-mail", cwd=workdir,
                   env={"WAIT": wait, "ZRJ_MARKER": marker, "PYTHONPATH": os.pathsep.join(sys.path)},
                   preexec_fn=limited)
    assert done.returncode == status, done.output
    assert "Too many open files" not in done.output
    assert "Traceback" not in done.output
    [said] = [line for line in done.stdout.splitlines() + done.stderr.splitlines() if WAITING in line]
    assert said.endswith(" file descriptors open, and each running task holds 2."), said
    assert f" of its {LIMIT} file descriptors" in said
    tasks = read_results(done.path("results.json"))["tasks"]
    assert sorted(task["id"] for task in tasks) == sorted(f"T{number}" for number in range(TASKS))
    forced = [task for task in tasks if "terminated forcefully" in " ".join(task.get("details", []))]
    if stopped is None:
        assert forced, "no task was left running at the end of main()"
        assert all(str(task["result"]) == "errored" for task in forced)
    else:
        assert len(forced) == stopped
        assert {str(task["result"]) for task in tasks} == {"passed"}
    assert processes_marked(marker) == []
