"""Stops that reach a task. Ctrl+C in a task's process: the task handles it as the job
handles a stop. It interrupts the test script, and the runner's own code of the task
(its plugin stages, the engine) only when it comes to a safe point; the post_task stage
runs whole, and the task says in one line that it was stopped. A run that a task
started closes whole when the run stops. Whole `zelkor run job` runs, each reading
every output."""

import os
import signal
import time
import uuid

import pytest
import yaml

from entry_support import assert_no_process_left, write
from stop_support import STOP_PLUGINS
from verdict_support import PLUGINS, WAIT, run_job
from zelkor.ombrel.plugin_configuration import DEFAULT_PLUGIN_CONFIGURATION

from helpers.whole_run import RUN_TIMEOUT, finish, start_job

# A plugin that records which of its task stages ran.
MARKING_PLUGINS = PLUGINS + '''

class Marks(BasePlugin):
    def pre_task(self, task):
        open(os.path.join(os.environ["MARKS"], "pre_task"), "w").close()

    def post_task(self, task):
        open(os.path.join(os.environ["MARKS"], "post_task"), "w").close()
'''

SCRIPT = '''
import os
import signal
import time

from zelkor import morvit


def mark(name):
    open(os.path.join(os.environ["MARKS"], name), "w").close()


class Check(morvit.Testcase):
    @morvit.test
    def first(self):
        mark("first")
        if os.environ.get("CTRL_C_IN") == "the test script":
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(60)

    @morvit.test
    def second(self):
        mark("second")
'''

# Ctrl+C to the task's own process once, from inside `where` (module, class, method):
# a call of the runner's own code in the task.
CTRL_C_INSIDE = """
import importlib, os, signal

module, owner, method = {where!r}
cls = getattr(importlib.import_module(module), owner)
original = getattr(cls, method)


def with_ctrl_c(*args, **kwargs):
    if os.environ.get("ZELKOR_TASK_ID"):  # in the task's process
        setattr(cls, method, original)
        os.kill(os.getpid(), signal.SIGINT)
    return original(*args, **kwargs)


setattr(cls, method, with_ctrl_c)
"""

# Where the Ctrl+C comes, how that code is reached, and which marks the task leaves.
WHERE = {
    # the task log plugin's pre_task, inside the logging library it calls
    "a plugin stage of the runner's": (
        ("zelkor.log.handlers", "ManagedTaskLog", "enableForked"), set()),
    "the test script": (None, {"pre_task", "first", "post_task"}),
    # the engine, as it closes the first section
    "the engine between sections": (
        ("zelkor.morvit.main", "_Runner", "close_section"), {"pre_task", "first", "post_task"}),
}


@pytest.mark.parametrize("where", WHERE)
def test_ctrl_c_in_a_task_stops_it_at_a_safe_point_and_its_post_task_runs(workdir,
                                                                            mail_sink, where):
    inside, marks = WHERE[where]
    marks_directory = os.path.join(workdir, "marks")
    os.mkdir(marks_directory)
    run = run_job(workdir, mail_sink, WAIT.format(max_runtime=""), plugins=MARKING_PLUGINS,
                  extra_plugins=["Marks"], script_text=SCRIPT,
                  prelude=CTRL_C_INSIDE.format(where=inside) if inside else None,
                  env={"MARKS": marks_directory, "CTRL_C_IN": where})
    run.assert_not_passed()  # results.json, the XML files, xunit.xml and the mail read
    assert run.status == 1
    assert run.output.count("Task 'Task-1' was stopped (Ctrl+C)") == 1, run.output
    for misleading in ("Traceback", "Caught error in plugin", "AttributeError"):
        assert misleading not in run.output, run.output
    [task] = run.results["tasks"]
    assert str(task["result"]) == "errored"
    assert set(os.listdir(marks_directory)) == marks


# ---------------------------------------------------------------- a run a task started

# A task that runs a job of its own, as `zelkor run job`, to its end.
STARTS_A_RUN = '''
import os
import subprocess
import sys

from zelkor import morvit


class Nested(morvit.Testcase):
    @morvit.test
    def runs_a_job(self):
        subprocess.run([sys.executable, "-m", "zelkor", "run", "job", "nested.py", "--no-mail",
                        "--sabrin-dir", "nested-run", "--plugin-config", "nested.yaml"])
'''

NESTED_JOB = '''
import os
import time


def main():
    open(os.environ["NESTED_STARTED"], "w").close()
    time.sleep(120)
'''

OUTER_JOB = '''
import os

from zelkor.ombrel import run


def main():
    run(os.path.join(os.path.dirname(os.path.abspath(__file__)), "starts_a_run.py"))
'''

# Seconds the nested run's lab takes to be torn down: more than the grace of a task's
# helpers.
NESTED_TEARDOWN_SECONDS = 3


@pytest.mark.parametrize("stop", ["Ctrl+C", "SIGTERM to the command"])
def test_a_run_that_a_task_started_closes_whole_when_the_run_stops(workdir, stop):
    marker = uuid.uuid4().hex
    lab = os.path.join(workdir, "lab-up")
    started = os.path.join(workdir, "nested-started")
    write(workdir, "stop_plugins.py", STOP_PLUGINS)
    write(workdir, "nested.yaml", yaml.safe_dump(with_lab(DEFAULT_PLUGIN_CONFIGURATION)))
    write(workdir, "nested.py", NESTED_JOB)
    write(workdir, "starts_a_run.py", STARTS_A_RUN)
    write(workdir, "outer.py", OUTER_JOB)
    process = start_job("outer.py", "--no-mail", "--sabrin-dir", "outer-run", cwd=workdir,
                        start_new_session=True,
                        env={"ZRJ_MARKER": marker, "PYTHONPATH": workdir, "LAB_UP": lab,
                             "LAB_TEARDOWN_SECONDS": str(NESTED_TEARDOWN_SECONDS),
                             "NESTED_STARTED": started})
    deadline = time.monotonic() + RUN_TIMEOUT
    while not os.path.exists(started):
        assert process.poll() is None and time.monotonic() < deadline
        time.sleep(0.05)
    if stop == "Ctrl+C":
        os.killpg(process.pid, signal.SIGINT)
    else:
        os.kill(process.pid, signal.SIGTERM)
    done = finish(process)
    assert done.returncode == 1, done.output
    nested_run = os.path.join(workdir, "nested-run")
    assert not os.path.exists(lab), done.output  # the nested run's teardown ran whole
    assert not os.path.lexists(os.path.join(workdir, "nested")), done.output  # its link
    assert os.path.isfile(os.path.join(nested_run, "results.json")), done.output
    if stop == "Ctrl+C":  # the script's wait killed the run's guard: its job is left
        assert "Task 'Task-1' left a run that is still closing" in done.output
    else:
        assert "Stopping the run that task Task-1 started" in done.output
    assert_no_process_left(marker)


def with_lab(configuration_file):
    """The runner's plugin configuration, with the lab plugin of stop_plugins last."""
    with open(configuration_file) as stream:
        configuration = yaml.safe_load(stream)
    configuration["plugins"]["Lab"] = {"enabled": True, "order": 200,
                                       "class": "stop_plugins.Lab", "kwargs": {}}
    return configuration
