"""Tasks with the real pieces around them: the plugin manager and its plugins, the
framework's test-script engine running test scripts, and the report server and client.

Every case forks task processes, so it runs in a fresh interpreter (run_case).
"""

import os
import time
from pathlib import Path

import pytest

from tasks_support import (Recorder, bind_package, ends_within, run_case, wait_for_record,
                           write_script)
from zelkor import morvit
from zelkor.ombrel import pelrith
from zelkor.ombrel.main import OmbrelRuntime
from zelkor.ombrel.plugins.bases import BasePlugin
from zelkor.ombrel.plugins.manager import PluginManager
from zelkor.ombrel.reporter.mv import MVReporter
from zelkor.ombrel.synchro import start_synchro
from zelkor.results import Blocked, Errored, Passed

PASSING = '''
from zelkor import morvit


class CommonSetup(morvit.CommonSetup):
    @morvit.subsection
    def connect(self):
        pass


class InterfacesUp(morvit.Testcase):
    @morvit.test
    def all_up(self):
        assert "up" == "up"
'''

SLOW = '''
import subprocess
import time

from zelkor import morvit
from tasks_support import Recorder


class Traffic(morvit.Testcase):
    @morvit.test
    def send(self):
        child = subprocess.Popen(["sleep", "60"])
        Recorder({records!r}).add(event="grandchild", pid=child.pid)
        time.sleep(60)
'''

LEAKING = '''
import threading
import time

from zelkor import morvit


class Monitor(morvit.Testcase):
    @morvit.test
    def start_poller(self):
        threading.Thread(target=time.sleep, args=(60,)).start()
'''

TIMEOUT_MESSAGE = ("Task 'Task-1' has exceeded its max runtime of '1' seconds. "
                   "It has been terminated forcefully.")
GRACE_MESSAGE = ("Task 'Task-1' finished zelkor execution but did not exit within 1 seconds. "
                 "The task process was terminated. This usually indicates leaked non-daemon "
                 "threads or process-exit cleanup blocked in the testscript.")


class StageRecorder(BasePlugin):
    """Notes each task stage it runs in, with the process it runs in."""

    def pre_task(self, task):
        Recorder(Path(self.runtime.directory) / "stages.jsonl").add(
            stage="pre_task", pid=os.getpid(), taskid=task.taskid)

    def post_task(self, task):
        Recorder(Path(self.runtime.directory) / "stages.jsonl").add(
            stage="post_task", pid=os.getpid(), taskid=task.taskid)


class FailingTeardown(BasePlugin):
    """Reports a failed teardown from the task's own process, as the clean plugin does."""

    def post_task(self, task):
        task.manager.register_message("!!! Bringup Teardown Failed !!!", "")


class UnreachableDevice(BasePlugin):
    def pre_task(self, task):
        raise ConnectionError("device unreachable")


def start_run(directory, *plugins):
    """A runtime as a job run has it when its job file starts tasks."""
    runtime = OmbrelRuntime()
    pelrith.init_runtime(runtime)
    runtime.synchro.shutdown()
    runtime.synchro = start_synchro()
    runtime.directory = str(directory)
    runtime.reporter = MVReporter(runtime)
    runtime.reporter.start()
    runtime.reporter.client.start_testsuite(id="job", name="job")
    runtime.plugins = PluginManager(runtime)
    runtime.plugins.load({plugin.__name__: {"enabled": True, "order": order, "class": plugin,
                                            "kwargs": {}}
                          for order, plugin in enumerate(plugins)})
    runtime.job = type("Job", (), {"testbed": None, "rerun_dict": None})()
    return runtime


def report_task(runtime, taskid):
    task, = [t for t in runtime.reporter.client.details()["tasks"] if t["id"] == taskid]
    return task


def stages(directory):
    return [(row["stage"], row["pid"]) for row in Recorder(Path(directory) / "stages.jsonl")
            .records()]


