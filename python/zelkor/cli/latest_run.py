"""The run that ``zelkor logs view`` serves when it is given none: the one under the
working directory's ``runs`` whose job is running, else the newest finished one."""

from __future__ import annotations

import json
import os

from zelkor.ombrel.sabrin.base import RUNS_DIRECTORY
from zelkor.ombrel.sabrin.lock import LOCK_NAME


def latest_run(runs: str = RUNS_DIRECTORY) -> tuple[str, str] | None:
    """(directory, why it was chosen) for the newest run under `runs`; None when there
    is none.

    While a job runs, a link named after it stands beside its run-information directory
    and points at it: a run with such a link wins, the one whose link was made last
    first. Otherwise the run whose directory changed last wins: a run's report files
    are written last, so that is the run that ended last. A run that was killed (its
    directory's lock names a process that has ended) is passed over for a finished one.
    """
    try:
        entries = list(os.scandir(runs))
    except OSError:
        return None
    runs_path = os.path.realpath(runs)
    linked = []
    for entry in entries:
        if entry.is_symlink():
            target = os.path.realpath(entry.path)
            if (os.path.dirname(target) == runs_path and os.path.isdir(target)
                    and not _killed(target)):
                linked.append((entry.stat(follow_symlinks=False).st_mtime_ns, target, entry.name))
    if linked:
        _, target, link = max(linked)
        return os.path.join(runs, os.path.basename(target)), f"the run of the job link {runs}/{link}"
    directories = [(entry.stat().st_mtime_ns, entry.path) for entry in entries
                   if entry.is_dir(follow_symlinks=False)]
    if not directories:
        return None
    finished = [directory for directory in directories if not _killed(directory[1])]
    if len(finished) < len(directories) and finished:
        return max(finished)[1], f"the newest finished run under {runs}"
    return max(directories)[1], f"the newest run under {runs}"


def _killed(directory: str) -> bool:
    """Whether the run in `directory` was killed: its lock, which a run removes at its
    end, names a job process that is gone."""
    try:
        with open(os.path.join(directory, LOCK_NAME), encoding="utf-8") as stream:
            pid = json.load(stream)["pid"]
    except (OSError, ValueError, KeyError, TypeError):
        return False  # a finished run, or a record that cannot be told
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except (OSError, TypeError, ValueError, OverflowError):
        return False
    return False
