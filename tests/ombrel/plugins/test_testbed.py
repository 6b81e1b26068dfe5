"""The testbed plugin: the option, the three kinds of testbed, the static copy and the
topology drawing."""

import argparse
import logging
import os
import subprocess
import sys
import tempfile
import textwrap
import types
from pathlib import Path

import pytest
import yaml

from zelkor.ombrel.plugins import testbed as testbed_module

from helpers.options import option_table

EXAMPLE = Path(__file__).parents[3] / "examples" / "testbed.yaml"
LOGGER = "zelkor.ombrel.plugins.testbed"
GRAPHER_WARNING = "The grapher has failed, if any files are created, they are corrupted"


@pytest.fixture
def run_dir(tmp_path):
    directory = tmp_path / "run"
    directory.mkdir()
    return directory


@pytest.fixture
def plugin(runtime, run_dir):
    runtime.directory = str(run_dir)
    runtime.args = argparse.Namespace(testbed_file=None)
    runtime.job = types.SimpleNamespace(testbed="before", testbed_file="kept")
    return testbed_module.TestbedPlugin(runtime)


def start(plugin, value):
    plugin.runtime.args.testbed_file = value
    plugin.pre_job(plugin.runtime.job)
    return plugin.runtime.job


class RecordingLoader:
    """Stands in for the topology loader: records its calls, returns a fixed testbed."""

    def __init__(self):
        self.calls = []
        self.testbed = types.SimpleNamespace(raw_config={"testbed": {"name": "remote"}})

    def load(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.testbed


@pytest.mark.parametrize("legacy, flags", [(True, ["-testbed_file"]), (False, ["-t", "--testbed-file"])])
def test_option_forms(legacy, flags):
    parser = argparse.ArgumentParser()
    group = testbed_module.TestbedPlugin.configure_parser(parser, legacy_cli=legacy)
    assert group.title == "Testbed"
    assert option_table(parser, "Testbed", "option_strings", "dest", "type", "metavar", "default",
                        "help") == [(flags, "testbed_file", str, "", None, "Specify testbed file location")]
    for flag in flags:
        assert parser.parse_args([flag, "tb.yaml"]).testbed_file == "tb.yaml"
    assert parser.parse_args([]).testbed_file is None


def test_default_form_is_legacy():
    parser = argparse.ArgumentParser()
    testbed_module.TestbedPlugin.configure_parser(parser)
    assert parser.parse_args(["-testbed_file", "x"]).testbed_file == "x"


@pytest.mark.parametrize("value", [None, ""])
def test_no_testbed(plugin, run_dir, caplog, value):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    job = start(plugin, value)
    assert (job.testbed, job.testbed_file) == (None, "kept")
    assert list(run_dir.iterdir()) == []
    assert caplog.records == []


def test_local_file_is_copied_and_loaded(plugin, run_dir, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    (run_dir / "testbed.static.yaml").write_text("an older copy\n")
    job = start(plugin, str(EXAMPLE))
    assert (run_dir / "testbed.static.yaml").read_bytes() == EXAMPLE.read_bytes()
    assert job.testbed.name == "example-lab"
    assert job.testbed_file == str(EXAMPLE)
    assert [record.getMessage() for record in caplog.records] == ["Verifying testbed file..."]


@pytest.mark.parametrize("value", ["/no/such/testbed.yaml", "HTTPS://lab.example/testbed.yaml"])
def test_missing_local_file(plugin, run_dir, value):
    with pytest.raises(FileNotFoundError) as caught:
        start(plugin, value)
    assert caught.value.args == (f"the provided testbed file {value} does not exist",)
    assert plugin.runtime.job.testbed == "before"
    assert list(run_dir.iterdir()) == []


def test_unreadable_local_file(plugin, run_dir, in_child_as):
    with tempfile.TemporaryDirectory() as shared:
        os.chmod(shared, 0o755)
        path = os.path.join(shared, "locked.yaml")
        Path(path).write_text("devices: {}\n")
        os.chmod(path, 0)

        def attempt():
            try:
                start(plugin, path)
            except PermissionError as error:
                return error.args[0]
            return "no error"

        message = in_child_as(65534 if os.getuid() == 0 else None, attempt)
    assert message == f"the provided testbed file {path} is not readable"
    assert list(run_dir.iterdir()) == []


def test_invalid_local_file_leaves_its_copy(plugin, run_dir, tmp_path):
    bad = tmp_path / "bad.yaml"
    bad.write_text("- not a testbed\n")
    with pytest.raises(ValueError):
        start(plugin, str(bad))
    assert (run_dir / "testbed.static.yaml").read_text() == "- not a testbed\n"
    assert (plugin.runtime.job.testbed, plugin.runtime.job.testbed_file) == ("before", "kept")


def test_address_is_fetched_and_dumped(plugin, run_dir, web):
    root, base = web
    (root / "lab.yaml").write_text("# served\n" + EXAMPLE.read_text())
    address = f"{base}/lab.yaml"
    job = start(plugin, address)
    assert job.testbed_file == address
    assert job.testbed.name == "example-lab"
    copy = (run_dir / "testbed.static.yaml").read_text()
    assert copy == yaml.dump(job.testbed.raw_config)
    assert yaml.safe_load(copy) == yaml.safe_load(EXAMPLE.read_text())


def test_address_keeps_an_existing_copy(plugin, run_dir, web):
    root, base = web
    (root / "lab.yaml").write_text(EXAMPLE.read_text())
    (run_dir / "testbed.static.yaml").write_text("kept as it is\n")
    start(plugin, f"{base}/lab.yaml")
    assert (run_dir / "testbed.static.yaml").read_text() == "kept as it is\n"


def test_secure_address_goes_to_the_loader_unchecked(plugin, run_dir, monkeypatch):
    fake = RecordingLoader()
    monkeypatch.setattr(testbed_module, "loader", fake)
    job = start(plugin, "https://lab.example/tb.yaml")
    assert fake.calls == [(("https://lab.example/tb.yaml",), {})]
    assert job.testbed is fake.testbed
    assert job.testbed_file == "https://lab.example/tb.yaml"
    assert yaml.safe_load((run_dir / "testbed.static.yaml").read_text()) == fake.testbed.raw_config


def test_local_file_named_like_an_address_is_dumped_not_copied(plugin, run_dir, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    Path("http_lab.yaml").write_text("# a comment the dump drops\ntestbed: {name: http-lab}\n")
    job = start(plugin, "http_lab.yaml")
    assert job.testbed.name == "http-lab"
    assert (run_dir / "testbed.static.yaml").read_text() == yaml.dump({"testbed": {"name": "http-lab"}})


def test_named_source(plugin, run_dir, caplog, monkeypatch):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    fake = RecordingLoader()
    monkeypatch.setattr(testbed_module, "loader", fake)
    job = start(plugin, "source:lab-pool")
    assert fake.calls == [((), {"source": "lab-pool"})]
    assert (job.testbed, job.testbed_file) == (fake.testbed, "kept")
    assert list(run_dir.iterdir()) == []
    assert [record.getMessage() for record in caplog.records] == [
        "Verifying testbed file...", "Using testbed loader 'lab-pool'."]


def test_unknown_source_fails(plugin):
    with pytest.raises(ValueError, match="no testbed source named 'nowhere'"):
        start(plugin, "source:nowhere")


class Grapher:
    made = []

    def __init__(self, testbed, **kwargs):
        Grapher.made.append((testbed, kwargs))

    def topo_grapher(self):
        Grapher.made.append("drawn")


class BrokenGrapher(Grapher):
    def topo_grapher(self):
        raise RuntimeError("no dot program")


@pytest.fixture
def grapher(monkeypatch):
    Grapher.made = []
    monkeypatch.setattr(testbed_module, "grapher_available", True)
    monkeypatch.setattr(testbed_module, "TopologyGrapher", Grapher, raising=False)
    return monkeypatch


def test_post_job_without_the_grapher_does_nothing(plugin, caplog, monkeypatch):
    monkeypatch.setattr(testbed_module, "TopologyGrapher", BrokenGrapher, raising=False)
    plugin.runtime.job.testbed = object()
    plugin.post_job(plugin.runtime.job)
    assert caplog.records == []


def test_post_job_draws_the_testbed(plugin, run_dir, grapher):
    plugin.runtime.job.testbed = testbed = object()
    plugin.post_job(plugin.runtime.job)
    assert Grapher.made == [
        (testbed, {"save_dir": str(run_dir), "clean_dot": True, "file_format": "pdf"}), "drawn"]


@pytest.mark.parametrize("testbed", [None, ""])
def test_post_job_without_a_testbed_is_silent(plugin, grapher, caplog, testbed):
    plugin.runtime.job.testbed = testbed
    plugin.post_job(plugin.runtime.job)
    assert Grapher.made == []
    assert caplog.records == []


def test_post_job_grapher_failure_is_a_warning(plugin, grapher, caplog):
    grapher.setattr(testbed_module, "TopologyGrapher", BrokenGrapher)
    plugin.runtime.job.testbed = object()
    plugin.post_job(plugin.runtime.job)
    assert [(r.levelname, r.getMessage(), r.exc_info) for r in caplog.records] == [
        ("WARNING", GRAPHER_WARNING, None)]


GRAPHER_PACKAGES = {
    "draws": """
        import json, os
        class TopologyGrapher:
            def __init__(self, testbed, **kwargs):
                self.testbed, self.kwargs = testbed, kwargs
            def topo_grapher(self):
                with open(os.path.join(self.kwargs["save_dir"], "drawn.json"), "w") as out:
                    json.dump({"testbed": self.testbed.name, "kwargs": self.kwargs}, out)
    """,
    "lacks-the-class": "",
    "import-error": "raise ImportError('no graphviz')",
    "broken": "raise RuntimeError('broken package')",
}

PROBE = """
import argparse, json, sys, types
from zelkor.ombrel.plugins import testbed as module
print(json.dumps(module.grapher_available))
if module.grapher_available:
    runtime = types.SimpleNamespace(directory=sys.argv[1], job=types.SimpleNamespace(
        testbed=types.SimpleNamespace(name="lab")))
    plugin = object.__new__(module.TestbedPlugin)
    plugin.__dict__["runtime"] = runtime
    plugin.post_job(runtime.job)
"""


@pytest.mark.parametrize("package, available", [
    ("draws", True), ("lacks-the-class", False), ("import-error", False), ("broken", None),
])
def test_grapher_package_is_found_at_import(tmp_path, package, available):
    (tmp_path / "vesmira").mkdir()
    (tmp_path / "vesmira" / "__init__.py").write_text(textwrap.dedent(GRAPHER_PACKAGES[package]))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), *sys.path]))
    done = subprocess.run([sys.executable, "-c", PROBE, str(tmp_path)], env=env,
                          capture_output=True, text=True, timeout=60)
    if available is None:
        assert done.returncode != 0 and "RuntimeError: broken package" in done.stderr
        return
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(available).lower()
    drawn = tmp_path / "drawn.json"
    if available:
        assert yaml.safe_load(drawn.read_text()) == {
            "testbed": "lab", "kwargs": {"save_dir": str(tmp_path), "clean_dot": True, "file_format": "pdf"}}
    else:
        assert not drawn.exists()
