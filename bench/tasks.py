"""Cost of a task: N sequential empty tasks in one job, per task, against a bare fork.

Each N runs in a fresh run (shared-state manager, report server, plugin manager loaded
with the runner's default plugin configuration). A task is an empty test script run
through the test-script engine. The bare figure is a fork-context Process started and
joined with nothing to do. Prints figures; asserts nothing.
"""

import multiprocessing
import os
import sys
import tempfile
import time
import types

from zelkor.ombrel import pelrith
from zelkor.ombrel.entry import DEFAULT_PLUGIN_CONFIGURATION, read_plugin_configuration
from zelkor.ombrel.main import OmbrelRuntime
from zelkor.ombrel.plugins.manager import PluginManager
from zelkor.ombrel.reporter.mv import MVReporter
from zelkor.ombrel.synchro import start_synchro

COUNTS = (10, 100, 500)


def bare_fork_seconds(count=100):
    fork = multiprocessing.get_context("fork")
    begin = time.perf_counter()
    for _ in range(count):
        process = fork.Process(target=int)
        process.start()
        process.join()
    return (time.perf_counter() - begin) / count


def start_run(directory):
    runtime = OmbrelRuntime()
    pelrith.init_runtime(runtime)
    runtime.synchro.shutdown()
    runtime.synchro = start_synchro()
    runtime.directory = directory
    runtime.reporter = MVReporter(runtime)
    runtime.reporter.start()
    runtime.reporter.client.start_testsuite(id="bench", name="bench")
    runtime.plugins = PluginManager(runtime)
    runtime.plugins.load(read_plugin_configuration(DEFAULT_PLUGIN_CONFIGURATION))
    runtime.job = types.SimpleNamespace(testbed=None, rerun_dict=None)
    return runtime


def task_seconds(count):
    with tempfile.TemporaryDirectory() as directory:
        script = os.path.join(directory, "empty.py")
        with open(script, "w", encoding="utf-8") as stream:
            stream.write('"""An empty test script."""\n')
        runtime = start_run(directory)
        try:
            begin = time.perf_counter()
            for _ in range(count):
                runtime.tasks.run(script)
            return (time.perf_counter() - begin) / count
        finally:
            runtime.reporter.stop()
            runtime.synchro.shutdown()


def main():
    bare = bare_fork_seconds()
    print(f"bare fork-context Process start and join: {bare * 1000:.2f} ms")
    figures = {}
    for count in COUNTS:
        figures[count] = task_seconds(count)
        print(f"N = {count:4d}: {figures[count] * 1000:7.2f} ms per task, "
              f"{figures[count] / bare:5.1f} x a bare fork")
    print(f"per-task time at N = {COUNTS[-1]} / at N = {COUNTS[0]}: "
          f"{figures[COUNTS[-1]] / figures[COUNTS[0]]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
