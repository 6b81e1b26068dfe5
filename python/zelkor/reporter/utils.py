"""File hashes and git information for the report."""

from __future__ import annotations

import hashlib
import os
import subprocess

from zelkor.utils.masking import split_user_info

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

GIT_TIMEOUT = 10
# Variables that tell git where a repository or its work tree is.
GIT_LOCATION_VARIABLES = ("GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR")


def source_hash(path: str | os.PathLike[str]) -> str:
    """The SHA-256 hex digest of the file's content."""
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        for chunk in iter(lambda: stream.read(1 << 16), b""):
            digest.update(chunk)
    return digest.hexdigest()


def _git(directory, *args):
    completed = subprocess.run(["git", "-C", directory, *args], capture_output=True,
                               text=True, timeout=GIT_TIMEOUT, check=False)
    if completed.returncode != 0:
        return None
    return completed.stdout.strip()


def _beyond_git(directory):
    """Whether git can find no repository for `directory`: no variable of the
    environment points it to one, and neither the directory (as git sees it, links
    resolved) nor one above it holds a ".git" or is itself a git directory (which holds
    a "HEAD")."""
    if any(name in os.environ for name in GIT_LOCATION_VARIABLES):
        return False
    current = os.path.realpath(directory)
    while True:
        if os.path.lexists(os.path.join(current, ".git")) or os.path.lexists(os.path.join(current, "HEAD")):
            return False
        parent = os.path.dirname(current)
        if parent == current:
            return True
        current = parent


def get_git_info(path: str | os.PathLike[str], hash: str | None) -> dict[str, Any] | None:
    """The git information of the file at `path`: repository, commit, branch,
    its path in the repository and whether it differs from the commit; None when
    it is not in a git work tree or git is not there."""
    path = os.path.abspath(path)
    directory = os.path.dirname(path)
    if _beyond_git(directory):
        return None  # what git would answer, without starting it
    try:
        toplevel = _git(directory, "rev-parse", "--show-toplevel")
        if not toplevel:
            return None
        commit = _git(directory, "rev-parse", "HEAD")
        branch = _git(directory, "rev-parse", "--abbrev-ref", "HEAD")
        remote = _git(directory, "config", "--get", "remote.origin.url")
        status = _git(directory, "status", "--porcelain", "--", path)
    except (OSError, subprocess.SubprocessError):
        return None
    return {
        "file": os.path.relpath(path, toplevel),
        "repository": toplevel,
        "remote": split_user_info(remote)[0] if remote else None,
        "commit": commit or None,
        "branch": branch or None,
        "modified": bool(status),
        "hash": hash,
    }
