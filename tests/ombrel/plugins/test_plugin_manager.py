import json
import logging
import subprocess
import sys
import textwrap

import pytest

from zelkor.ombrel.plugins.bases import BasePlugin
from zelkor.ombrel.plugins.manager import PluginManager
from zelkor.ombrel.plugins.stages import PluginStage

JOB = object()
TASK = object()
LOGGER = "zelkor.ombrel.plugins.manager"


class Recording(BasePlugin):
    """Notes its construction: its tag and how many plugins were loaded before it."""

    built = []

    def __init__(self, tag, runtime):
        super().__init__(runtime)
        self.tag = tag
        Recording.built.append((tag, len(runtime.plugins)))


@pytest.fixture(autouse=True)
def _fresh_recording():
    Recording.built = []


def entry(tag, order, cls=Recording, enabled=True):
    return {"enabled": enabled, "order": order, "class": cls, "kwargs": {"tag": tag}}


def test_plugins_are_built_by_order(runtime, caplog):
    data = {"ten": entry("ten", 10), "five": entry("five", 5), "twenty": entry("twenty", 20),
            "also-ten": entry("also-ten", 10), "off": entry("off", 1, enabled=False)}
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert runtime.plugins.load(data) is None
    assert Recording.built == [("five", 0), ("ten", 1), ("also-ten", 2), ("twenty", 3)]
    assert [(p.tag, p.index) for p in runtime.plugins] == [
        ("five", 1), ("ten", 2), ("also-ten", 3), ("twenty", 4)]
    assert len(runtime.plugins) == 4
    ordered = [("five", data["five"]), ("ten", data["ten"]), ("also-ten", data["also-ten"]),
               ("twenty", data["twenty"])]
    assert [r.getMessage() for r in caplog.records] == [
        f"Instantiated the following plugins: {ordered}"]


def test_second_load_appends_with_continued_indices(runtime):
    runtime.plugins.load({"a": entry("a", 5)})
    runtime.plugins.load({"b": entry("b", 1)})
    assert [(p.tag, p.index) for p in runtime.plugins] == [("a", 1), ("b", 2)]


@pytest.mark.parametrize(
    "data",
    [{}, {"off": {"enabled": False}}, {"off": {"enabled": 0, "order": "x", "class": None}}],
)
def test_nothing_enabled_builds_nothing(runtime, caplog, data):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        runtime.plugins.load(data)
    assert len(runtime.plugins) == 0
    assert [r.getMessage() for r in caplog.records] == ["Instantiated the following plugins: []"]


@pytest.mark.parametrize(
    "data, error",
    [
        ({"a": entry("a", 1), "b": {"order": 2, "class": Recording, "kwargs": {}}}, KeyError),
        ({"a": entry("a", 1), "b": {"enabled": True, "class": Recording, "kwargs": {}}}, KeyError),
        ({"a": entry("a", 1), "b": entry("b", "2")}, TypeError),
        (None, AttributeError),
    ],
)
def test_configuration_faults_build_nothing(runtime, caplog, data, error):
    with pytest.raises(error):
        runtime.plugins.load(data)
    assert Recording.built == [] and caplog.records == []


def test_runtime_given_in_kwargs_is_kept(runtime):
    other = object()

    class Plugin:
        def __init__(self, runtime, **kwargs):
            self.runtime = runtime

    kwargs = {"runtime": other}
    runtime.plugins.load({"p": {"enabled": True, "order": 1, "class": Plugin, "kwargs": kwargs}})
    assert runtime.plugins[0].runtime is other and kwargs == {"runtime": other}


def test_manager_runtime_is_added_without_changing_the_entry(runtime):
    data = {"a": entry("a", 1)}
    runtime.plugins.load(data)
    assert runtime.plugins[0].runtime is runtime and data["a"]["kwargs"] == {"tag": "a"}


@pytest.mark.parametrize(
    "error, logged",
    [
        (RuntimeError("cannot build"), [("ERROR", "Caught exception while instanciating three")]),
        (KeyboardInterrupt(), []),
    ],
)
def test_failing_constructor_passes_on_unchanged(runtime, caplog, error, logged):
    class Broken(Recording):
        def __init__(self, tag, runtime):
            raise error

    names = ["one", "two", "three", "four", "five"]
    data = {name: entry(name, order) for order, name in enumerate(names)}
    data["three"]["class"] = Broken
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        with pytest.raises(type(error)) as caught:
            runtime.plugins.load(data)
    assert caught.value is error and caught.traceback[-1].name == "__init__"
    assert [(p.tag, p.index) for p in runtime.plugins] == [("one", 1), ("two", 2)]
    assert Recording.built == [("one", 0), ("two", 1)]
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == logged


