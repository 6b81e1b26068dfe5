"""Stand-ins for the runtime parts a Job talks to, shared by the job tests."""

import argparse
import types

from zelkor.datastructures import OrderableDict


class RecordingParser:
    """A parser whose error() records the message instead of ending the process."""

    def __init__(self):
        self.messages = []

    def error(self, message):
        self.messages.append(message)


def make_runtime(**args):
    """A runtime carrying what building a Job reads: parsed args and the parser."""
    values = dict(jobfile=None, job_uid=None, test_suite=None, suite_name=None)
    values.update(args)
    return types.SimpleNamespace(
        args=argparse.Namespace(**values), parser=RecordingParser(), directory="/runs/sample"
    )


def write_jobfile(directory, body, name="sample.py"):
    path = directory / name
    path.write_text(body)
    return path


class FakePlugin:
    """A plugin that failed: `errors` maps stage values to traceback texts."""

    def __init__(self, name, **errors):
        self.name = name
        self.errors = errors

    def get_errors(self, stage=None):
        return self.errors.get(stage.value)


class FakePlugins:
    """Records the stages run; has_errors answers `failing` for pre_job, and the
    plugins in `failed` are the ones with errors at a stage."""

    def __init__(self, events, failing=False, failed=()):
        self.events = events
        self.failing = failing
        self.failed = list(failed)

    def run(self, obj, stage):
        self.events.append(stage.value)

    def has_errors(self, stage=None):
        self.events.append(f"has_errors {stage.value}")
        return self.failing

    def errored_plugins(self, stage=None):
        return tuple(plugin for plugin in self.failed if stage.value in plugin.errors)


class FakeJobReporter:
    def __init__(self, events):
        self.events = events

    def start(self, job):
        self.events.append("report start")

    def stop(self):
        self.events.append("report stop")


class FakeTopReporter:
    def __init__(self, events):
        self.events = events

    def child(self):
        return FakeJobReporter(self.events)


class FakeTask:
    def __init__(self, number, error=None):
        self.taskid = self.name = f"Task-{number}"
        self.testscript = f"/scripts/script{number}.py"
        self.error = error


class FakeTasks:
    """A task manager holding tasks still alive and tasks with errors; `count` tasks
    were made (the job file ran a task), `skipped_task_count` left out."""

    def __init__(self, events, active=(), errors=(), count=1):
        self.events = events
        self._active = list(active)
        self._errors = list(errors)
        self.count = count
        self.skipped_task_count = 0

    @property
    def active(self):
        return list(self._active)

    @property
    def errors(self):
        return list(self._errors)

    def terminate(self):
        self.events.append("terminate")
        self._active = []

    def record_unfinished(self):
        pass


def make_run_runtime(events, failing=False, active=(), errors=(), failed_plugins=(), count=1):
    """A runtime for Job.run: plugins, reporter, tasks, mail report and no details."""
    runtime = make_runtime()
    runtime.events = events
    runtime.plugins = FakePlugins(events, failing, failed_plugins)
    runtime.reporter = FakeTopReporter(events)
    runtime.tasks = FakeTasks(events, active, errors, count)
    runtime.mail_report = types.SimpleNamespace(contents=OrderableDict({"Ombrel Report": "summary"}))
    runtime.details = lambda: events.append("details")
    return runtime
