import os
import types

import pytest
import yaml

from zelkor.brisfen import testbed_config
from zelkor.ombrel.plugins import brisfen
from zelkor.topology import loader
from zelkor.topology.testbed import TopologyError

from brisfen_support import Task, make_plugin

RAW = {"testbed": {"name": "lab"}, "devices": {"r1": {"os": "iosxe"}}}
FRAGMENT = {"devices": {"r1": {"custom": {"clean_images": ["r1.bin"]}}}}


def collector(*fragments):
    content = testbed_config.TestbedConfigCollector()
    for fragment in fragments:
        content.add(fragment)
    return content


@pytest.fixture
def plugin(runtime, tmp_path):
    plugin = make_plugin(runtime, tmp_path)
    runtime.job.testbed = loader.load(RAW)
    runtime.job.testbed_file = "lab.yaml"
    plugin.engine = types.SimpleNamespace(output_testbed_config=collector(FRAGMENT))
    return plugin


def files(directory):
    return sorted(os.listdir(directory))


@pytest.mark.parametrize("engine", [
    types.SimpleNamespace(),
    types.SimpleNamespace(output_testbed_config=collector()),
    types.SimpleNamespace(output_testbed_config=FRAGMENT),
])
def test_nothing_generated_changes_nothing(plugin, runtime, engine):
    plugin.engine = engine
    testbed = runtime.job.testbed
    assert plugin.apply_generated_testbed_config() is None
    assert files(runtime.directory) == []
    assert runtime.job.testbed is testbed and runtime.job.testbed_file == "lab.yaml"


@pytest.mark.parametrize("task, stem", [(None, "testbed"), (Task("Task-2"), "testbed_Task-2")])
def test_publication_installs_the_merged_testbed(plugin, runtime, task, stem):
    assert plugin.apply_generated_testbed_config(task=task) is None
    assert files(runtime.directory) == [f"{stem}.generated.yaml", f"{stem}.merged.yaml"]
    merged_file = os.path.join(runtime.directory, f"{stem}.merged.yaml")
    assert runtime.job.testbed_file == merged_file
    assert runtime.job.testbed.devices["r1"].custom == {"clean_images": ["r1.bin"]}
    assert runtime.job.testbed.raw_config == yaml.safe_load(open(merged_file))


def test_merge_error_of_the_framework_passes_unwrapped(plugin, runtime):
    testbed = runtime.job.testbed = types.SimpleNamespace(raw_config=None)
    with pytest.raises(testbed_config.TestbedConfigError) as caught:
        plugin.apply_generated_testbed_config()
    assert "Unable to apply" not in str(caught.value)
    assert files(runtime.directory) == ["testbed.generated.yaml"]
    assert runtime.job.testbed is testbed and runtime.job.testbed_file == "lab.yaml"


@pytest.mark.parametrize("raw, written, cause", [
    # the merged configuration cannot be loaded
    ({"testbed": "lab"}, ["testbed.generated.yaml", "testbed.merged.yaml"], TopologyError),
    # the job has no testbed to merge into
    (None, ["testbed.generated.yaml"], AttributeError),
])
def test_other_failures_are_wrapped(plugin, runtime, raw, written, cause):
    testbed = runtime.job.testbed = None if raw is None else types.SimpleNamespace(raw_config=raw)
    with pytest.raises(testbed_config.TestbedConfigError) as caught:
        plugin.apply_generated_testbed_config()
    assert isinstance(caught.value.__cause__, cause)
    assert str(caught.value) == (
        f"Unable to apply clean-generated testbed config: {caught.value.__cause__}")
    assert files(runtime.directory) == written
    assert runtime.job.testbed is testbed and runtime.job.testbed_file == "lab.yaml"


def test_paths_of_another_count_fail_before_writing(plugin, runtime, monkeypatch):
    monkeypatch.setattr(brisfen, "generated_testbed_artifact_paths", lambda d, taskid: ("a",))
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 2, got 1\)"):
        plugin.apply_generated_testbed_config()
    assert files(runtime.directory) == []
