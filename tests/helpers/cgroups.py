"""The cgroup v2 groups of processes, for tests of what a run leaves in its group."""

import os


def cgroup_of(pid):
    """The directory of the cgroup v2 group of `pid`; None without that hierarchy."""
    with open(f"/proc/{pid}/cgroup") as stream:
        return cgroup_directory(stream.read())


def cgroup_directory(memberships):
    """The directory of the cgroup v2 group that a /proc/PID/cgroup text names."""
    with open("/proc/self/mountinfo") as stream:
        roots = [line.split()[4] for line in stream
                 if " - cgroup2 " in line and line.split()[3] == "/"]
    own = [line[3:].strip().lstrip("/") for line in memberships.splitlines()
           if line.startswith("0::")]
    return os.path.join(roots[0], own[0]) if roots and own else None


def enter_cgroup(group):
    with open(os.path.join(group, "cgroup.procs"), "w") as stream:
        stream.write("0")


def run_cgroup_possible():
    """Whether a cgroup v2 group can be made below this process's own."""
    own = cgroup_of(os.getpid())
    if own is None:
        return False
    probe = os.path.join(own, f"zelkor-probe-{os.getpid()}")
    try:
        os.mkdir(probe)
    except OSError:
        return False
    os.rmdir(probe)
    return True
