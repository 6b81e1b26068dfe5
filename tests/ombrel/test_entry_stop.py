"""Stopping a run: Ctrl+C (once or more), SIGTERM and SIGHUP from a build server,
SIGKILL, and processes that tasks leave behind.

Whole runs of ``zelkor run job`` in a session of their own, as a terminal or a build
server starts them; signals go to the job's process group or to its process. Every
process of a run inherits a marker in its environment, so the process table shows
what a run left behind.
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import textwrap
import time
import uuid

import psutil
import pytest

from entry_support import processes_marked

from helpers.cgroups import cgroup_of
from helpers.whole_run import finish, start_job

RUN_TIMEOUT = 60

PLUGINS = """
plugins:
  JobLogPlugin: {enabled: true, order: 1, class: zelkor.ombrel.plugins.logs.JobLogPlugin}
  TaskLogPlugin: {enabled: true, order: 2, class: zelkor.ombrel.plugins.logs.TaskLogPlugin}
  SabrinSymlinkPlugin:
    {enabled: true, order: 10, class: zelkor.ombrel.plugins.sabrin.SabrinSymlinkPlugin}
"""

# A task that ignores SIGINT and SIGTERM, with a grandchild that ignores them too.
STUBBORN = """
import os, signal, subprocess, time

signal.signal(signal.SIGINT, signal.SIG_IGN)
signal.signal(signal.SIGTERM, signal.SIG_IGN)
subprocess.Popen(["bash", "-c", "trap '' INT TERM; while :; do sleep 0.2; done"])
open(os.path.join(os.environ["READY_DIR"], str(os.getpid())), "w").close()
time.sleep(300)
"""

STUBBORN_JOB = """
import os

from zelkor.ombrel import Task

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    tasks = [Task(os.path.join(HERE, "stubborn.py")) for _ in range(int(os.environ["TASKS"]))]
    for task in tasks:
        task.start()
    for task in tasks:
        task.wait()
"""

# A task that passes and leaves `sleep 300` running behind it.
LEAVES_SLEEP = """
import subprocess

from zelkor import morvit


class StartsAHelper(morvit.Testcase):
    @morvit.test
    def start(self):
        subprocess.run(["bash", "-c", "sleep 300 & echo $! > leftover.pid"], check=True)
"""

LEAVES_SLEEP_JOB = """
import os

from zelkor.ombrel import run


def main():
    run(os.path.join(os.path.dirname(os.path.abspath(__file__)), "leaves_sleep.py"))
"""


def processes_left(marker, seconds):
    """The processes of the run still there after at most `seconds`."""
    until = time.monotonic() + seconds
    while processes_marked(marker) and time.monotonic() < until:
        time.sleep(0.1)
    return [(p.pid, p.name()) for p in processes_marked(marker) if p.is_running()]


class Run:
    """One `zelkor run job` in a session of its own (its own process group)."""

    def __init__(self, directory, jobfile, tasks=0, **env):
        self.directory = str(directory)
        self.marker = uuid.uuid4().hex
        self.ready_dir = os.path.join(self.directory, "ready")
        os.mkdir(self.ready_dir)
        with open(os.path.join(self.directory, "plugins.yaml"), "w") as stream:
            stream.write(PLUGINS)
        self.process = start_job(
            jobfile, "--no-mail", "--sabrin-dir", "runs/here", "--plugin-config", "plugins.yaml",
            cwd=self.directory, env=dict(env, ZRJ_MARKER=self.marker, READY_DIR=self.ready_dir,
                                         TASKS=str(tasks)),
            stderr=subprocess.STDOUT, start_new_session=True)

    def wait_until_ready(self, tasks):
        until = time.monotonic() + RUN_TIMEOUT
        while len(os.listdir(self.ready_dir)) < tasks:
            assert self.process.poll() is None, self.process.stdout.read()
            assert time.monotonic() < until, "the tasks did not start"
            time.sleep(0.05)

    def send(self, signum, target):
        if target == "group":
            os.killpg(self.process.pid, signum)
        else:
            os.kill(self.process.pid, signum)

    def finish(self):
        """The exit status and the output; the output ends when every holder of the
        command's standard output has ended."""
        done = finish(self.process, RUN_TIMEOUT)
        return done.returncode, done.output

    def task_results(self):
        with open(os.path.join(self.directory, "runs", "here", "results.json")) as stream:
            report = json.load(stream)
        return {task["id"]: task["result"]["__result__"] for task in report["tasks"]}


