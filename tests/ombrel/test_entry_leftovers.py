"""What tasks and job files leave behind: trees of helpers end whole with the job,
orphans that end are collected while the job runs, and a killed job's helpers end
even when they dropped the run's environment or left its session.

Whole runs of ``zelkor run job`` in a session of their own; their output goes to a
file, so that a process left behind cannot hold up the test."""

import gc
import os
import signal
import subprocess
import textwrap
import time
import uuid

import psutil
import pytest

from helpers.whole_run import start_job
from zelkor.ombrel import leftovers


RUN_TIMEOUT = 60

PLUGINS = """
plugins:
  JobLogPlugin: {enabled: true, order: 1, class: zelkor.ombrel.plugins.logs.JobLogPlugin}
"""

# A task whose test script starts HELPER in the background and waits for it to begin.
TASK = """
import os, subprocess, time

from zelkor import morvit


class StartsAHelper(morvit.Testcase):
    @morvit.test
    def start(self):
        subprocess.run(["bash", "-c", os.environ["HELPER"] + " &"], check=True)
        while not os.path.exists("helper.pid"):
            time.sleep(0.02)
        if os.environ.get("TASK_WAITS"):
            with open("ready", "w") as stream:
                stream.write("ready")
            time.sleep(300)
"""

TASK_JOB = """
import os

from zelkor.ombrel import run


def main():
    run(os.path.join(os.path.dirname(os.path.abspath(__file__)), "task.py"))
"""


