"""The stub (.pyi) of every compiled module says what the module holds. Type checkers
and editors read the stubs in place of the modules, so a stub that drifts misleads
them silently.

mypy's stub checker compares each stub with its module as imported: names missing on
either side, every callable's parameters (names, kinds, defaults), properties, and the
types of constants. It does not compare class bases, which this test does too."""

import ast
import importlib
import os
import pathlib
import subprocess
import sys

import pytest
from test_signatures import compiled_modules

import zelkor

STUBBED_MODULES = [name for name in compiled_modules() if not name.startswith("zelkor._native_tests.")]


def stub_path(module_name):
    relative = pathlib.Path(*module_name.split(".")[1:]).with_suffix(".pyi")
    found = [root / relative for root in map(pathlib.Path, zelkor.__path__) if (root / relative).is_file()]
    assert found, f"no stub {relative} beside the package"
    return found[0]


def test_every_compiled_module_of_the_package_has_a_stub():
    assert "zelkor.ombrel.job" in STUBBED_MODULES and "zelkor.utils._simple_yaml" in STUBBED_MODULES
    for name in STUBBED_MODULES:
        stub_path(name)


def test_stub_checker_finds_nothing(tmp_path):
    """Run where its cache cannot reach the source tree, with the stubs' directory as
    the search path of the types."""
    package_root = stub_path("zelkor.ombrel.job").parents[2]
    checked = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", *STUBBED_MODULES],
        cwd=tmp_path, env=dict(os.environ, MYPYPATH=str(package_root)),
        capture_output=True, text=True, timeout=120)
    assert checked.returncode == 0, checked.stdout + checked.stderr


@pytest.mark.parametrize("module_name", STUBBED_MODULES)
def test_stub_classes_have_the_runtime_bases(module_name):
    module = importlib.import_module(module_name)
    tree = ast.parse(stub_path(module_name).read_text())
    found = []
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            stub_bases = [ast.unparse(base).rsplit(".", 1)[-1] for base in node.bases]
            runtime_bases = [base.__name__ for base in getattr(module, node.name).__bases__
                             if base is not object]
            if stub_bases != runtime_bases:
                found.append(f"{node.name}: {stub_bases} in the stub, {runtime_bases} at run time")
    assert found == []
