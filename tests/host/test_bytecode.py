"""The build's byte-compile step: byte code that never outlives an edit of its source,
and a tree that cannot take byte code that does not fail the build."""

import os
import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).parents[2] / "tools" / "compile_bytecode.py"


def compile_tree(directory):
    return subprocess.run([sys.executable, str(SCRIPT), str(directory)], capture_output=True,
                          text=True, timeout=60)


def imported_value(directory):
    done = subprocess.run([sys.executable, "-c", "import pkg.mod; print(pkg.mod.VALUE)"],
                          cwd=directory, capture_output=True, text=True, timeout=60, check=True)
    return done.stdout.strip()


@pytest.fixture
def tree(tmp_path):
    package = tmp_path / "pkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "mod.py").write_text("VALUE = 'old'\n")
    return tmp_path


def test_an_edit_that_keeps_size_and_time_is_run(tree):
    module = tree / "pkg" / "mod.py"
    stamp = module.stat()
    assert compile_tree(tree / "pkg").returncode == 0
    module.write_text("VALUE = 'new'\n")  # what `cp -p` or `rsync -t` leaves
    os.utime(module, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))
    assert imported_value(tree) == "new"


def test_a_tree_that_cannot_take_byte_code_passes_the_step(tree):
    (tree / "pkg" / "__pycache__").write_text("")  # no directory can be made there
    done = compile_tree(tree / "pkg")
    assert done.returncode == 0
    assert "keep no byte code" in done.stderr
    assert imported_value(tree) == "old"


def test_a_module_that_does_not_compile_fails_the_step(tree):
    (tree / "pkg" / "broken.py").write_text("def (:\n")
    done = compile_tree(tree / "pkg")
    assert done.returncode == 1
    assert "broken.py" in done.stderr
