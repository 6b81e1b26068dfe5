import logging
from types import SimpleNamespace

import pytest

from zelkor.ombrel.plugins import brisfen
from zelkor.ombrel.plugins.brisfen import BrisfenPlugin

from brisfen_support import Job, Task, parse_options

LOGGER = "zelkor.ombrel.plugins.brisfen"


class Bringup:
    def __init__(self, calls):
        self.calls = calls

    def set_skip_teardown(self):
        self.calls.append(("set_skip_teardown",))


class StagePlugin(BrisfenPlugin):
    """The clean plugin with its steps recorded instead of run; a step named in
    `fails` raises that exception."""

    def __init__(self, runtime):
        super().__init__(runtime)
        self.calls = []
        self.fails = {}

    def _step(self, name, *args, **kwargs):
        self.calls.append((name, *args, kwargs) if kwargs else (name, *args))
        if name in self.fails:
            raise self.fails[name]

    def prepare_clean(self, **kwargs):
        self._step("prepare_clean", **kwargs)

    def do_bringup_clean_logic(self, **kwargs):
        self.calls.append(("logfile at bring-up", getattr(self, "logfile", None)))
        self._step("do_bringup_clean_logic", **kwargs)

    def create_topology_graph(self, *args):
        self._step("create_topology_graph", *args)

    def undo_bringup_if_required(self):
        self._step("undo_bringup_if_required")


@pytest.fixture
def plugin(runtime, tmp_path, monkeypatch):
    logfile = tmp_path / "logs" / "TaskLog.job"
    # the task-log handler that the log plugins would have pointed at this file
    monkeypatch.setattr(brisfen, "managed_handlers",
                        SimpleNamespace(tasklog=SimpleNamespace(logfile=str(logfile))))
    monkeypatch.setattr(brisfen, "INTERNAL", False)

    def make(*argv):
        runtime.args = parse_options(*argv)
        runtime.job = Job()
        return StagePlugin(runtime)

    return make


@pytest.mark.parametrize("stage, argument", [
    ("pre_job", "job"), ("post_job", "job"), ("pre_task", "task"), ("post_task", "task")])
def test_methods_return_none(plugin, stage, argument):
    clean = plugin()
    obj = clean.runtime.job if argument == "job" else Task()
    args = (obj, object()) if stage.startswith("pre") else (obj,)
    assert getattr(clean, stage)(*args) is None


def test_job_scope(plugin, tmp_path):
    clean = plugin()
    reporter, task = object(), Task()
    clean.pre_task(task, reporter)
    clean.post_task(task)
    assert clean.calls == []
    clean.pre_job(clean.runtime.job, reporter)
    assert clean.calls == [
        ("prepare_clean", {"job": clean.runtime.job, "reporter": reporter}),
        ("logfile at bring-up", "TaskLog.job"),
        ("do_bringup_clean_logic", {"reporter": reporter}),
    ]
    clean.calls.clear()
    clean.post_job(clean.runtime.job)
    assert clean.calls == [("create_topology_graph",), ("undo_bringup_if_required",)]


def test_task_scope(plugin, tmp_path):
    clean = plugin("-clean_scope", "task")
    reporter, task = object(), Task("Task-3")
    clean.pre_job(clean.runtime.job, reporter)
    clean.post_job(clean.runtime.job)
    assert clean.calls == []
    clean.pre_task(task, reporter)
    clean.post_task(task)
    assert clean.calls == [
        ("prepare_clean", {"task": task, "reporter": reporter}),
        ("logfile at bring-up", str(tmp_path / "logs" / "TaskLog.job")),
        ("do_bringup_clean_logic", {"task": task, "reporter": reporter}),
        ("create_topology_graph", "Task-3"),
        ("undo_bringup_if_required",),
    ]
    assert task.manager.messages == []


def test_other_scope_does_nothing(plugin):
    clean = plugin()
    clean.runtime.args.clean_scope = "elsewhere"
    job, task = clean.runtime.job, Task()
    clean.pre_job(job, None), clean.pre_task(task, None), clean.post_task(task)
    clean.post_job(job)
    assert clean.calls == []


def test_scope_constants_are_read_at_call_time(plugin, monkeypatch):
    clean = plugin("-clean_scope", "task")
    monkeypatch.setattr(brisfen, "JOB_SCOPE", "task")
    clean.post_job(clean.runtime.job)
    assert clean.calls[0] == ("create_topology_graph",)


def test_failed_preparation_stops_the_stage(plugin):
    clean = plugin()
    clean.fails["prepare_clean"] = FileNotFoundError("gone")
    with pytest.raises(FileNotFoundError):
        clean.pre_job(clean.runtime.job, None)
    assert [call[0] for call in clean.calls] == ["prepare_clean"]
    assert not hasattr(clean, "logfile")


