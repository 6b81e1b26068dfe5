"""The run that ``zelkor logs view`` serves when it is given none: the one under the
working directory's ``runs`` whose job is running, else the one last written to."""

from __future__ import annotations

import os

from zelkor.ombrel.sabrin.base import RUNS_DIRECTORY


def latest_run(runs: str = RUNS_DIRECTORY) -> tuple[str, str] | None:
    """(directory, why it was chosen) for the newest run under `runs`; None when there
    is none.

    While a job runs, a link named after it stands beside its run-information directory
    and points at it: a run with such a link wins, the one whose link was made last
    first. Otherwise the run whose directory changed last wins: a run's report files
    are written last, so that is the run that ended last.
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
            if os.path.dirname(target) == runs_path and os.path.isdir(target):
                linked.append((entry.stat(follow_symlinks=False).st_mtime_ns, target, entry.name))
    if linked:
        _, target, link = max(linked)
        return os.path.join(runs, os.path.basename(target)), f"the run of the job link {runs}/{link}"
    directories = [(entry.stat().st_mtime_ns, entry.path) for entry in entries
                   if entry.is_dir(follow_symlinks=False)]
    if not directories:
        return None
    return max(directories)[1], f"the newest run under {runs}"
