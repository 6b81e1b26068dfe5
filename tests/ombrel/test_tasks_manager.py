"""Task construction and the task manager's registry (no task process is started)."""

import argparse
import logging
import os
import re

import pytest

from tasks_support import ENGINE, make_runtime
from zelkor.ombrel import tasks
from zelkor.ombrel.synchro import start_synchro
from zelkor.results import Errored, Failed, Passed
from zelkor.results import context


@pytest.fixture(scope="module")
def synchro():
    manager = start_synchro()
    yield manager
    manager.shutdown()


@pytest.fixture
def runtime(tmp_path, synchro):
    return make_runtime(tmp_path, synchro=synchro)


def build(runtime, taskid=None, **kwargs):
    return runtime.tasks.Task("script.py", taskid, test_harness=ENGINE, **kwargs)


def test_logger_start_method_defaults_and_setting_name():
    assert tasks.logger.name == "zelkor.ombrel.tasks"
    assert tasks.multiprocessing.get_start_method() == "fork"
    assert (tasks.DEFAULT_TASK_WAIT_POLL_INTERVAL, tasks.DEFAULT_POST_TASK_EXIT_GRACE_PERIOD,
            tasks.DEFAULT_RUNTIME_DEADLINE_GUARD_SECONDS) == (1, 5, 1800)
    assert tasks.RUNTIME_DEADLINE_GUARD_SECONDS_CFG == "ombrel.runtime_deadline.guard_seconds"


def test_construction_fields(runtime, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    given = {"datafile": "data.yaml"}
    task = runtime.tasks.Task("scripts/x.py", test_harness=ENGINE, **given)
    assert (task.runtime, task.manager) == (runtime, runtime.tasks)
    assert task.testscript == os.path.join(str(tmp_path), "scripts", "x.py")
    assert task.harness.__name__ == ENGINE
    assert task.rerun_skip is False
    assert (task.result, task.error, task.finalized) == (Passed, None, False)
    given["datafile"] = "changed"
    assert task.kwargs == {"datafile": "data.yaml"} and task.kwargs is task.kwargs
    assert task.uid == context.TestableId("Task-1") and task.uid is not task.uid
    assert list(runtime.tasks) == [task] and task


def test_shared_fields_cross_the_manager(runtime):
    task = build(runtime)
    task.result, task.error, task.finalized = Errored, "trace", True
    assert (task._shared_ns.result, task._shared_ns.error, task._shared_ns.finalized) == (
        Errored, "trace", True)


def test_no_job_refuses(runtime):
    runtime.job = None
    with pytest.raises(RuntimeError, match=r"^Cannot start a task when no job is running\.$"):
        build(runtime)
    assert (runtime.tasks.count, runtime.tasks.skipped_task_count) == (0, 0)


def test_runtime_defaults_to_the_package_runtime(runtime, monkeypatch):
    import zelkor.ombrel

    monkeypatch.setattr(zelkor.ombrel, "runtime", runtime, raising=False)
    assert tasks.Task("s.py", test_harness=ENGINE).runtime is runtime
    assert runtime.tasks.Task("s.py", test_harness=ENGINE, runtime=None).runtime is runtime
    other = make_runtime(runtime.directory, synchro=runtime.synchro)
    assert runtime.tasks.Task("s.py", test_harness=ENGINE, runtime=other).manager is other.tasks


@pytest.mark.parametrize("taskid, expected", [(None, "Task-4"), ("", "Task-4"),
                                              ("a/b/c", "a_b_c")])
def test_task_ids(runtime, taskid, expected):
    runtime.args = argparse.Namespace(task_uids=lambda taskid: taskid != "Task-2")
    build(runtime), build(runtime), build(runtime)
    assert (runtime.tasks.count, runtime.tasks.skipped_task_count) == (2, 1)
    task = build(runtime, taskid)
    assert task.taskid == task.name == expected


def test_task_filter_leaves_out(runtime, caplog):
    runtime.args = argparse.Namespace(task_uids=lambda taskid: taskid != "Task-2")
    build(runtime)
    with caplog.at_level(logging.DEBUG, logger="zelkor.ombrel.tasks"):
        left_out = build(runtime)
    after = build(runtime)
    assert [t.taskid for t in runtime.tasks] == ["Task-1", "Task-3"] and after.taskid == "Task-3"
    assert runtime.tasks.skipped_task_count == 1
    record, = caplog.records
    assert record.levelno == logging.DEBUG and re.fullmatch(
        r"Task ID Task-2 not matching <function .*>, not executing task Task-2",
        record.getMessage())
    assert left_out.start(1, x=2) is None and left_out.wait(9) is None and left_out.join() is None
    assert (left_out.result, left_out.error, left_out.finalized) == (Passed, None, False)
    assert not hasattr(left_out, "rerun_skip")


@pytest.mark.parametrize("rerun_dict, registered", [
    (None, ["Task-1", "Task-2"]),
    ({"Task-2": {}}, ["Task-2"]),
    ({}, []),
])
def test_rerun_selection(runtime, caplog, rerun_dict, registered):
    runtime.job.rerun_dict = rerun_dict
    with caplog.at_level(logging.INFO, logger="zelkor.ombrel.tasks"):
        built = [build(runtime), build(runtime)]
    assert [t.taskid for t in runtime.tasks] == registered
    skipped = [t for t in built if t.rerun_skip]
    assert runtime.tasks.skipped_task_count == len(skipped)
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.INFO, f"{t.taskid} does not meet rerun conditions. Therefore, it will be skipped.")
        for t in skipped]
    for task in skipped:
        assert task.kwargs == {} and task.uid == context.TestableId(task.taskid)
        assert task.start() is None and task.wait() is None and task.join() is None
        assert task.pid is None


