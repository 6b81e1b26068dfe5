"""The testbed loader: files, addresses over a real loopback HTTP server, mappings and
named sources found through entry points."""

import types
import urllib.error
from datetime import datetime, timezone
from pathlib import Path

import pytest
import yaml

from zelkor.ombrel.main import OmbrelRuntime
from zelkor.topology import loader
from zelkor.topology.testbed import Device, TopologyError

EXAMPLE = Path(__file__).parents[2] / "examples" / "testbed.yaml"

CONFIG = {
    "testbed": {"name": "lab-7", "custom": {"reservation_end_time": "2030-01-01T00:00:00Z"}},
    "devices": {"r1": {"os": "linux", "type": "router", "connections": {"cli": {"ip": "1.2.3.4"}}}},
    "topology": {"r1": {"interfaces": {"eth0": {"link": "l1"}}}},
}


@pytest.fixture
def sources(tmp_path, monkeypatch):
    """Installs a distribution in tmp_path whose entry points name two testbed sources."""
    package = tmp_path / "site"
    package.mkdir()
    (package / "lab_sources.py").write_text(
        "def lab():\n"
        "    return {'testbed': {'name': 'from-source'}, 'devices': {'s1': {'os': 'linux'}}}\n"
        "def unnamed():\n"
        "    return {'devices': {}}\n"
    )
    info = package / "lab_sources-1.0.dist-info"
    info.mkdir()
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: lab-sources\nVersion: 1.0\n")
    (info / "entry_points.txt").write_text(
        f"[{loader.SOURCE_GROUP}]\nlab = lab_sources:lab\nunnamed = lab_sources:unnamed\n"
    )
    monkeypatch.syspath_prepend(str(package))


def test_example_testbed_file_loads_whole():
    testbed = loader.load(str(EXAMPLE))
    assert testbed
    assert testbed.name == "example-lab"
    assert testbed.custom == {"owner": "netlab"}
    assert sorted(testbed.devices) == ["edge-1", "edge-2"]
    edge = testbed.devices["edge-1"]
    assert isinstance(edge, Device)
    assert (edge.name, edge.os, edge.type) == ("edge-1", "linux", "router")
    assert edge.connections["cli"]["ip"] == "192.0.2.11"
    assert testbed.raw_config == yaml.safe_load(EXAMPLE.read_text())


def test_mapping_and_path_object_and_ready_testbed(tmp_path):
    testbed = loader.load(CONFIG)
    assert testbed.raw_config is CONFIG
    assert testbed.custom["reservation_end_time"] == "2030-01-01T00:00:00Z"
    assert testbed.topology == CONFIG["topology"]
    assert loader.load(testbed) is testbed
    (tmp_path / "lab.yaml").write_text(yaml.safe_dump(CONFIG))
    assert loader.load(tmp_path / "lab.yaml").name == "lab-7"


def test_name_defaults_to_the_file_stem_else_none(tmp_path):
    path = tmp_path / "bench-3.yaml"
    path.write_text("devices: {}\n")
    assert loader.load(str(path)).name == "bench-3"
    assert loader.load({"devices": {}}).name is None


def test_raw_config_is_writable_by_the_default_dumper():
    testbed = loader.load(str(EXAMPLE))
    assert yaml.safe_load(yaml.dump(testbed.raw_config)) == testbed.raw_config


@pytest.mark.parametrize("text", [
    "- a list\n",
    "just text\n",
    "",
    "devices: [r1, r2]\n",
    "testbed: lab\n",
    "testbed: {custom: [1]}\n",
    "devices: {r1: linux}\n",
    "devices: {r1: {connections: ssh}}\n",
    "devices: {r1: [}\n",
])
def test_invalid_configurations_are_refused(tmp_path, text):
    path = tmp_path / "bad.yaml"
    path.write_text(text)
    with pytest.raises(TopologyError):
        loader.load(str(path))


@pytest.mark.parametrize("value, error", [
    (None, TypeError), (42, TypeError), ([CONFIG], TypeError), ("/no/such/testbed.yaml", FileNotFoundError),
])
def test_what_cannot_be_loaded(value, error):
    with pytest.raises(error):
        loader.load(value)


def test_address_is_fetched(web):
    root, base = web
    (root / "lab.yaml").write_text(yaml.safe_dump(CONFIG))
    (root / "plain.yaml").write_text("devices: {}\n")
    testbed = loader.load(f"{base}/lab.yaml")
    assert testbed.name == "lab-7"
    assert testbed.raw_config == CONFIG
    assert loader.load(f"{base}/plain.yaml").name == "plain"


def test_address_errors(web):
    root, base = web
    (root / "bad.yaml").write_text("- not a testbed\n")
    with pytest.raises(urllib.error.HTTPError):
        loader.load(f"{base}/missing.yaml")
    with pytest.raises(TopologyError):
        loader.load(f"{base}/bad.yaml")


def test_a_local_file_whose_name_begins_with_http_is_a_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    Path("http_lab.yaml").write_text("testbed: {name: http-lab}\n")
    assert loader.load("http_lab.yaml").name == "http-lab"


def test_named_sources(sources):
    testbed = loader.load(source="lab")
    assert testbed.name == "from-source"
    assert list(testbed.devices) == ["s1"]
    assert loader.load(source="unnamed").name == "unnamed"
    with pytest.raises(TopologyError, match="no testbed source named 'nowhere'"):
        loader.load(source="nowhere")
    with pytest.raises(TypeError):
        loader.load(CONFIG, source="lab")


def test_reservation_end_time_sets_the_runtime_deadline():
    runtime = OmbrelRuntime()
    runtime.job = types.SimpleNamespace(testbed=loader.load(CONFIG))
    manager = runtime.tasks
    assert manager.set_runtime_deadline_from_testbed()
    deadline = manager._runtime_deadline
    assert deadline < datetime(2030, 1, 1, tzinfo=timezone.utc)


def test_testbed_without_devices_is_still_true():
    assert loader.Testbed({})
    assert not loader.load({}).devices
