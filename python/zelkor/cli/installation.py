"""This installation's own `zelkor` command, for the programs the runner starts: they
run the installation that the user called, whatever the search path holds (a user may
call it as ``.venv/bin/zelkor`` without putting it on the search path)."""

from __future__ import annotations

import os
import shlex
import sys


def command(*words: str) -> list[str]:
    """The argument vector of ``zelkor WORDS`` of this installation: its interpreter
    runs the command's module. -P keeps the working directory, which may be shared with
    other users, off the module search path (where -m would put it first), so nothing
    planted there is imported."""
    return [sys.executable, "-P", "-m", "zelkor", *words]


def write_launcher(directory: str) -> str:
    """Writes the program `directory`/zelkor, which runs this installation's command
    with the arguments it is given, and gives its path. The directory is the caller's
    own: the program is made there exclusively, for its owner alone."""
    path = os.path.join(directory, "zelkor")
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o700)
    with os.fdopen(descriptor, "w") as stream:
        stream.write(f'#!/bin/sh\nexec {shlex.join(command())} "$@"\n')
    return path