class Run:
    """A run of `job` in `directory`; with `cgroup`, started in that cgroup v2 group."""

    def __init__(self, directory, job, arguments=(), cgroup=None, **env):
        self.directory = directory
        (directory / "plugins.yaml").write_text(PLUGINS)
        (directory / "task.py").write_text(textwrap.dedent(TASK))
        (directory / "job.py").write_text(textwrap.dedent(job))
        self.output = open(directory / "output", "w+b")
        self.process = start_job(
            "job.py", "--no-mail", "--sabrin-dir", "runs/here", "--plugin-config", "plugins.yaml",
            *arguments, cwd=directory, env=env, stdin=subprocess.DEVNULL, stdout=self.output,
            stderr=subprocess.STDOUT, start_new_session=True,
            preexec_fn=None if cgroup is None else lambda: enter_cgroup(cgroup))

    def wait_for(self, name):
        deadline = time.monotonic() + RUN_TIMEOUT
        while not (self.directory / name).exists() or not (self.directory / name).read_text():
            assert self.process.poll() is None, self.text()
            assert time.monotonic() < deadline, f"no {name}: {self.text()}"
            time.sleep(0.05)
        return (self.directory / name).read_text()

    def finish(self):
        status = self.process.wait(timeout=RUN_TIMEOUT)
        return status, self.text()

    def text(self):
        self.output.seek(0)
        return self.output.read().decode(errors="replace")

    def close(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        self.output.close()


@pytest.fixture
def runs():
    started, helpers = [], []

    def start(directory, job, **options):
        run = Run(directory, job, **options)
        started.append(run)
        return run

    start.helpers = helpers
    yield start
    for run in started:
        run.close()
    for pid in helpers:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def ended(pid, seconds=5.0):
    """Whether `pid` ends within `seconds` (a zombie that its new parent did not collect
    yet counts as ended)."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            if psutil.Process(pid).status() == psutil.STATUS_ZOMBIE:
                return True
        except psutil.NoSuchProcess:
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)


# ---------------------------------------------------------------- trees left behind

@pytest.mark.parametrize("helper", [
    # a shell whose own child outlives it once the shell is stopped
    "bash -c 'sleep 300 & echo $! > helper.pid; wait'",
    # two levels further down, the middle one ignoring SIGTERM
    "bash -c \"trap '' TERM; bash -c 'sleep 300 & echo \\$! > helper.pid; wait' & wait\"",
], ids=["two-levels", "three-levels"])
def test_a_tree_left_by_a_task_ends_whole_with_the_job(tmp_path, runs, helper):
    run = runs(tmp_path, TASK_JOB, HELPER=helper)
    deepest = int(run.wait_for("helper.pid"))
    runs.helpers.append(deepest)
    status, output = run.finish()
    assert status == 0, output
    assert "Task 'Task-1' left a process running after it ended" in output
    assert ended(deepest, 0), output


# ---------------------------------------------------------------- orphans while running

ORPHANS_JOB = """
import os, subprocess, time

from zelkor.ombrel import run

HERE = os.path.dirname(os.path.abspath(__file__))


def zombies(own):
    children = set()
    for thread in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{thread}/children") as stream:
            children.update(int(pid) for pid in stream.read().split())
    ended = 0
    for pid in children - {own}:
        try:
            with open(f"/proc/{pid}/stat", "rb") as stream:
                ended += stream.read().rpartition(b")")[2].split()[0] == b"Z"
        except OSError:
            pass
    return ended


def main():
    held = subprocess.Popen(["bash", "-c", "exit 3"])  # the job's own, waited for late
    for _ in range(20):  # shells that leave a short-lived orphan each
        subprocess.run(["bash", "-c", "sleep 0.1 &"], check=True)
    run(os.path.join(HERE, "task.py"))  # tasks are waited for by their own machinery
    time.sleep(3)
    with open("zombies", "w") as stream:
        stream.write(str(zombies(own=held.pid)))
    assert held.wait() == 3, "the job's own child lost its status"
"""


def test_orphans_are_collected_while_the_job_runs(tmp_path, runs):
    run = runs(tmp_path, ORPHANS_JOB, HELPER="bash -c 'echo $$ > helper.pid; sleep 0.1'")
    status, output = run.finish()
    assert status == 0, output
    assert (tmp_path / "zombies").read_text() == "0"


def test_a_process_the_runner_started_before_freezing_its_objects_keeps_its_status():
    """The runner starts its installation check before it freezes its objects, and
    reads the check's exit status at a later stage: the orphan collector, which finds
    the job's processes among the objects the garbage collector tracks, must leave it
    alone meanwhile."""
    process = subprocess.Popen(["sh", "-c", "exit 3"])
    leftovers.own_process(process)
    gc.freeze()
    try:
        collector = leftovers.OrphanCollector()
        deadline = time.monotonic() + 10
        while not leftovers._has_ended(process.pid) and time.monotonic() < deadline:
            time.sleep(0.01)
        for _ in range(3):
            collector.collect()
    finally:
        gc.unfreeze()
    assert process.wait(10) == 3


# ---------------------------------------------------------------- a killed job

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


@pytest.mark.parametrize("helper, target", [
    pytest.param("env -i bash -c 'echo $$ > helper.pid; exec sleep 300'", "process",
                 marks=pytest.mark.skipif(not run_cgroup_possible(),
                                          reason="no cgroup v2 group can be made here"),
                 id="fresh-environment"),
    pytest.param("setsid bash -c 'echo $$ > helper.pid; exec sleep 300'", "group",
                 id="own-session-job-group-killed"),
])
def test_a_killed_jobs_helpers_end(tmp_path, runs, helper, target):
    run = runs(tmp_path, TASK_JOB, HELPER=helper, TASK_WAITS="1")
    run.wait_for("ready")
    pid = int(run.wait_for("helper.pid"))
    runs.helpers.append(pid)
    group = cgroup_of(pid) if run_cgroup_possible() else None
    if target == "group":  # as a supervisor's escalation does
        os.killpg(run.process.pid, signal.SIGKILL)
    else:
        run.process.kill()
    run.finish()
    assert ended(pid), "the helper outlived the killed job"
    if group is not None:  # the run's own group goes with it
        assert os.path.basename(group).startswith("zelkor-run-")
        deadline = time.monotonic() + 5
        while os.path.exists(group) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not os.path.exists(group)


# ---------------------------------------------------------------- the run's group

# The job's own child and a task's child write down their groups.
GROUP_JOB = """
import os, subprocess

from zelkor.ombrel import run


def main():
    subprocess.run(["bash", "-c", "cat /proc/self/cgroup > job-child.cgroup"], check=True)
    run(os.path.join(os.path.dirname(os.path.abspath(__file__)), "task.py"))
"""


@pytest.fixture
def home_cgroup():
    """A cgroup v2 group of the test's own, for a run to start in: what is below it
    afterwards, the run left behind (it is ended and removed)."""
    if not run_cgroup_possible():
        pytest.skip("no cgroup v2 group can be made here")
    group = os.path.join(cgroup_of(os.getpid()), f"zelkor-test-{uuid.uuid4().hex}")
    os.mkdir(group)
    yield group
    for directory, _, _ in os.walk(group, topdown=False):
        with open(os.path.join(directory, "cgroup.procs")) as stream:
            for pid in stream.read().split():
                os.kill(int(pid), signal.SIGKILL)
        deadline = time.monotonic() + 5
        while True:
            try:
                os.rmdir(directory)
                break
            except OSError:
                assert time.monotonic() < deadline, f"{directory} cannot be removed"
                time.sleep(0.05)


def left_in(group):
    """The groups and processes below `group` and in it."""
    found = []
    for directory, subgroups, _ in os.walk(group):
        found += [os.path.join(directory, name) for name in subgroups]
        with open(os.path.join(directory, "cgroup.procs")) as stream:
            found += stream.read().split()
    return found


@pytest.mark.parametrize("arguments, expected_status", [
    ((), 0),
    # runs that end before the job: as the command line is read, and once it is
    (("--help",), 0),
    (("--sabrin-dir",), 2),
    (("--no-such-option",), 2),
], ids=["run", "help", "option-without-value", "unknown-option"])
def test_the_runs_group_holds_its_processes_and_goes_with_it(tmp_path, runs, home_cgroup,
                                                             arguments, expected_status):
    run = runs(tmp_path, GROUP_JOB, arguments=arguments, cgroup=home_cgroup,
               HELPER="bash -c 'cat /proc/self/cgroup > task-child.cgroup; echo $$ > helper.pid'")
    status, output = run.finish()
    assert status == expected_status, output
    if not arguments:
        groups = {cgroup_directory((tmp_path / name).read_text())
                  for name in ("job-child.cgroup", "task-child.cgroup")}
        assert len(groups) == 1, groups
        group = groups.pop()
        assert os.path.dirname(group) == home_cgroup
        assert os.path.basename(group).startswith("zelkor-run-")
    assert left_in(home_cgroup) == [], output