def case_passing_script(directory):
    runtime = start_run(directory, StageRecorder)
    bind_package(runtime)
    import zelkor.ombrel

    script = write_script(directory, "passing.py", PASSING)
    assert zelkor.ombrel.run(script) == Passed
    task = runtime.tasks[0]
    assert task.finalized is True and task.error is None and task.pid != os.getpid()
    assert stages(directory) == [("pre_task", task.pid), ("post_task", task.pid)]
    assert report_task(runtime, "Task-1")["result"] == Passed
    runtime.reporter.stop()


def case_failing_pre_task_plugin(directory):
    runtime = start_run(directory, StageRecorder, UnreachableDevice)
    script = write_script(directory, "passing.py", PASSING)
    assert runtime.tasks.run(script) == Blocked
    task = runtime.tasks[0]
    assert task.error is None and task.finalized is True
    # the engine did not run the script
    assert [t["id"] for t in runtime.reporter.client.details()["tasks"]
            if t.get("testscript")] == []
    # post_task only as the plugin manager's unwinding of the failed pre_task: the task
    # itself runs no post_task stage
    assert stages(directory) == [("pre_task", task.pid), ("post_task", task.pid)]
    runtime.reporter.stop()


def case_engine_call_fails(directory):
    runtime = start_run(directory, StageRecorder)
    script = write_script(directory, "passing.py", PASSING)
    given = {"reporter": "given by the job file", "testable": "also given"}
    result = runtime.tasks.run(script, **given)
    task = runtime.tasks[0]
    reason = "Caught error during task execution: Task-1: passing.py"
    assert result == Errored and result.reason == reason and result.data == task.error
    try:
        morvit.Main().run(testable=script, reporter=None, **given)
    except TypeError as error:
        expected = f"TypeError: {error}"
    assert task.error.splitlines()[-1] == expected
    assert [stage for stage, _ in stages(directory)] == ["pre_task", "post_task"]
    details = runtime.reporter.client.details()
    assert reason + "\n" + task.error in details["details"]
    runtime.reporter.stop()


def case_message_from_a_task_process(directory):
    runtime = start_run(directory, FailingTeardown)
    script = write_script(directory, "passing.py", PASSING)
    runtime.tasks.run(script)
    assert list(runtime.mail_report.contents.items()) == [("!!! Bringup Teardown Failed !!!", "")]
    runtime.reporter.stop()


def case_overrun(directory):
    runtime = start_run(directory, StageRecorder)
    records = str(Path(directory) / "records.jsonl")
    script = write_script(directory, "slow.py", SLOW.format(records=records))
    task = runtime.tasks.Task(script)
    task.start()
    grandchild = wait_for_record(Recorder(records), "grandchild")
    begin = time.monotonic()
    try:
        task.wait(1)
    except TimeoutError as error:
        assert error.args == (TIMEOUT_MESSAGE,)
    else:
        raise AssertionError("no TimeoutError")
    assert time.monotonic() - begin < 1.9
    assert ends_within(grandchild["pid"])
    reported = report_task(runtime, "Task-1")
    assert reported["result"] == Errored and reported["result"].reason == TIMEOUT_MESSAGE
    assert TIMEOUT_MESSAGE in reported["details"]
    runtime.reporter.stop()


def case_leaked_thread(directory):
    runtime = start_run(directory)
    script = write_script(directory, "leak.py", LEAKING)
    task = runtime.tasks.Task(script)
    task.start()
    assert task.wait(None, 1, 0.2) is None
    assert task.error == GRACE_MESSAGE and task.result == Errored and not task.is_alive()
    runtime.reporter.stop()


@pytest.mark.parametrize("case", [
    case_passing_script, case_failing_pre_task_plugin, case_engine_call_fails,
    case_message_from_a_task_process, case_overrun, case_leaked_thread,
])
def test_with_the_real_pieces(case, tmp_path):
    run_case(case, str(tmp_path))
