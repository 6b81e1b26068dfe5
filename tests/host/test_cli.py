import subprocess
import sys

import pytest

from zelkor.cli.main import COMMANDS


@pytest.mark.parametrize("command", sorted(COMMANDS))
def test_every_command_has_a_handler(command):
    module_name, function_name = COMMANDS[command].split(":")
    module = __import__(module_name, fromlist=[function_name])
    assert callable(getattr(module, function_name))


@pytest.mark.parametrize("argv", [[], ["run"], ["run", "nothing"]])
def test_unknown_command_prints_usage(argv):
    done = subprocess.run([sys.executable, "-m", "zelkor", *argv], capture_output=True, text=True)
    assert done.returncode == 2
    assert done.stderr.startswith("usage: zelkor {run job, run manifest, logs view, version check}")