def stubborn_run(tmp_path, tasks, **env):
    (tmp_path / "stubborn.py").write_text(textwrap.dedent(STUBBORN))
    (tmp_path / "job.py").write_text(textwrap.dedent(STUBBORN_JOB))
    run = Run(tmp_path, "job.py", tasks, **env)
    run.wait_until_ready(tasks)
    return run


@pytest.mark.parametrize("signum, target, count", [
    (signal.SIGINT, "group", 1),
    (signal.SIGINT, "group", 2),
    (signal.SIGINT, "group", 3),
    (signal.SIGTERM, "process", 1),
    (signal.SIGTERM, "process", 2),
    (signal.SIGHUP, "process", 1),
    (signal.SIGTERM, "group", 1),
    (signal.SIGHUP, "group", 1),
], ids=["ctrl-c", "ctrl-c twice", "ctrl-c three times", "sigterm", "sigterm twice",
        "sighup", "sigterm to the group", "sighup to the group"])
def test_stopped_run_ends_with_every_task_recorded_and_no_process_left(
        tmp_path, signum, target, count):
    run = stubborn_run(tmp_path, tasks=2)
    link = tmp_path / "runs" / "job"  # named after the job, beside its run directory
    assert os.readlink(link) == str(tmp_path / "runs" / "here")
    begin = time.monotonic()
    for _ in range(count):
        run.send(signum, target)
        time.sleep(0.3)
    status, output = run.finish()
    # two polls of the stop (a second for the grandchildren, one for the tasks), the
    # report and the mail
    assert time.monotonic() - begin < 15, output
    assert status == 1, output
    assert run.task_results() == {"Task-1": "errored", "Task-2": "errored"}
    assert "Execution Interrupted" in output
    assert not os.path.lexists(link)
    assert processes_left(run.marker, 5) == []


def stop_time(directory, tasks):
    directory.mkdir()
    run = stubborn_run(directory, tasks)
    begin = time.monotonic()
    run.send(signal.SIGINT, "group")
    status, output = run.finish()
    assert status == 1 and processes_left(run.marker, 5) == [], output
    return time.monotonic() - begin


def test_stubborn_tasks_are_stopped_together(tmp_path):
    one = stop_time(tmp_path / "one", 1)
    five = stop_time(tmp_path / "five", 5)
    # one after the other, five would take about five times the stop of one
    assert five < 1.5 * one, (one, five)


@pytest.fixture
def own_tmpdir():
    """A temporary directory for a run's own (short, for the sockets made in it)."""
    directory = tempfile.mkdtemp(prefix="zs-")
    yield directory
    shutil.rmtree(directory)


def test_killed_job_leaves_no_process_behind(tmp_path, own_tmpdir):
    """The command's own process (the guard) is killed: the job closes as on SIGTERM
    and, with no guard to do it, removes the run's temporary directory itself."""
    run = stubborn_run(tmp_path, tasks=2, TMPDIR=own_tmpdir)
    [job] = psutil.Process(run.process.pid).children()
    group = cgroup_of(job.pid)
    run.send(signal.SIGKILL, "process")
    status, _ = run.finish()
    assert status == -signal.SIGKILL
    assert processes_left(run.marker, 5) == []
    assert os.listdir(own_tmpdir) == []
    if group is not None and os.path.basename(group).startswith("zelkor-run-"):
        # the run's group, which only its guard removes, is left empty
        job.wait(RUN_TIMEOUT)
        os.rmdir(group)


def test_process_left_by_a_task_is_named_and_ended_with_the_job(tmp_path):
    (tmp_path / "leaves_sleep.py").write_text(textwrap.dedent(LEAVES_SLEEP))
    (tmp_path / "job.py").write_text(textwrap.dedent(LEAVES_SLEEP_JOB))
    begin = time.monotonic()
    run = Run(tmp_path, "job.py")
    status, output = run.finish()
    # the output (as `| cat` reads it) ends with the job, not with the sleep
    assert time.monotonic() - begin < 20, output
    leftover = int((tmp_path / "leftover.pid").read_text())
    assert status == 0, output
    assert (f"Task 'Task-1' left a process running after it ended (pid {leftover}: sleep 300); "
            "stopping it") in output
    assert not psutil.pid_exists(leftover)
    assert processes_left(run.marker, 5) == []
