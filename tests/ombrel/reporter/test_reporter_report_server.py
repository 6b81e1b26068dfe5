"""The reporters against the real report server."""

import os
import types

import psutil
import pytest

from zelkor.reporter import service
from zelkor.results import Errored, Failed
from zelkor.results import context as report_context


class Plugin:
    """What the plugin reporter reads of a plugin run."""

    name = "FailingPlugin"

    def __init__(self, context_type, index, errors=None, parent=None):
        self.context_type = context_type
        self.uid = report_context.TestableId(f"{context_type}-{index}", parent=parent)
        self.errors = errors

    def get_errors(self):
        return self.errors


def server_processes():
    return [p for p in psutil.Process().children(recursive=True)
            if p.name() == service.PROCESS_NAME]


@pytest.fixture
def top(mv, runtime, tasklog):
    reporter = mv.MVReporter(runtime)
    reporter.start()
    yield reporter
    if reporter.server is not None and server_processes():
        reporter.server.stop_server()


def test_a_run_reaches_the_report(mv, top, runtime, tmp_path):
    job = types.SimpleNamespace(job_type="ombrel", name="basic", uid="basic.uid",
                                suite_name=None, file=__file__, testbed=None,
                                testbed_file=None)
    failing = top.plugin(plugin=Plugin("PreJobPlugin", 1, errors="Traceback: boom"), obj=job)
    failing.start()
    failing.stop()

    job_reporter = top.child()
    job_reporter.start(job)

    pid = os.fork()
    if pid == 0:  # a task's process: a pre_task plugin that failed, with a section
        code = 1
        try:
            task = types.SimpleNamespace(taskid="Task-1", uid=report_context.TestableId("Task-1"))
            reporter = top.plugin(plugin=Plugin("PreTaskPlugin", 2, errors="Traceback: task",
                                                parent=task), obj=task)
            reporter.start()
            with reporter.report("check", suppress=True) as section:
                section.failed("bad", 3)
            reporter.stop()
            code = 0
        finally:
            os._exit(code)
    assert os.waitpid(pid, 0)[1] == 0

    job_reporter.stop()
    details = top.details()
    top.stop()

    assert not server_processes()
    assert not os.path.exists(top.socketpath)

    (pre_job,) = details["plugins"]
    assert (pre_job["id"], pre_job["type"], pre_job["job_id"]) == (
        "PreJobPlugin-1", "PreJobPlugin", "basic.uid")
    assert pre_job["result"] == Errored
    assert (pre_job["result"].reason, pre_job["result"].data) == (
        "Caught error in Plugin", "Traceback: boom")
    assert pre_job["stoptime"] <= details["starttime"]

    assert list(details)[:13] == ["job_type", "name", "id", "suite_name", "cli", "jobfile",
                                  "jobfile_hash", "zelkorpath", "zelkorversion", "host",
                                  "submitter", "user", "archivefile"]
    assert details["jobfile_hash"] == job.file_hash
    assert details["num_tasks"] == 0

    (task,) = details["tasks"]
    (pre_task,) = task["plugins"]
    assert (task["id"], pre_task["task_id"], pre_task["job_id"]) == ("Task-1", "Task-1", "Task-1")
    assert pre_task["result"].data == "Traceback: task"
    (section,) = pre_task["sections"]
    assert (section["id"], section["result"], section["result"].data) == (
        "check", Failed, {"value": 3})
