"""A run built in this process, for benchmarks that drive tasks directly: a started
shared-state manager and report server, an open testsuite, and a plugin manager with no
plugins, so that the tasks run their scripts and nothing else."""

import types

from zelkor.ombrel import pelrith
from zelkor.ombrel.main import OmbrelRuntime
from zelkor.ombrel.plugins.manager import PluginManager
from zelkor.ombrel.reporter.mv import MVReporter
from zelkor.ombrel.synchro import start_synchro


def start_run(directory):
    """The run; stop it with runtime.reporter.stop() and runtime.synchro.shutdown()."""
    runtime = OmbrelRuntime()
    pelrith.init_runtime(runtime)
    runtime.synchro.shutdown()
    runtime.synchro = start_synchro()
    runtime.directory = directory
    runtime.reporter = MVReporter(runtime)
    runtime.reporter.start()
    runtime.reporter.client.start_testsuite(id="bench", name="bench")
    runtime.plugins = PluginManager(runtime)
    runtime.plugins.load({})
    runtime.job = types.SimpleNamespace(testbed=None, rerun_dict=None)
    return runtime
