"""The run's control group: where the system lets the guard make a cgroup v2 group
(as root, or in a delegated subtree), the job runs in a new group below the guard's
own, so every process of the run is in it, also helpers started with a fresh
environment or in a session of their own; no process leaves it by itself."""

from __future__ import annotations

import os
import time

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable

GROUP_PREFIX = "zelkor-run-"


def _hierarchy_root() -> str | None:
    """Where the cgroup v2 hierarchy is mounted; None where it is not."""
    try:
        with open("/proc/self/mountinfo", encoding="utf-8", errors="replace") as stream:
            for line in stream:
                fields = line.split()
                separator = fields.index("-")
                if fields[separator + 1] == "cgroup2" and fields[3] == "/":
                    return fields[4]
    except (OSError, ValueError, IndexError):
        pass
    return None


def _own_group(root: str) -> str | None:
    try:
        with open("/proc/self/cgroup", encoding="utf-8", errors="replace") as stream:
            for line in stream:
                if line.startswith("0::"):
                    return os.path.join(root, line[3:].strip().lstrip("/"))
    except OSError:
        pass
    return None


class RunCgroup:
    """The group of one run, a directory of the cgroup v2 hierarchy."""

    def __init__(self, directory: str) -> None:
        self.directory = directory

    @classmethod
    def make(cls, run_id: str, pid: int) -> RunCgroup | None:
        """Makes the run's group below this process's own and moves the process `pid`
        into it; None where the system does not let this process do both."""
        root = _hierarchy_root()
        home = _own_group(root) if root else None
        if home is None:
            return None
        group = cls(os.path.join(home, GROUP_PREFIX + run_id))
        try:
            os.mkdir(group.directory)
        except OSError:
            return None
        try:
            descriptor = os.open(os.path.join(group.directory, "cgroup.procs"), os.O_WRONLY)
            try:
                os.write(descriptor, str(pid).encode())
            finally:
                os.close(descriptor)
        except OSError:
            os.rmdir(group.directory)
            return None
        return group

    def pids(self) -> list[int]:
        """The processes in the group and the groups below it (a run started by one of
        the run's tasks makes its own)."""
        found: list[int] = []
        for directory, _, _ in os.walk(self.directory):
            try:
                with open(os.path.join(directory, "cgroup.procs"), encoding="ascii") as stream:
                    found.extend(int(pid) for pid in stream.read().split())
            except OSError:
                continue
        return found

    def _remove_tree(self) -> bool:
        """Removes the group and the groups below it, deepest first; gives whether it
        is gone."""
        for directory, _, _ in os.walk(self.directory, topdown=False):
            try:
                os.rmdir(directory)
            except FileNotFoundError:
                continue
            except OSError:
                return False
        return True

    def remove(self, grace: float, end: Callable[[list[int]], None]) -> None:
        """Removes the group; what is still in it is ended first (`end(pids)`), and
        for at most `grace` seconds more whatever keeps the group from going."""
        deadline = time.monotonic() + grace
        while not self._remove_tree() and time.monotonic() < deadline:
            left = self.pids()
            if left:
                end(left)
            else:
                time.sleep(0.01)  # the kernel has yet to let go of processes that ended
