import subprocess

import pytest

from zelkor.cli.main import COMMANDS

from helpers.command import ZELKOR


@pytest.mark.parametrize("command", sorted(COMMANDS))
def test_every_command_has_a_handler(command):
    module_name, function_name = COMMANDS[command][0].split(":")
    module = __import__(module_name, fromlist=[function_name])
    assert callable(getattr(module, function_name))


@pytest.mark.parametrize("argv", [[], ["run"], ["run", "nothing"]])
def test_unknown_command_prints_usage(argv):
    done = subprocess.run([ZELKOR, *argv], capture_output=True, text=True)
    assert done.returncode == 2
    assert done.stderr.startswith("usage: zelkor {run job, run manifest, logs view, version check}")


@pytest.mark.parametrize("option", ["-h", "--help"])
def test_help_lists_every_command_with_a_line_each(option):
    done = subprocess.run([ZELKOR, option], capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (0, "")
    lines = done.stdout.splitlines()
    for words in ("run job", "run manifest", "logs view", "version check"):
        described = [line for line in lines if line.split()[:2] == words.split()]
        assert len(described) == 1, words
        assert len(described[0].split()) > 2, described  # a description follows the name
