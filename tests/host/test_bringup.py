import argparse
import types

import pytest
import yaml

from zelkor.bringup import BringUp, logical_devices
from zelkor.utils.import_utils import get_entry_points

LOGICAL = {
    "testbed": {"name": "lab"},
    "devices": {
        "r1": {"os": "iosxe", "logical": True},
        "tgen": {"os": "linux"},
        "r2": {"os": "iosxr", "logical": True, "custom": {"role": "pe"}},
    },
    "topology": {"r1": {"interfaces": {"Gi1": {"link": "l1"}}}, "tgen": {"interfaces": {}}},
}


@pytest.fixture
def logical_file(tmp_path):
    path = tmp_path / "logical.yaml"
    path.write_text(yaml.safe_dump(LOGICAL, sort_keys=False))
    return path


def bring_up(logical_file, **kwargs):
    kwargs.setdefault("sabrin_dir", str(logical_file.parent))
    return BringUp(logical_testbed_file=str(logical_file), **kwargs)


@pytest.mark.parametrize(
    "config, names",
    [
        (LOGICAL, ["r1", "r2"]),
        ({"devices": {}}, []),
        ({"devices": {"a": {"logical": "yes"}, "b": None}}, []),
        ({"devices": None}, []),
        ({}, []),
    ],
)
def test_logical_devices(config, names):
    assert logical_devices(config) == names


@pytest.mark.parametrize(
    "taskid, cli_args, file_name, name",
    [
        (None, None, "testbed.topology.yaml", "lab"),
        ("Task-1", types.SimpleNamespace(bringup_topology_name="pod7"),
         "testbed_Task-1.topology.yaml", "pod7"),
    ],
)
def test_enter_writes_the_topology(logical_file, taskid, cli_args, file_name, name):
    worker = bring_up(logical_file, taskid=taskid, cli_args=cli_args)
    assert worker.__enter__() is worker
    assert worker.topology_config == str(logical_file.parent / file_name)
    topology = yaml.safe_load(open(worker.topology_config))
    assert topology["testbed"]["name"] == name
    assert topology["devices"] == {
        f"{name}-r1": {"os": "iosxe", "custom": {"logical_name": "r1"}},
        "tgen": {"os": "linux"},
        f"{name}-r2": {"os": "iosxr", "custom": {"role": "pe", "logical_name": "r2"}},
    }
    assert list(topology["devices"]) == [f"{name}-r1", "tgen", f"{name}-r2"]
    assert topology["topology"] == {
        f"{name}-r1": {"interfaces": {"Gi1": {"link": "l1"}}}, "tgen": {"interfaces": {}}}
    assert worker.output_clean_config is None
    assert worker.active


def test_just_in_time_clean_config_for_each_brought_up_device(logical_file):
    worker = bring_up(logical_file, bringup_clean_config={"images": ["a.bin"]})
    with worker:
        assert worker.output_clean_config == {
            "devices": {"lab-r1": {"images": ["a.bin"]}, "lab-r2": {"images": ["a.bin"]}}}
    assert not worker.active


@pytest.mark.parametrize("skip_at_build, skip_later, active", [
    (False, False, False), (True, False, True), (False, True, True)])
def test_teardown_and_its_skip(logical_file, skip_at_build, skip_later, active):
    worker = bring_up(logical_file, skip_teardown=skip_at_build)
    worker.__enter__()
    if skip_later:
        worker.set_skip_teardown()
    worker.__exit__(None, None, None)
    worker.__exit__(None, None, None)
    assert worker.active is active


def test_unknown_keyword_is_refused(logical_file):
    with pytest.raises(TypeError):
        bring_up(logical_file, colour="red")


def test_missing_logical_file_fails_on_enter(tmp_path):
    worker = BringUp(logical_testbed_file=str(tmp_path / "none.yaml"), sabrin_dir=str(tmp_path))
    with pytest.raises(FileNotFoundError):
        worker.__enter__()
    assert not worker.active


@pytest.mark.parametrize("legacy_cli, argv", [
    (True, ["-bringup_topology_name", "pod"]), (False, ["--bringup-topology-name", "pod"])])
def test_worker_is_installed_with_its_option(legacy_cli, argv):
    (entry,) = [ep for ep in get_entry_points("halvric.worker") if ep.name == "BringUp"]
    parser = argparse.ArgumentParser()
    assert entry.load().configure_parser(parser, legacy_cli) is parser
    assert parser.parse_args(argv).bringup_topology_name == "pod"
    assert parser.parse_args([]).bringup_topology_name is None


def test_unnamed_testbed_without_devices(tmp_path):
    path = tmp_path / "bare.yaml"
    path.write_text("topology: {}\n")
    with BringUp(logical_testbed_file=str(path), sabrin_dir=str(tmp_path)) as worker:
        topology = yaml.safe_load(open(worker.topology_config))
    assert topology == {"topology": {}, "testbed": {"name": "topology"}, "devices": {}}