class Telemetry:
    def __init__(self, error=None):
        self.calls = []
        self.error = error

    def __call__(self, plugin, task):
        self.calls.append((plugin, task))
        if self.error:
            raise self.error


@pytest.mark.parametrize("scope", ["job", "task"])
def test_telemetry_after_every_task(plugin, monkeypatch, scope):
    clean = plugin("-clean_scope", scope)
    telemetry = Telemetry()
    monkeypatch.setattr(brisfen, "INTERNAL", True)
    monkeypatch.setattr(brisfen, "add_clean_usage_data", telemetry, raising=False)
    task = Task()
    clean.post_task(task)
    assert telemetry.calls == [(clean, task)]


def test_failing_telemetry_is_logged_at_debug(plugin, monkeypatch, caplog):
    clean = plugin("-clean_scope", "task")
    monkeypatch.setattr(brisfen, "INTERNAL", True)
    monkeypatch.setattr(brisfen, "add_clean_usage_data", Telemetry(ValueError("no store")),
                        raising=False)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        clean.post_task(Task())
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("DEBUG", "Encountered an unexpected error while adding clean telemetry data: no store")]
    assert [call[0] for call in clean.calls] == ["create_topology_graph",
                                                 "undo_bringup_if_required"]


def test_task_drawing_failure_is_registered(plugin):
    clean = plugin("-clean_scope", "task")
    clean.fails["create_topology_graph"] = RuntimeError("no layout")
    task = Task()
    clean.post_task(task)
    assert task.manager.messages == [
        ("!!! UNABLE TO MAP NETWORK TOPOLOGY - EXCEPTION no layout !!!",)]
    assert clean.calls[-1] == ("undo_bringup_if_required",)


def test_task_teardown_failure_is_registered_and_raised(plugin):
    clean = plugin("-clean_scope", "task")
    error = RuntimeError("stuck")
    clean.fails["undo_bringup_if_required"] = error
    task = Task()
    with pytest.raises(RuntimeError) as raised:
        clean.post_task(task)
    assert raised.value is error
    assert task.manager.messages == [("!!! Bringup Teardown Failed !!!", "")]


def test_interrupt_passes_through_the_drawing(plugin):
    clean = plugin("-clean_scope", "task")
    clean.fails["create_topology_graph"] = KeyboardInterrupt()
    task = Task()
    with pytest.raises(KeyboardInterrupt):
        clean.post_task(task)
    assert task.manager.messages == []


def test_job_drawing_failure_is_logged(plugin, caplog):
    clean = plugin()
    clean.fails["create_topology_graph"] = RuntimeError("no layout")
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        clean.post_job(clean.runtime.job)
    [record] = caplog.records
    assert record.getMessage() == "!!! UNABLE TO MAP NETWORK TOPOLOGY !!!"
    assert record.exc_info[1] is clean.fails["create_topology_graph"]
    assert clean.calls[-1] == ("undo_bringup_if_required",)


@pytest.mark.parametrize("results, bringup, warned, marked", [
    ({}, True, "0", True),
    ({"success_rate": 87.5}, True, "87.5", True),
    ({"success_rate": 100}, True, None, False),
    ({"success_rate": 100.0}, True, None, False),
    ({"success_rate": 50}, False, "50", False),
])
def test_skip_teardown_on_failure(plugin, caplog, results, bringup, warned, marked):
    clean = plugin("-skip_teardown_on_failure")
    clean.runtime.job.results = results
    if bringup:
        clean.bringup = Bringup(clean.calls)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        clean.post_job(clean.runtime.job)
    warnings = [record.getMessage() for record in caplog.records]
    assert warnings == (
        [f"Skipping teardown due to failure(s) in the job. Success rate: {warned}"]
        if warned else [])
    assert (("set_skip_teardown",) in clean.calls) is marked
    assert clean.calls[-1] == ("undo_bringup_if_required",)


def test_without_skip_option_nothing_is_marked(plugin):
    clean = plugin()
    clean.runtime.job.results = {"success_rate": 0}
    clean.bringup = Bringup(clean.calls)
    clean.post_job(clean.runtime.job)
    assert ("set_skip_teardown",) not in clean.calls


def test_job_teardown_failure_passes(plugin):
    clean = plugin()
    clean.fails["undo_bringup_if_required"] = RuntimeError("stuck")
    with pytest.raises(RuntimeError, match="stuck"):
        clean.post_job(clean.runtime.job)


def test_job_scope_without_a_task_log_file(plugin, monkeypatch):
    monkeypatch.setattr(brisfen, "managed_handlers",
                        SimpleNamespace(tasklog=SimpleNamespace(logfile=None)))
    clean = plugin()
    clean.pre_job(clean.runtime.job, None)
    assert clean.logfile is None
    assert [call[0] for call in clean.calls] == ["prepare_clean", "logfile at bring-up",
                                                 "do_bringup_clean_logic"]
