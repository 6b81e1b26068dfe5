"""Helpers of the task tests.

A runtime for tasks, with a plugin manager and a report client that record what
reaches them in files (task processes are forked, so a file is what both sides see),
a small test-script engine, and a way to run a test case in a fresh interpreter:
cases that fork task processes or send signals run there, not in the test runner.
"""

import json
import os
import runpy
import subprocess
import sys
import time
import types
from pathlib import Path

import psutil

from zelkor.datastructures import OrderableDict
from zelkor.ombrel.main import OmbrelRuntime
from zelkor.ombrel.synchro import start_synchro
from zelkor.results import Passed

HERE = Path(__file__).parent
ENGINE = "tasks_support_engine"
ENGINE_WITH_RUNTIME = "tasks_support_engine_with_runtime"


class MVReporter:
    def __init__(self, client, sabrin_dir, task_id):
        self.client, self.sabrin_dir, self.task_id = client, sabrin_dir, task_id


def run_script(testable, reporter, kwargs):
    """Runs the script, whose RESULT (default Passed) is the result.

    The script sees its arguments as ``task_kwargs``; what the engine was handed is
    recorded first.
    """
    Recorder(Path(reporter.sabrin_dir) / "records.jsonl").add(
        event="engine", pid=os.getpid(), testable=testable, task_id=reporter.task_id,
        reporter_sabrin_dir=reporter.sabrin_dir, client=type(reporter.client).__name__,
        kwargs={key: repr(value) for key, value in kwargs.items()})
    namespace = runpy.run_path(testable, init_globals={"task_kwargs": kwargs})
    return namespace.get("RESULT", Passed)


class Main:
    def run(self, testable, reporter, **kwargs):
        return run_script(testable, reporter, kwargs)


class MainWithRuntime:
    def run(self, testable, reporter, runtime=None, *, uid=None, **kwargs):
        return run_script(testable, reporter, dict(kwargs, runtime=runtime, uid=uid))


def install_engine():
    """Two small test-script engines, importable by name in this process and its forks."""
    for name, main in ((ENGINE, Main), (ENGINE_WITH_RUNTIME, MainWithRuntime)):
        module = types.ModuleType(name)
        module.MVReporter, module.Main = MVReporter, main
        sys.modules[name] = module


class Recorder:
    """Appends one JSON record per line to a file; readable from any process."""

    def __init__(self, path):
        self.path = str(path)

    def add(self, **record):
        with open(self.path, "a", encoding="utf-8") as stream:
            stream.write(json.dumps(record, default=str) + "\n")

    def records(self, **match):
        if not os.path.exists(self.path):
            return []
        with open(self.path, encoding="utf-8") as stream:
            rows = [json.loads(line) for line in stream]
        return [row for row in rows if all(row.get(k) == v for k, v in match.items())]


class Plugins:
    """Stands for the plugin manager: records each stage run, fails pre_task on request."""

    def __init__(self, recorder, fail_pre_task=False):
        self.recorder = recorder
        self.fail_pre_task = fail_pre_task
        self.failed = set()

    def run(self, obj, stage):
        self.recorder.add(event="stage", stage=stage.value, pid=os.getpid(), taskid=obj.taskid,
                          kwargs=sorted(obj.kwargs))
        if self.fail_pre_task and stage.value == "pre_task":
            self.failed.add((os.getpid(), stage.value))

    def has_errors(self, stage):
        return (os.getpid(), stage.value) in self.failed


class Client:
    """Stands for the report client."""

    def __init__(self, recorder):
        self.recorder = recorder

    def add_detail(self, detail):
        self.recorder.add(event="add_detail", detail=detail, pid=os.getpid())

    def finalize_task(self, id, result, detail=None, testscript=None, key=None):
        self.recorder.add(event="finalize_task", id=id, result=str(result),
                          reason=result.reason, detail=detail, testscript=testscript)


def make_runtime(directory, synchro=None, fail_pre_task=False, testbed=None, rerun_dict=None):
    """A runtime with a running job, ready to build and run tasks."""
    install_engine()
    runtime = OmbrelRuntime()
    runtime.synchro = synchro or start_synchro()
    runtime.directory = str(directory)
    runtime.recorder = Recorder(Path(directory) / "records.jsonl")
    runtime.plugins = Plugins(runtime.recorder, fail_pre_task=fail_pre_task)
    runtime.reporter = types.SimpleNamespace(client=Client(runtime.recorder))
    runtime.mail_report = types.SimpleNamespace(contents=OrderableDict())
    runtime.job = types.SimpleNamespace(testbed=testbed, rerun_dict=rerun_dict)
    return runtime


def ended(pid):
    """Whether a process has ended (a zombie has: only its reaping is left)."""
    try:
        return psutil.Process(pid).status() == psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return True


def ends_within(pid, seconds=5):
    """Whether the process `pid` ends within `seconds`."""
    until = time.monotonic() + seconds
    while not ended(pid) and time.monotonic() < until:
        time.sleep(0.02)
    return ended(pid)


def wait_for_record(recorder, event, seconds=30):
    """The first record of `event`, once a task process has written it."""
    until = time.monotonic() + seconds
    while not recorder.records(event=event):
        assert time.monotonic() < until, f"no {event} record"
        time.sleep(0.02)
    return recorder.records(event=event)[0]


def write_script(directory, name, body):
    path = Path(directory) / name
    path.write_text(body, encoding="utf-8")
    return str(path)


def run_case(function, *args, timeout=60):
    """Runs a module-level function of a test module in a fresh interpreter.

    The function asserts what it checks; its failure fails the calling test with
    the interpreter's output.
    """
    module = function.__module__
    code = (f"import sys; sys.path.insert(0, {str(HERE)!r}); import {module}; "
            f"{module}.{function.__name__}(*{args!r})")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=timeout, cwd=str(HERE))
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def bind_package(runtime):
    """Makes `runtime` the package's current runtime, as a global reset does."""
    import zelkor.ombrel

    zelkor.ombrel.runtime = runtime
    zelkor.ombrel.Task = runtime.tasks.Task
    zelkor.ombrel.run = runtime.tasks.run
