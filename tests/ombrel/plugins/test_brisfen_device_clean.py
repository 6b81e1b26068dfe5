import logging
import re

import pytest

from zelkor.brisfen.engine import BrisfenEngine, CleanError
from zelkor.ombrel.plugins import brisfen
from zelkor.topology import loader

from brisfen_support import Task, make_plugin

LOGGER = "zelkor.ombrel.plugins.brisfen"
TESTBED = {"testbed": {"name": "lab"},
           "devices": {"dev1": {"os": "ios"}, "dev2": {"os": "ios"}, "dev3": {"os": "nxos"}}}


class RecordingEngine:
    def __init__(self):
        self.calls = []

    def clean(self, **kwargs):
        self.calls.append(("clean", (), kwargs))

    def clean_testbed(self, *args, **kwargs):
        self.calls.append(("clean_testbed", args, kwargs))


@pytest.fixture
def plugin(runtime, tmp_path):
    plugin = make_plugin(runtime, tmp_path)
    runtime.job.testbed = loader.load(TESTBED)
    plugin.clean_config = {"cleaners": {}}
    plugin.engine = RecordingEngine()
    return plugin


def names(groups):
    return [[device.name for device in group] for group in groups]


def test_no_testbed_is_an_error_not_a_skip(plugin, caplog):
    plugin.runtime.job.testbed = None
    plugin.runtime.args.config_override = ["x=1"]
    with caplog.at_level(logging.DEBUG, logger=LOGGER), pytest.raises(
            CleanError, match=r"^Clean was requested but no testbed was found: nothing was "
                              r"cleaned\.$"):
        plugin.do_clean()
    assert caplog.records == []
    assert plugin.engine.calls == [] and plugin.clean_config == {"cleaners": {}}


def test_whole_testbed(plugin, caplog):
    task = Task()
    plugin.runtime.args.config_override = ["x=1"]
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        plugin.do_clean(task=task)
    assert plugin.engine.calls == [
        ("clean_testbed", (plugin.runtime.testbed,), {"task": task, "lcl_logger": brisfen.logger})]
    # the overrides are applied again, silently
    assert plugin.clean_config == {"cleaners": {}, "x": 1}
    messages = [record.getMessage() for record in caplog.records]
    assert messages == [brisfen.banner("Clean Information"), "{'cleaners': {}, 'x': 1}\n"]


@pytest.mark.parametrize("selection, expected", [
    (["[[dev1, dev2], dev3]"], [["dev1", "dev2"], ["dev3"]]),
    (["dev1", "dev3"], [["dev1", "dev3"]]),
    (["['dev1', 'dev9']"], [["dev1"], []]),
    (["[[dev9], dev2]"], [[], ["dev2"]]),
])
def test_device_groups(plugin, selection, expected):
    plugin.clean_devices = selection
    plugin.do_clean()
    [(operation, args, kwargs)] = plugin.engine.calls
    assert operation == "clean" and kwargs["task"] is None and kwargs["lcl_logger"] is brisfen.logger
    assert names(kwargs["devices"]) == expected
    for group in kwargs["devices"]:
        for device in group:
            assert device is plugin.runtime.testbed.devices[device.name]


@pytest.mark.parametrize("selection, text", [
    ([], "''"),
    (["[[dev1, [dev2]]]"], "'[[dev1, [dev2]]]'"),
    (["[unclosed", "dev1"], "'[unclosed dev1'"),
])
def test_unreadable_selection_cleans_nothing_and_fails(plugin, selection, text):
    plugin.clean_devices = selection
    with pytest.raises(CleanError, match=rf"^Clean was requested but the device selection "
                                         rf"{re.escape(text)} cannot be read: nothing was cleaned"):
        plugin.do_clean()
    assert plugin.engine.calls == []


@pytest.mark.parametrize("selection", [["dev7"], ["[[dev7, dev8], dev9]"]])
def test_selection_of_no_testbed_device_cleans_nothing_and_fails(plugin, selection):
    plugin.clean_devices = selection
    with pytest.raises(CleanError, match="names no device of the testbed: nothing was cleaned"):
        plugin.do_clean()
    assert plugin.engine.calls == []


@pytest.mark.parametrize("overrides, invalid", [
    (["x=1", "no_equals_sign", "y=2"], "no_equals_sign"),
    (["a=[1,", "b=ok", "c"], "a=[1,, c"),
])
def test_invalid_override_cleans_nothing_and_fails(plugin, caplog, overrides, invalid):
    plugin.runtime.args.config_override = overrides
    with caplog.at_level(logging.ERROR, logger=LOGGER), pytest.raises(
            CleanError, match=rf"^Clean was requested but config overrides are invalid: "
                              rf"{re.escape(invalid)}: nothing was cleaned\.$"):
        plugin.do_clean()
    assert plugin.engine.calls == []
    # the items that could be applied were, each invalid one logged as before
    assert [r.getMessage() for r in caplog.records] == [
        f"Invalid config override format: {item}" for item in invalid.split(", ")]


def test_selection_that_is_not_texts(plugin):
    plugin.clean_devices = [["dev1"]]
    with pytest.raises(TypeError):
        plugin.do_clean()


def test_engine_failure_passes(plugin):
    plugin.engine = BrisfenEngine.from_cleandefs({"devices": ["dev1"]})
    plugin.clean_devices = ["dev2"]
    with pytest.raises(Exception, match="no cleaner is defined for device dev2"):
        plugin.do_clean()


def test_real_engine_records_on_the_devices(plugin):
    plugin.engine = BrisfenEngine.from_cleandefs({"devices": ["dev1", "dev3"]})
    BrisfenEngine.update_testbed(plugin.runtime.testbed, dev1={"images": ["/a.bin"]})
    plugin.do_clean(task=Task("Task-1"))
    devices = plugin.runtime.testbed.devices
    assert devices["dev1"].clean_history == [
        {"taskid": "Task-1", "steps": ["connect", "apply_images", "reload"],
         "images": ["/a.bin"]}]
    assert devices["dev3"].clean_history[0]["images"] == []
    assert not hasattr(devices["dev2"], "clean_history")
