import types

import pytest

from reporter_fakes import Top

from zelkor.results import Errored
from zelkor.results import context as report_context


class Plugin:
    name = "TestbedPlugin"
    context_type = "PreJobPlugin"

    def __init__(self, errors=None, **attributes):
        self.uid = report_context.TestableId("PreJobPlugin-1")
        self.errors = errors
        vars(self).update(attributes)

    def get_errors(self):
        return self.errors


JOB = types.SimpleNamespace(uid="basic_example.2026Dec17")
TASK = types.SimpleNamespace(taskid="Task-1", uid=report_context.TestableId("Task-1"))


@pytest.mark.parametrize(
    "plugin, obj, start_fields, stop_fields",
    [
        # a job-stage plugin without a log file of its own: the task-log file
        (Plugin(), JOB,
         {"id": "PreJobPlugin-1", "name": "TestbedPlugin", "type": "PreJobPlugin",
          "job_id": JOB.uid, "logfile": "/runs/job/TaskLog.job"},
         {}),
        # a task-stage run sends the task id and the task's own uid as job id
        (Plugin(), TASK,
         {"id": "PreJobPlugin-1", "name": "TestbedPlugin", "type": "PreJobPlugin",
          "task_id": "Task-1", "job_id": TASK.uid, "logfile": "/runs/job/TaskLog.job"},
         {}),
        # the plugin's own log file goes both ways
        (Plugin(logfile="clean.log"), types.SimpleNamespace(),
         {"id": "PreJobPlugin-1", "name": "TestbedPlugin", "type": "PreJobPlugin",
          "logfile": "clean.log"},
         {"logfile": "clean.log"}),
        # an empty log file: the task-log file at start, none at stop
        (Plugin(logfile=""), types.SimpleNamespace(taskid="", uid=None),
         {"id": "PreJobPlugin-1", "name": "TestbedPlugin", "type": "PreJobPlugin",
          "logfile": "/runs/job/TaskLog.job"},
         {}),
    ],
)
def test_plugin_context_fields(mv, top, client, tasklog, plugin, obj, start_fields, stop_fields):
    reporter = mv.MVPluginReporter(parent=top, plugin=plugin, obj=obj)
    assert reporter.started is False
    reporter.start()
    assert reporter.started is True
    reporter.stop()
    assert reporter.started is False
    assert client.calls == [("start_plugin", start_fields), ("stop_plugin", stop_fields)]
    assert list(client.calls[0][1]) == list(start_fields)
    assert type(client.calls[0][1]["id"]) is str  # the plugin's uid as text


def test_plugin_errors_close_the_context_as_errored(mv, top, client, tasklog):
    reporter = mv.MVPluginReporter(parent=top, plugin=Plugin(errors="Traceback ..."), obj=JOB)
    reporter.stop()
    (name, fields), = client.calls
    result = fields["result"]
    assert (name, list(fields)) == ("stop_plugin", ["result"])
    assert result == Errored
    assert (result.reason, result.data) == ("Caught error in Plugin", "Traceback ...")


def test_without_client_nothing_is_sent_and_started_still_switches(mv, tasklog):
    top = Top(client=None)
    reporter = mv.MVPluginReporter(parent=top, plugin=Plugin(errors="x"), obj=JOB)
    reporter.start()
    assert reporter.started is True
    reporter.stop()
    assert reporter.started is False


def test_client_error_keeps_started(mv, top, tasklog):
    class Failing:
        def start_plugin(self, **fields):
            raise ConnectionError("server gone")

    top.client = Failing()
    reporter = mv.MVPluginReporter(parent=top, plugin=Plugin(), obj=JOB)
    with pytest.raises(ConnectionError):
        reporter.start()
    assert reporter.started is False


def test_construction(mv, top, config):
    config.set("reporter.plugin.passx_on_fail", True)
    plugin, obj = Plugin(), JOB
    reporter = mv.MVPluginReporter(top, plugin=plugin, obj=obj)
    assert (reporter.plugin, reporter.obj, reporter.passx_on_fail) == (plugin, obj, True)
    assert top.children == [reporter]
    config.unset("reporter.plugin.passx_on_fail")
    assert mv.MVPluginReporter(top, plugin=plugin, obj=obj).passx_on_fail is None


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"obj": JOB}, "missing 1 required keyword-only argument: 'plugin'"),
        ({}, "missing 2 required keyword-only arguments: 'plugin' and 'obj'"),
    ],
)
def test_missing_keywords(mv, top, kwargs, message):
    with pytest.raises(TypeError, match=message):
        mv.MVPluginReporter(parent=top, **kwargs)


def test_report_builds_a_section_context(mv, top, client, config):
    config.set("reporter.plugin.passx_on_fail", "yes")
    reporter = mv.MVPluginReporter(parent=top, plugin=Plugin(), obj=JOB)
    context = reporter.report("copy files", 1, 2, suppress=True)
    assert type(context) is mv.MVPluginContext
    assert (context.name, context.client, context.suppress, context.type,
            context.passx_on_fail) == ("copy files", client, True, "PluginSection", "yes")
    assert client.calls == []
    with pytest.raises(TypeError, match="multiple values for keyword argument 'client'"):
        reporter.report("x", client=client)
    with pytest.raises(TypeError):
        reporter.report("x", colour="red")


def test_children_are_section_reporters(mv, top):
    reporter = mv.MVPluginReporter(parent=top, plugin=Plugin(), obj=JOB)
    first, second = reporter.child("a"), reporter.child("b")
    assert type(first) is mv.MVPluginSectionReporter
    assert reporter.children == [first, second]
    assert (first.section, second.section) == ("a", "b")


def test_report_func_forwards_to_the_package(mv, monkeypatch):
    calls = []
    monkeypatch.setattr(mv, "report_func", lambda *args: calls.append(args) or "decorator")
    assert mv.MVPluginReporter.report_func("n", True) == "decorator"
    assert calls == [("n", True, None)]
