import logging

import pytest
import yaml

from zelkor.brisfen import testbed_config as tc
from zelkor.brisfen.testbed_config import (
    generated_testbed_artifact_paths,
    merge_testbed_config,
    write_generated_testbed_config,
    write_merged_testbed_config,
)


@pytest.fixture
def collector():
    collector = tc.TestbedConfigCollector()
    collector.add({"devices": {"r1": {"credentials": {"default": {"username": "a"}}}}})
    collector.add({"devices": {"r1": {"custom": {"image": "new.bin"}}}})
    return collector


def test_collector_truth_and_merged_fragments(collector):
    assert not tc.TestbedConfigCollector()
    assert collector
    assert collector.config == {"devices": {"r1": {
        "credentials": {"default": {"username": "a"}}, "custom": {"image": "new.bin"}}}}
    with pytest.raises(tc.TestbedConfigError):
        collector.add(["not", "a", "mapping"])


@pytest.mark.parametrize("taskid, names", [
    (None, ("testbed.generated.yaml", "testbed.merged.yaml")),
    ("Task-2", ("testbed_Task-2.generated.yaml", "testbed_Task-2.merged.yaml")),
])
def test_artifact_paths(tmp_path, taskid, names):
    assert generated_testbed_artifact_paths(str(tmp_path), taskid=taskid) == tuple(
        str(tmp_path / name) for name in names)


def test_merge_keeps_inputs_and_lets_fragments_win(collector, caplog):
    raw = {"testbed": {"name": "lab"},
           "devices": {"r1": {"os": "iosxe", "custom": {"image": "old.bin", "slot": 1}}}}
    with caplog.at_level(logging.DEBUG):
        merged = merge_testbed_config(raw, collector, lcl_logger=logging.getLogger("t"))
    assert merged == {"testbed": {"name": "lab"}, "devices": {"r1": {
        "os": "iosxe", "custom": {"image": "new.bin", "slot": 1},
        "credentials": {"default": {"username": "a"}}}}}
    assert raw["devices"]["r1"]["custom"]["image"] == "old.bin"
    assert "credentials" not in raw["devices"]["r1"]
    assert caplog.messages == ["Merging clean-generated testbed content: ['devices']"]


@pytest.mark.parametrize("raw", [None, ["devices"]])
def test_merge_into_a_non_mapping_fails(collector, raw):
    with pytest.raises(tc.TestbedConfigError):
        merge_testbed_config(raw, collector)


def test_written_files_hold_the_yaml(tmp_path, collector):
    generated, merged = generated_testbed_artifact_paths(str(tmp_path))
    write_generated_testbed_config(collector, generated)
    write_merged_testbed_config({"devices": {"r1": {"os": "x"}}}, merged)
    assert yaml.safe_load(open(generated)) == collector.config
    assert yaml.safe_load(open(merged)) == {"devices": {"r1": {"os": "x"}}}


def test_write_into_a_missing_directory_fails(tmp_path, collector):
    with pytest.raises(tc.TestbedConfigError, match="cannot write"):
        write_generated_testbed_config(collector, str(tmp_path / "gone" / "x.yaml"))
