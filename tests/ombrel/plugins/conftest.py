import pytest

from zelkor.ombrel.main import OmbrelRuntime
from zelkor.ombrel.plugins.bases import BasePlugin
from zelkor.ombrel.plugins.manager import PluginManager
from zelkor.ombrel.synchro import start_synchro


class FakePluginReporter:
    """What the plugin base uses of a plugin reporter: `started`, `start()`, `stop()`."""

    def __init__(self, events, plugin, obj):
        self.events = events
        self.plugin = plugin
        self.obj = obj
        self.started = False

    def start(self):
        self.events.append(("start", self.plugin.name))
        self.started = True

    def stop(self):
        self.events.append(("stop", self.plugin.name))
        self.started = False


class FakeTopReporter:
    """Hands out a new plugin reporter per plugin run and remembers each one."""

    def __init__(self):
        self.events = []
        self.made = []

    def plugin(self, plugin, obj):
        reporter = FakePluginReporter(self.events, plugin, obj)
        self.made.append(reporter)
        return reporter


@pytest.fixture(scope="session")
def synchro():
    manager = start_synchro()
    yield manager
    manager.shutdown()


@pytest.fixture
def runtime(synchro):
    runtime = OmbrelRuntime()
    runtime.synchro = synchro
    runtime.plugins = PluginManager(runtime)
    runtime.reporter = FakeTopReporter()
    return runtime


@pytest.fixture
def calls():
    """The stage calls of the plugins made by `make_plugin`, in the order they ran."""
    return []


@pytest.fixture
def make_plugin(runtime, calls):
    """Builds a plugin class named `name` whose listed stages record themselves in `calls`
    (and raise `fails[stage]` when given), loads it and returns the instance."""

    def make(name, stages=("pre_job", "post_job", "pre_task", "post_task"), fails=None):
        fails = fails or {}

        def stage_method(stage):
            def method(self, obj):
                calls.append(f"{self.name}.{stage}")
                if stage in fails:
                    raise fails[stage]

            return method

        cls = type(name, (BasePlugin,), {stage: stage_method(stage) for stage in stages})
        runtime.plugins.load({name: {"enabled": True, "order": 0, "class": cls, "kwargs": {}}})
        return runtime.plugins[-1]

    return make


@pytest.fixture
def run_dir(tmp_path):
    """An empty run-information directory."""
    path = tmp_path / "run"
    path.mkdir()
    return path
