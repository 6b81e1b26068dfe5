"""Plugin dispatch overhead: N plugins driven through the four stages.

Prints the time per plugin per stage (one dispatch) for several plugin counts, with a
real shared-state manager behind the plugins' error records and a plugin reporter that
does nothing, so what is measured is the manager's and the base's own work.
"""

import time

from _mode import sizes
from zelkor.ombrel.main import OmbrelRuntime
from zelkor.ombrel.plugins.bases import BasePlugin
from zelkor.ombrel.plugins.manager import PluginManager
from zelkor.ombrel.plugins.stages import PluginStage
from zelkor.ombrel.synchro import start_synchro

PLUGIN_COUNTS = sizes((1, 10, 50), (1, 10))
ROUNDS = sizes(20, 2)


class QuietReporter:
    started = False

    def start(self):
        self.started = True

    def stop(self):
        self.started = False


class TopReporter:
    def plugin(self, plugin, obj):
        return QuietReporter()


class BenchPlugin(BasePlugin):
    def pre_job(self):
        pass

    def pre_task(self, task):
        pass

    def post_task(self, task, reporter):
        pass

    def post_job(self, job, reporter=None):
        pass


def build_runtime(synchro, count):
    runtime = OmbrelRuntime()
    runtime.synchro = synchro
    runtime.plugins = PluginManager(runtime)
    runtime.reporter = TopReporter()
    runtime.plugins.load({
        f"plugin{n}": {"enabled": True, "order": n, "class": BenchPlugin, "kwargs": {}}
        for n in range(count)
    })
    return runtime


def time_stage(runtime, stage):
    start = time.perf_counter()
    for _ in range(ROUNDS):
        runtime.plugins.run("obj", stage)
    return (time.perf_counter() - start) / (ROUNDS * len(runtime.plugins))


def main():
    synchro = start_synchro()
    try:
        print(f"{'plugins':>8} " + " ".join(f"{stage.value:>11}" for stage in PluginStage)
              + "   (microseconds per dispatch)")
        for count in PLUGIN_COUNTS:
            runtime = build_runtime(synchro, count)
            per_stage = [time_stage(runtime, stage) * 1e6 for stage in PluginStage]
            print(f"{count:>8} " + " ".join(f"{value:>11.1f}" for value in per_stage))
    finally:
        synchro.shutdown()


if __name__ == "__main__":
    main()
