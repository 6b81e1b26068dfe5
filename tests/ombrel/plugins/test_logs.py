"""The job log, the task logs and warnings sent to logging."""

import json
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import types

import pytest

from zelkor.log.handlers import ManagedTaskLog, ScreenHandler
from zelkor.ombrel.plugins import logs
from zelkor.ombrel.plugins.logs import JobLogPlugin, TaskLogPlugin
from zelkor.ombrel.plugins.stages import PluginStage

from helpers.whole_run import run_job

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "..", "examples")


def test_module_logger_and_task_log_plugin_construction(runtime):
    assert logs.logger.name == "zelkor.ombrel.plugins.logs"
    runtime.plugins.load({"tasklog": {"enabled": True, "order": 1, "class": TaskLogPlugin, "kwargs": {}}})
    plugin = runtime.plugins[0]
    assert (plugin.tasklog_handler, plugin.index) == (None, 1)
    with pytest.raises(TypeError):
        TaskLogPlugin(runtime, "one too many")


# ---------------------------------------------------------------- paths and routing

ROUTING = textwrap.dedent("""
    import json, logging, os, sys, types, warnings
    from zelkor.log import managed_handlers
    from zelkor.ombrel.main import OmbrelRuntime
    from zelkor.ombrel.plugins.logs import JobLogPlugin, LogWarnings, TaskLogPlugin
    from zelkor.ombrel.plugins.manager import PluginManager
    from zelkor.ombrel.synchro import start_synchro

    class Reporter:
        started = False
        def start(self): self.started = True
        def stop(self): self.started = False

    class TopReporter:
        def plugin(self, plugin, obj): return Reporter()

    directory = sys.argv[1]
    logging.root.setLevel(logging.INFO)
    runtime = OmbrelRuntime()
    runtime.directory = directory
    runtime.synchro = start_synchro()
    runtime.plugins = PluginManager(runtime)
    runtime.reporter = TopReporter()
    runtime.plugins.load({
        "joblog": {"enabled": True, "order": 1, "class": JobLogPlugin, "kwargs": {}},
        "tasklog": {"enabled": True, "order": 2, "class": TaskLogPlugin, "kwargs": {}},
        "warnings": {"enabled": True, "order": 3, "class": LogWarnings, "kwargs": {}},
    })
    job = types.SimpleNamespace(name="nightly")
    task = types.SimpleNamespace(taskid="Task-2")
    logging.getLogger("before").info("before the job")
    runtime.plugins.run(job, "pre_job")
    logging.getLogger("zelkor.ombrel.job").info("job process record")
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        seen = {"at_fork": managed_handlers.tasklog.logfile}
        runtime.plugins.run(task, "pre_task")
        seen["in_task"] = managed_handlers.tasklog.logfile
        logging.getLogger("zelkor.ombrel.tasks").info("runner record of the task")
        logging.getLogger("testscript").info("script record of the task")
        warnings.warn("careful now")
        runtime.plugins.run(task, "post_task")
        module_logger = logging.getLogger("zelkor.ombrel")
        seen["after"] = [module_logger.handlers, module_logger.propagate,
                         managed_handlers.tasklog in logging.root.handlers]
        seen["errors"] = [p.get_errors() for p in runtime.plugins]
        os.write(write, json.dumps(seen, default=str).encode())
        os._exit(0)
    os.close(write)
    os.waitpid(pid, 0)
    seen = json.loads(os.read(read, 65536))
    runtime.plugins.run(job, "post_job")
    logging.getLogger("after").info("after the job")
    seen["job_after"] = managed_handlers.tasklog in logging.root.handlers
    seen["job_errors"] = [p.get_errors() for p in runtime.plugins]
    runtime.synchro.shutdown()
    print(json.dumps(seen))
""")


