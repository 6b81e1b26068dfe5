import logging
import sys

import pytest

import zelkor.ombrel.utils
from zelkor._native_tests.stage_plugins import NativePlugin, NativeVariadicPlugin
from zelkor.ombrel.plugins import bases
from zelkor.ombrel.plugins.bases import BasePlugin
from zelkor.ombrel.plugins.stages import PluginStage

JOB = object()
TASK = object()
LOGGER = "zelkor.ombrel.plugins.bases"


def dispatch(runtime, plugin, stage, obj=JOB):
    """Runs one stage of `plugin` as the plugin manager does; returns its plugin reporter."""
    reporter = runtime.reporter.plugin(plugin=plugin, obj=obj)
    assert plugin.run(obj=obj, stage=stage, reporter=reporter) is None
    return reporter


def test_construction(runtime):
    first = BasePlugin(runtime=runtime)
    runtime.plugins._plugins.append(first)
    second = BasePlugin(runtime=runtime)
    assert (first.index, second.index) == (1, 2)
    assert first.runtime is runtime and first.enabled is True
    assert dict(first.errors) == {} and first.name == "BasePlugin"
    assert not first.has_errors() and first.get_errors() is None


def no_parameter(self):
    self.received = ()


def object_only(self, job):
    self.received = (job,)


def object_and_reporter(self, job, reporter):
    self.received = (job, reporter)


def reporter_with_default(self, job, reporter=None):
    self.received = (job, reporter)


def other_names(self, t, r=None):
    self.received = (t, r)


def variadic(self, *args, **kwargs):
    self.received = args + tuple(kwargs.values())


@pytest.mark.parametrize(
    "method, expects_job, expects_reporter",
    [
        (no_parameter, False, False),
        (object_only, True, False),
        (object_and_reporter, True, True),
        (reporter_with_default, True, True),
        (other_names, True, True),
        (variadic, False, False),
    ],
)
def test_stage_method_receives_what_it_declares(runtime, method, expects_job, expects_reporter):
    plugin = type("Plugin", (BasePlugin,), {"pre_job": method})(runtime=runtime)
    reporter = dispatch(runtime, plugin, PluginStage.pre_job)
    expected = (JOB,) * expects_job + (reporter,) * expects_reporter
    assert plugin.received == expected and not plugin.has_errors()


@pytest.mark.parametrize(
    "plugin_class, stage, obj, receives_obj, receives_reporter",
    [
        (NativePlugin, PluginStage.pre_job, JOB, False, False),
        (NativePlugin, PluginStage.pre_task, TASK, True, False),
        (NativePlugin, PluginStage.post_task, TASK, True, True),
        (NativePlugin, PluginStage.post_job, JOB, True, True),
        (NativeVariadicPlugin, PluginStage.pre_job, JOB, False, False),
    ],
)
def test_native_stage_method_is_dispatched_by_its_parameters(
    runtime, plugin_class, stage, obj, receives_obj, receives_reporter
):
    plugin = plugin_class(runtime=runtime)
    reporter = dispatch(runtime, plugin, stage, obj)
    expected = (obj,) * receives_obj + (reporter,) * receives_reporter
    assert plugin.calls == [(stage.value, expected)]
    assert not plugin.has_errors()


@pytest.mark.parametrize("stage", [PluginStage.pre_job, "pre_job"])
def test_failing_stage_is_recorded_and_reported(runtime, caplog, stage):
    class Failing(BasePlugin):
        def pre_job(self, job):
            raise ValueError("no testbed")

    plugin = Failing(runtime=runtime)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        dispatch(runtime, plugin, stage)

    assert runtime.reporter.events == [("start", "Failing"), ("stop", "Failing")]
    text = plugin.errors["pre_job"]
    assert list(plugin.errors.keys()) == ["pre_job"]
    assert text.startswith("Traceback (most recent call last):")
    assert "in pre_job" in text and text.endswith("ValueError: no testbed")
    assert plugin.has_errors(PluginStage.pre_job) is True and plugin.has_errors() is True
    assert plugin.has_errors(PluginStage.post_job) is False
    assert plugin.get_errors(PluginStage.pre_job) == text
    assert plugin.get_errors() == str(plugin.errors)
    assert plugin.get_errors(PluginStage.post_job) is None
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("DEBUG", f"Running plugin {plugin!r}: pre_job"),
        ("ERROR", f"Caught error in plugin 'Failing':\n\n{text}"),
        ("DEBUG", f"Finished running plugin {plugin!r}: pre_job"),
    ]


def test_error_record_takes_the_exception_being_handled(runtime, monkeypatch):
    seen = []

    def filter_exception(exc_type, exc, tb):
        seen.append((exc_type, exc, tb))
        return "filtered"

    class Failing(BasePlugin):
        def error_handler(self, stage, e):
            seen.append((stage, e, sys.exc_info()[1]))
            BasePlugin.error_handler(self, stage, e)

        def post_task(self):
            raise KeyError("device")

    monkeypatch.setattr(zelkor.ombrel.utils, "filter_exception", filter_exception)
    plugin = Failing(runtime=runtime)
    dispatch(runtime, plugin, PluginStage.post_task, TASK)

    (stage, error, handled), (exc_type, exc, tb) = seen
    assert stage is PluginStage.post_task and handled is error and exc is error
    assert exc_type is KeyError and tb is error.__traceback__ and tb is not None
    assert plugin.get_errors(PluginStage.post_task) == "filtered"