@pytest.fixture
def two_plugins(runtime):
    runtime.plugins.load({
        "testbed": {"enabled": True, "order": 1, "kwargs": {},
                    "class": type("TestbedPlugin", (BasePlugin,), {})},
        "joblog": {"enabled": True, "order": 2, "kwargs": {},
                   "class": type("JobLogPlugin", (BasePlugin,), {})},
    })
    return runtime.plugins


def test_lookup_by_position_slice_and_name(two_plugins):
    testbed, joblog = list(two_plugins)
    assert two_plugins[0] is testbed and two_plugins["TestbedPlugin"] is testbed
    assert two_plugins[-1] is joblog and two_plugins[True] is joblog
    assert two_plugins[1:] == [joblog]
    with pytest.raises(IndexError):
        two_plugins[2]


@pytest.mark.parametrize("key", ["Missing", "testbed", ("a", "b")])
def test_lookup_of_an_unknown_name(two_plugins, key):
    with pytest.raises(ValueError) as caught:
        two_plugins[key]
    assert str(caught.value) == f"No such plugin known: {key}"


# ----------------------------------------------------------------- stage runs


def test_pre_stage_failure_unwinds_the_plugins_that_ran(runtime, make_plugin, calls):
    a = make_plugin("A")
    b = make_plugin("B", fails={"pre_job": ValueError("bad")})
    make_plugin("C")
    assert runtime.plugins.run(JOB, PluginStage.pre_job) is None
    assert calls == ["A.pre_job", "B.pre_job", "B.post_job", "A.post_job"]
    assert runtime.plugins.current is b
    assert [r.plugin for r in runtime.reporter.made] == [a, b, b, a]
    assert all(r.obj is JOB for r in runtime.reporter.made)
    assert runtime.plugins.has_errors(PluginStage.pre_job) is True
    assert runtime.plugins.errored_plugins(PluginStage.pre_job) == (b,)


def test_post_stage_runs_every_plugin_in_reverse(runtime, make_plugin, calls):
    a = make_plugin("A", fails={"post_task": OSError("disk full")})
    make_plugin("B", fails={"post_task": OSError("disk full")})
    c = make_plugin("C")
    runtime.plugins.run(obj=TASK, stage="post_task")
    assert calls == ["C.post_task", "B.post_task", "A.post_task"]
    assert runtime.plugins.current is a
    assert runtime.plugins.errored_plugins() == (a, runtime.plugins["B"])
    assert c not in runtime.plugins.errored_plugins(PluginStage.post_task)


@pytest.mark.parametrize(
    "failing, expected, reporters",
    [
        ("A", ["A.pre_task", "A.post_task"], 2),
        ("C", ["A.pre_task", "B.pre_task", "C.pre_task",
               "C.post_task", "B.post_task", "A.post_task"], 6),
        (None, ["A.pre_task", "B.pre_task", "C.pre_task"], 3),
    ],
)
def test_pre_stage_unwinding_table(runtime, make_plugin, calls, failing, expected, reporters):
    for name in "ABC":
        make_plugin(name, fails={"pre_task": RuntimeError()} if name == failing else None)
    runtime.plugins.run(TASK, PluginStage.pre_task)
    assert calls == expected and len(runtime.reporter.made) == reporters
    assert runtime.plugins.has_errors(PluginStage.pre_task) is (failing is not None)


def test_no_plugin_loaded(runtime):
    reads = []

    class CountingRuntime:
        @property
        def reporter(self):
            reads.append(1)
            return runtime.reporter

    manager = PluginManager(CountingRuntime())
    assert manager.run(JOB, PluginStage.pre_job) is None
    assert reads == [1] and not hasattr(manager, "current")
    assert manager.has_errors() is False and manager.errored_plugins() == ()


def test_disabled_plugin_is_current_and_gets_a_reporter(runtime, make_plugin, calls):
    make_plugin("A")
    b = make_plugin("B", fails={"pre_job": ValueError()})
    b.enabled = False
    runtime.plugins.run(JOB, PluginStage.pre_job)
    assert calls == ["A.pre_job"] and runtime.plugins.current is b
    assert [r.plugin.name for r in runtime.reporter.made] == ["A", "B"]