@pytest.fixture
def short_dir():
    path = tempfile.mkdtemp(prefix="zlg")
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.mark.parametrize("trailing", ["", "/"], ids=["plain", "trailing-separator"])
def test_job_and_task_logs_in_real_processes(short_dir, trailing):
    done = subprocess.run([sys.executable, "-c", ROUTING, short_dir + trailing],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout.splitlines()[-1])
    joblog = os.path.join(short_dir, "JobLog.nightly")
    assert seen["at_fork"] == joblog
    assert seen["in_task"] == f"{short_dir}{trailing}/TaskLog.Task-2"
    assert seen["after"] == [[], False, False]
    assert seen["errors"] == [None, None, None] and seen["job_errors"] == [None, None, None]
    assert seen["job_after"] is False

    with open(joblog) as stream:
        job_text = stream.read()
    with open(os.path.join(short_dir, "TaskLog.Task-2")) as stream:
        task_text = stream.read()
    assert "job process record" in job_text and "runner record of the task" in job_text
    assert "script record of the task" in task_text and "careful now" in task_text
    for absent in ("before the job", "after the job", "script record of the task", "careful now"):
        assert absent not in job_text
    assert "runner record of the task" not in task_text
    # the runner's own task records reach the console, the script's do not
    assert "runner record of the task" in done.stdout
    assert "script record of the task" not in done.stdout
    assert sorted(os.listdir(short_dir)) == ["JobLog.nightly", "TaskLog.Task-2"]


# ---------------------------------------------------------------- failures


class RefusingTaskLog(ManagedTaskLog):
    def changeFile(self, path):
        raise PermissionError(13, "Permission denied", path)


@pytest.fixture
def refusing_handlers(monkeypatch):
    handlers = types.SimpleNamespace(tasklog=RefusingTaskLog(), screen=ScreenHandler())
    monkeypatch.setattr(logs, "managed_handlers", handlers)
    yield handlers
    logging.root.removeHandler(handlers.tasklog)


def load(runtime, cls):
    runtime.plugins.load({cls.__name__: {"enabled": True, "order": 1, "class": cls, "kwargs": {}}})
    return runtime.plugins[-1]


def test_task_log_that_cannot_be_changed_is_still_undone(runtime, refusing_handlers, tmp_path):
    runtime.directory = str(tmp_path)
    plugin = load(runtime, TaskLogPlugin)
    task = types.SimpleNamespace(taskid="Task-1")
    runtime.plugins.run(task, PluginStage.pre_task)
    assert plugin.has_errors(PluginStage.pre_task)
    assert "PermissionError" in plugin.get_errors(PluginStage.pre_task)
    handler = refusing_handlers.tasklog
    assert plugin.tasklog_handler is handler and handler._forked_mode is False
    assert handler not in logging.root.handlers
    assert not plugin.has_errors(PluginStage.post_task)  # the counterpart ran cleanly


@pytest.mark.parametrize("cls, stage, error", [
    (TaskLogPlugin, PluginStage.post_task, "AttributeError"),
    (JobLogPlugin, PluginStage.post_job, "AttributeError"),
    (JobLogPlugin, PluginStage.pre_task, "AttributeError"),
])
def test_a_stage_without_its_pre_stage_fails_and_is_recorded(runtime, cls, stage, error):
    plugin = load(runtime, cls)
    obj = types.SimpleNamespace(taskid="Task-1", name="nightly")
    plugin.run(obj, stage, runtime.reporter.plugin(plugin, obj))
    assert error in plugin.get_errors(stage)


def test_job_log_in_a_missing_directory_fails_the_pre_job_stage(runtime, tmp_path):
    runtime.directory = str(tmp_path / "missing")
    plugin = load(runtime, JobLogPlugin)
    runtime.plugins.run(types.SimpleNamespace(name="nightly"), PluginStage.pre_job)
    assert "FileNotFoundError" in plugin.get_errors(PluginStage.pre_job)
    assert "FileNotFoundError" not in (plugin.get_errors(PluginStage.post_job) or "")


# ---------------------------------------------------------------- a whole run


def test_shipped_configuration_writes_the_logs_of_a_run(short_dir):
    done = run_job(os.path.join(EXAMPLES, "jobs", "example_job.py"), "--no-mail", "--sabrin-dir", "run",
                   cwd=short_dir)
    assert done.returncode in (0, 1), done.output
    assert "JobLog.example_job" in done.files
    with open(done.path("TaskLog.interfaces_up")) as stream:
        assert "Collected the interfaces of" in stream.read()
    with open(done.path("JobLog.example_job")) as stream:
        assert "interfaces_up" in stream.read()
