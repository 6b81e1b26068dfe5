import os
import subprocess
import sys
import textwrap

import pytest

from zelkor.ombrel.plugins import brisfen
from zelkor.ombrel.plugins.brisfen import BrisfenPlugin
from zelkor.utils.yaml import Loader

MODULE = "zelkor.ombrel.plugins.brisfen"


def test_logger_setting_values_and_the_safe_yaml_loader():
    assert brisfen.logger.name == MODULE
    assert (brisfen.JOB_SCOPE, brisfen.TASK_SCOPE) == ("job", "task")
    assert (brisfen.IGNORE_TEMPLATE, brisfen.MERGE_TEMPLATE, brisfen.OVERRIDE_TEMPLATE) == (
        "ignore", "merge", "override")
    assert brisfen.HALVRIC_WORKER_ENTRYPOINT == "halvric.worker"
    assert brisfen.EXPECTED_FILENAME == "clean.extra.yaml"
    assert brisfen.YamlLoader is Loader  # the loader that builds no Python objects


@pytest.mark.parametrize("argv, debug", [
    (["job.py", "-pdb"], True),
    (["job.py", "--pdb"], False),
    (["job.py", "-pdb=1"], False),
    (["job.py"], False),
])
def test_construction(runtime, monkeypatch, argv, debug):
    monkeypatch.setattr(sys, "argv", argv)
    plugin = BrisfenPlugin(runtime)
    assert plugin.runtime is runtime and plugin.index == 1 and plugin.enabled is True
    assert (plugin.bringup, plugin.clean_config, plugin.clean_devices) == (None, None, None)
    assert plugin.debug is debug
    for absent in ("clean_files", "logical_testbed_file", "image_sets", "file_name", "engine",
                   "logfile"):
        assert not hasattr(plugin, absent)


def test_construction_passes_arguments_to_the_base(runtime):
    with pytest.raises(TypeError):
        BrisfenPlugin(runtime, colour="blue")


OPTIONAL_PACKAGES = {
    "vesmira/__init__.py": "class TopologyGrapher:\n    pass\n",
    "lanthe/__init__.py": "",
    "lanthe/libs/__init__.py": "",
    "lanthe/libs/orvane/__init__.py": "",
    "lanthe/libs/orvane/telemetry.py": "def add_clean_usage_data(plugin, task):\n    pass\n",
}


def import_flags(tmp_path, files):
    """The module's two flags when imported in a fresh interpreter that also sees
    `files` (relative path -> text)."""
    for relative, text in files.items():
        path = tmp_path / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    code = textwrap.dedent(f"""
        from {MODULE} import grapher_available, INTERNAL
        import {MODULE} as module
        print(grapher_available, INTERNAL, hasattr(module, "TopologyGrapher"),
              hasattr(module, "add_clean_usage_data"))
    """)
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)


def test_optional_imports_present(tmp_path):
    result = import_flags(tmp_path, OPTIONAL_PACKAGES)
    assert result.stdout.split() == ["True", "True", "True", "True"], result.stderr


def test_optional_imports_absent(tmp_path):
    result = import_flags(tmp_path, {})
    assert result.stdout.split() == ["False", "False", "False", "False"], result.stderr


def test_optional_import_missing_name(tmp_path):
    result = import_flags(tmp_path, {"vesmira/__init__.py": ""})
    assert result.stdout.split()[0] == "False", result.stderr


def test_optional_import_other_failure_fails_the_module(tmp_path):
    result = import_flags(tmp_path, {"vesmira/__init__.py": "raise RuntimeError('broken')\n"})
    assert result.returncode != 0 and "broken" in result.stderr
