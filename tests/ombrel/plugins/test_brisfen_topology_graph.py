import json
import logging
import os
import subprocess
import sys
import textwrap

import pytest

from zelkor.ombrel.plugins import brisfen
from zelkor.topology import loader

from brisfen_support import make_plugin

LOGGER = "zelkor.ombrel.plugins.brisfen"

# A grapher package for the tests: it writes the arguments it was built with into the
# drawing's file, or fails when the testbed's name asks it to.
VESMIRA = textwrap.dedent('''
    import json, os

    class TopologyGrapher:
        def __init__(self, testbed, **kwargs):
            self.testbed = testbed
            self.kwargs = kwargs

        def topo_grapher(self):
            if self.testbed.name == "broken":
                raise RuntimeError("cannot draw")
            name = self.testbed.name + (self.kwargs["task_id"] and "_" + self.kwargs["task_id"])
            with open(os.path.join(self.kwargs["save_dir"], name + ".pdf"), "w") as stream:
                json.dump(self.kwargs, stream)
''')


@pytest.fixture
def vesmira(tmp_path, monkeypatch):
    """The grapher package on sys.path, as the module would find it at import."""
    package = tmp_path / "site"
    package.mkdir()
    (package / "vesmira.py").write_text(VESMIRA)
    monkeypatch.syspath_prepend(str(package))
    import vesmira

    monkeypatch.setattr(brisfen, "grapher_available", True, raising=False)
    monkeypatch.setattr(brisfen, "TopologyGrapher", vesmira.TopologyGrapher, raising=False)
    yield package
    sys.modules.pop("vesmira", None)


@pytest.fixture
def plugin(runtime, tmp_path):
    directory = tmp_path / "run"
    directory.mkdir()
    plugin = make_plugin(runtime, directory)
    runtime.job.testbed = loader.load({"testbed": {"name": "lab"}})
    return plugin


def test_without_the_grapher_nothing_happens(plugin, runtime, caplog):
    assert brisfen.grapher_available is False
    with caplog.at_level(logging.DEBUG, LOGGER):
        assert plugin.create_topology_graph() is None
    assert caplog.messages == [] and os.listdir(runtime.directory) == []


@pytest.mark.parametrize("taskid, drawing", [("", "lab.pdf"), ("Task-1", "lab_Task-1.pdf")])
def test_drawing_arguments(vesmira, plugin, runtime, taskid, drawing):
    assert plugin.create_topology_graph(*([taskid] if taskid else [])) is None
    with open(os.path.join(runtime.directory, drawing)) as stream:
        assert json.load(stream) == {
            "task_id": taskid, "view_graph": False, "save_dir": runtime.directory,
            "clean_dot": True, "file_format": "pdf"}


def test_no_testbed_no_drawing(vesmira, plugin, runtime, caplog):
    runtime.job.testbed = None
    with caplog.at_level(logging.DEBUG, LOGGER):
        assert plugin.create_topology_graph() is None
    assert caplog.messages == [] and os.listdir(runtime.directory) == []


def test_failed_drawing_is_a_warning(vesmira, plugin, runtime, caplog):
    runtime.job.testbed = loader.load({"testbed": {"name": "broken"}})
    with caplog.at_level(logging.DEBUG, LOGGER):
        assert plugin.create_topology_graph() is None
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(
        logging.WARNING,
        f"The grapher has failed, if any files named {runtime.directory}/broken were created, "
        "they are corrupted")]


def test_failed_warning_leaves_the_method(vesmira, plugin, runtime):
    runtime.job.testbed = object()  # no name: neither drawn nor named in the warning
    with pytest.raises(AttributeError):
        plugin.create_topology_graph()


def test_grapher_found_at_import(vesmira, tmp_path):
    script = textwrap.dedent('''
        from zelkor.ombrel.plugins import brisfen
        import vesmira
        print(brisfen.grapher_available, brisfen.TopologyGrapher is vesmira.TopologyGrapher)
    ''')
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(vesmira), *sys.path]))
    result = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                            text=True, check=True)
    assert result.stdout == "True True\n"
