"""What the xunit plugin's tests share: the plugin loaded into a test's runtime, and
the sections of the reports they hand it."""

import argparse
import types

from zelkor.ombrel.plugins.xunit import XunitPlugin


def load_xunit_plugin(runtime, run_dir):
    """The xunit plugin, the only one of `runtime`, writing into `run_dir`."""
    runtime.sabrin = types.SimpleNamespace(sabrin_dir=str(run_dir))
    runtime.args = argparse.Namespace(xunit=True, xunit_include_logs=False)
    runtime.plugins.load({"xunit": {"enabled": True, "order": 1, "class": XunitPlugin, "kwargs": {}}})
    return runtime.plugins[-1]


def section(name, result="passed", runtime=1.5, **fields):
    return dict(name=name, result=result, runtime=runtime, **fields)
