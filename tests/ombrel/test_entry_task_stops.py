"""Ctrl+C in a task's process: the task handles it as the job handles a stop. It
interrupts the test script, and the runner's own code of the task (its plugin stages,
the engine) only when it comes to a safe point; the post_task stage runs whole, and the
task says in one line that it was stopped. Whole `zelkor run job` runs, each reading
every output; the Ctrl+C reaches the task's process alone, at a chosen moment."""

import os

import pytest

from verdict_support import PLUGINS, WAIT, run_job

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