@pytest.mark.parametrize("starts_itself", [False, True])
def test_reporter_is_stopped_once_after_the_stage(runtime, starts_itself):
    class Plugin(BasePlugin):
        def post_job(self, job, reporter):
            if starts_itself:
                reporter.start()
            raise RuntimeError("copy failed")

    plugin = Plugin(runtime=runtime)
    dispatch(runtime, plugin, PluginStage.post_job)
    assert runtime.reporter.events == [("start", "Plugin"), ("stop", "Plugin")]
    assert plugin.has_errors(PluginStage.post_job)


def test_started_reporter_of_a_clean_stage_is_stopped(runtime):
    class Plugin(BasePlugin):
        def pre_job(self, job, reporter):
            reporter.start()

    plugin = Plugin(runtime=runtime)
    dispatch(runtime, plugin, PluginStage.pre_job)
    assert runtime.reporter.events == [("start", "Plugin"), ("stop", "Plugin")]
    assert not plugin.has_errors()


@pytest.mark.parametrize("exception", [KeyboardInterrupt, SystemExit, GeneratorExit])
@pytest.mark.parametrize("starts_itself", [False, True])
def test_interrupt_and_exit_request_are_recorded_and_pass_on(runtime, caplog, exception,
                                                             starts_itself):
    """A stage that an interrupt or exit request ended did not finish: the plugin failed
    it, and the request still passes on to the run."""
    class Plugin(BasePlugin):
        def pre_job(self, job, reporter):
            if starts_itself:
                reporter.start()
            raise exception()

    plugin = Plugin(runtime=runtime)
    with caplog.at_level(logging.DEBUG, logger=LOGGER), pytest.raises(exception):
        dispatch(runtime, plugin, PluginStage.pre_job)
    assert runtime.reporter.events == [("start", "Plugin"), ("stop", "Plugin")]
    assert exception.__name__ in plugin.get_errors(PluginStage.pre_job)
    assert not any(r.getMessage().startswith("Finished") for r in caplog.records)


def test_failure_of_the_error_handler_passes_on_after_the_stop(runtime):
    class Plugin(BasePlugin):
        def error_handler(self, stage, e):
            raise OSError("manager gone")

        def pre_job(self):
            raise ValueError("stage failed")

    plugin = Plugin(runtime=runtime)
    with pytest.raises(OSError) as caught:
        dispatch(runtime, plugin, PluginStage.pre_job)
    assert isinstance(caught.value.__context__, ValueError)
    assert runtime.reporter.events == [("start", "Plugin"), ("stop", "Plugin")]


def test_parameters_that_cannot_be_inspected_are_a_stage_failure(runtime):
    plugin = type("Plugin", (BasePlugin,), {"pre_job": 42})(runtime=runtime)
    dispatch(runtime, plugin, PluginStage.pre_job)
    assert plugin.get_errors(PluginStage.pre_job).endswith("TypeError: unsupported callable")


def test_only_a_missing_stage_method_is_passed_over(runtime):
    class Plugin(BasePlugin):
        @property
        def pre_job(self):
            raise RuntimeError("lookup broken")

    plugin = Plugin(runtime=runtime)
    with pytest.raises(RuntimeError, match="lookup broken"):
        dispatch(runtime, plugin, PluginStage.pre_job)
    assert runtime.reporter.events == [] and not plugin.has_errors()


def test_disabled_plugin_is_skipped(runtime, caplog):
    plugin = type("Plugin", (BasePlugin,), {"pre_job": no_parameter})(runtime=runtime)
    plugin.enabled = False
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        dispatch(runtime, plugin, PluginStage.pre_job)
    assert [r.getMessage() for r in caplog.records] == [
        f"Plugin {plugin!r} disabled - skipping pre_job"
    ]
    assert not hasattr(plugin, "received") and not hasattr(plugin, "context_type")
    assert runtime.reporter.events == [] and not plugin.has_errors()


def test_missing_stage_method_sets_identity_only(runtime, caplog):
    plugin = BasePlugin(runtime=runtime)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        dispatch(runtime, plugin, PluginStage.post_task, TASK)
    assert plugin.context_type == "PostTaskPlugin"
    assert str(plugin.uid) == "PostTaskPlugin-1" and plugin.uid.parent is TASK
    assert caplog.records == [] and runtime.reporter.events == []


@pytest.mark.parametrize(
    "stage, context_type, parent",
    [
        (PluginStage.pre_job, "PreJobPlugin", None),
        (PluginStage.post_job, "PostJobPlugin", None),
        (PluginStage.pre_task, "PreTaskPlugin", TASK),
        (PluginStage.post_task, "PostTaskPlugin", TASK),
    ],
)
def test_plugin_run_identity(runtime, make_plugin, stage, context_type, parent):
    make_plugin("First")
    second = make_plugin("Second")
    dispatch(runtime, second, stage, JOB if parent is None else TASK)
    assert second.context_type == context_type
    assert str(second.uid) == f"{context_type}-2" and second.uid.parent is parent


def test_stage_key_of_task_stages_carries_the_process_id(runtime, monkeypatch):
    monkeypatch.setattr(bases.os, "getpid", lambda: 812)
    assert BasePlugin.fmt_stage_name(PluginStage.pre_task) == "812-pre_task"
    assert BasePlugin.fmt_stage_name(PluginStage.post_job) == "post_job"


def test_get_errors_without_an_entry_for_the_stage(runtime):
    plugin = BasePlugin(runtime=runtime)
    assert [plugin.get_errors(stage) for stage in (None, *PluginStage)] == [None] * 5
    plugin.errors["pre_job"] = "trace"
    plugin.errors["post_job"] = ""
    assert plugin.get_errors(PluginStage.post_job) is None
    assert plugin.get_errors(PluginStage.pre_task) is None
    assert not plugin.has_errors(PluginStage.post_job)