@pytest.mark.parametrize("request_type", [KeyboardInterrupt, SystemExit])
def test_interrupt_in_a_pre_stage_undoes_what_ran_and_passes_on(runtime, make_plugin, calls,
                                                                request_type):
    make_plugin("A")
    b = make_plugin("B", fails={"pre_job": request_type()})
    make_plugin("C")
    with pytest.raises(request_type):
        runtime.plugins.run(JOB, PluginStage.pre_job)
    assert calls == ["A.pre_job", "B.pre_job", "B.post_job", "A.post_job"]
    assert runtime.plugins.current is b


@pytest.mark.parametrize("request_type", [KeyboardInterrupt, SystemExit])
def test_interrupt_in_a_post_stage_passes_on_once_every_plugin_ran(runtime, make_plugin, calls,
                                                                   request_type):
    make_plugin("A", fails={"post_job": GeneratorExit()})
    make_plugin("B", fails={"post_job": ValueError()})
    make_plugin("C", fails={"post_job": request_type()})
    with pytest.raises(request_type):
        runtime.plugins.run(JOB, PluginStage.post_job)
    assert calls == ["C.post_job", "B.post_job", "A.post_job"]


def test_failing_plugin_reporter_passes_on_with_current_set(runtime, make_plugin, calls):
    make_plugin("A")
    b = make_plugin("B")
    make_plugin("C")
    make_reporter = runtime.reporter.plugin

    def plugin_reporter(plugin, obj):
        if plugin is b:
            raise OSError("report server gone")
        return make_reporter(plugin=plugin, obj=obj)

    runtime.reporter.plugin = plugin_reporter
    with pytest.raises(OSError):
        runtime.plugins.run(JOB, PluginStage.pre_job)
    assert calls == ["A.pre_job"] and runtime.plugins.current is b


def test_unknown_stage_raises_before_any_plugin_runs(runtime, make_plugin, calls):
    make_plugin("A")
    with pytest.raises(ValueError):
        runtime.plugins.run(JOB, "mid_job")
    assert calls == [] and runtime.reporter.made == []


def test_has_errors_stops_at_the_first_true_answer(runtime):
    asked = []

    class Answering(BasePlugin):
        def __init__(self, answer, runtime):
            super().__init__(runtime)
            self.answer = answer

        def has_errors(self, stage=None):
            asked.append((self.answer, stage))
            return self.answer

    runtime.plugins.load({name: {"enabled": True, "order": order, "class": Answering,
                                 "kwargs": {"answer": answer}}
                          for order, (name, answer) in enumerate([("a", True), ("b", False)])})
    assert runtime.plugins.has_errors(PluginStage.pre_job) is True
    assert asked == [(True, PluginStage.pre_job)]
    assert runtime.plugins.errored_plugins() == (runtime.plugins[0],)
    assert asked[1:] == [(True, None), (False, None)]


FORKED_PRE_TASK = textwrap.dedent(
    """
    import json, os
    from zelkor.ombrel.main import OmbrelRuntime
    from zelkor.ombrel.plugins.bases import BasePlugin
    from zelkor.ombrel.plugins.manager import PluginManager
    from zelkor.ombrel.plugins.stages import PluginStage
    from zelkor.ombrel.synchro import start_synchro

    class Reporter:
        started = False
        def start(self): self.started = True
        def stop(self): self.started = False

    class Top:
        def plugin(self, plugin, obj): return Reporter()

    class Failing(BasePlugin):
        def pre_task(self, task):
            raise ValueError("no device")

    runtime = OmbrelRuntime()
    runtime.synchro = start_synchro()
    runtime.plugins = PluginManager(runtime)
    runtime.reporter = Top()
    runtime.plugins.load({"failing": {"enabled": True, "order": 1, "class": Failing, "kwargs": {}}})
    plugin = runtime.plugins[0]

    pid = os.fork()
    if pid == 0:
        runtime.plugins.run("task", PluginStage.pre_task)
        ok = (runtime.plugins.has_errors(PluginStage.pre_task)
              and plugin.get_errors(PluginStage.pre_task))
        os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    print(json.dumps({
        "child": pid, "status": status, "keys": list(plugin.errors.keys()),
        "stage": runtime.plugins.has_errors(PluginStage.pre_task),
        "any": runtime.plugins.has_errors(),
        "text": plugin.get_errors(PluginStage.pre_task),
    }))
    runtime.synchro.shutdown()
    """
)


def test_task_stage_failure_under_a_real_fork():
    done = subprocess.run([sys.executable, "-c", FORKED_PRE_TASK], capture_output=True,
                          text=True, timeout=60, check=True)
    result = json.loads(done.stdout)
    assert result["status"] == 0
    assert result["keys"] == [f"{result['child']}-pre_task"]
    assert (result["stage"], result["any"], result["text"]) == (False, True, None)