def test_task_filter_is_applied_before_the_rerun_selection(runtime, caplog):
    runtime.args = argparse.Namespace(task_uids=lambda taskid: False)
    runtime.job.rerun_dict = {}
    with caplog.at_level(logging.INFO, logger="zelkor.ombrel.tasks"):
        build(runtime)
    assert caplog.messages == [] and runtime.tasks.skipped_task_count == 1


def test_lookup(runtime):
    first, second, third = build(runtime), build(runtime), build(runtime)
    manager = runtime.tasks
    assert (manager[0], manager[-1], manager[True], manager["Task-2"]) == (
        first, third, second, second)
    assert manager[1:] == [second, third]
    with pytest.raises(ValueError, match="^No such task known: Task-7$"):
        manager["Task-7"]
    with pytest.raises(IndexError):
        manager[3]
    twin = build(runtime, "Task-2")
    assert manager["Task-2"] is second and manager.count == len(manager) == 4 and twin


def test_empty_manager(runtime):
    manager = runtime.tasks
    assert (manager.count, len(manager), manager.error_str, manager.active, manager.errors,
            manager.result, list(manager)) == (0, 0, "", (), (), 0, [])
    assert manager.terminate() is None


def test_errors_and_results(runtime):
    first, second, third = build(runtime), build(runtime), build(runtime)
    second.error, second.result = "trace", Errored
    third.result = Failed
    manager = runtime.tasks
    assert manager.errors == (second,) and manager.error_str == "(1 failed to run)"
    assert manager.result == Errored and manager.active == ()
    first.error = "also"
    assert manager.error_str == "(2 failed to run)"


def test_terminate_skips_tasks_never_started(runtime):
    build(runtime), build(runtime)
    assert runtime.tasks.terminate() is None


def test_wait_on_a_task_never_started(runtime):
    asked = []
    runtime.tasks.runtime_deadline_timeout = lambda max_runtime: asked.append(max_runtime)
    with pytest.raises(RuntimeError,
                       match="^cannot wait\\(\\) on a task that has not been started$"):
        build(runtime).wait()
    assert asked == []


def test_registered_messages_reach_the_mail_report(runtime):
    manager = runtime.tasks
    build(runtime)
    manager.register_message("!!! UNABLE TO MAP NETWORK TOPOLOGY - EXCEPTION boom !!!")
    manager.register_message("!!! Bringup Teardown Failed !!!", "")
    assert list(runtime.mail_report.contents) == []
    manager.terminate()
    assert list(runtime.mail_report.contents.items()) == [
        ("!!! UNABLE TO MAP NETWORK TOPOLOGY - EXCEPTION boom !!!", ""),
        ("!!! Bringup Teardown Failed !!!", ""),
    ]
    manager.terminate()
    assert len(runtime.mail_report.contents) == 2
