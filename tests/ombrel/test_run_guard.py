"""The run's processes: what tasks and job files leave behind ends whole with the job,
orphans that end are collected while the job runs, the children that plugins and job
files start keep their exit status, and a killed job's helpers end even when they
dropped the run's environment or left its session.

Whole runs of ``zelkor run job`` in a session of their own; their output goes to a
file, so that a process left behind cannot hold up the test."""

import json
import os
import pathlib
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import types
import uuid

import psutil
import pytest

from entry_support import assert_no_process_left

from helpers.cgroups import cgroup_directory, cgroup_of, enter_cgroup, run_cgroup_possible
from helpers.command import ZELKOR
from helpers.whole_run import run_job, start_job


RUN_TIMEOUT = 60
# A run directory too deep for a Unix socket in it, wherever the test's own directory
# lies: the report server's socket goes into a temporary directory, which the run must
# not leave behind either.
RUN_DIRECTORY = "runs/" + "a-run-directory-too-deep-for-its-report-socket/" * 3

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
    for name, pid in (("job.pid", os.getpid()), ("guard.pid", os.getppid())):
        with open(name, "w") as stream:
            stream.write(str(pid))
    run(os.path.join(os.path.dirname(os.path.abspath(__file__)), "task.py"))
"""


class Run:
    """A run of `job` in `directory`, with the plugins of `plugins` (modules in the
    directory) and a temporary directory of its own (`tmp`); with `cgroup`, started in
    that cgroup v2 group; `under_shell`, as the child of a shell that leads the session
    (as a supervisor starts a job script)."""

    def __init__(self, directory, job, arguments=(), cgroup=None, plugins=PLUGINS,
                 under_shell=False, **env):
        self.directory = directory
        # short, for the Unix sockets made in it
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="zg-"))
        (directory / "plugins.yaml").write_text(textwrap.dedent(plugins))
        (directory / "task.py").write_text(textwrap.dedent(TASK))
        (directory / "job.py").write_text(textwrap.dedent(job))
        self.output = open(directory / "output", "w+b")
        env = dict(env, TMPDIR=str(self.tmp), PYTHONPATH=str(directory))
        arguments = ("job.py", "--no-mail", "--sabrin-dir", RUN_DIRECTORY, "--plugin-config",
                     "plugins.yaml", *arguments)
        options = dict(cwd=directory, stdin=subprocess.DEVNULL, stdout=self.output,
                       stderr=subprocess.STDOUT, start_new_session=True,
                       preexec_fn=None if cgroup is None else lambda: enter_cgroup(cgroup))
        if under_shell:
            command = [ZELKOR, "run", "job", *arguments]
            self.process = subprocess.Popen(["bash", "-c", '"$@"; exit $?', "bash", *command],
                                            env=dict(os.environ, **env), **options)
        else:
            self.process = start_job(*arguments, env=env, **options)

    def wait_for(self, name):
        deadline = time.monotonic() + RUN_TIMEOUT
        while not (self.directory / name).exists() or not (self.directory / name).read_text():
            assert self.process.poll() is None, self.text()
            assert time.monotonic() < deadline, f"no {name}: {self.text()}"
            time.sleep(0.05)
        return (self.directory / name).read_text()

    def wait_for_output(self, text):
        deadline = time.monotonic() + RUN_TIMEOUT
        while text not in self.text():
            assert self.process.poll() is None, self.text()
            assert time.monotonic() < deadline, f"no {text!r}: {self.text()}"
            time.sleep(0.02)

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
        shutil.rmtree(self.tmp, ignore_errors=True)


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


# ---------------------------------------------------------------- a killed job

def run_leaves_nothing(run, pid, group):
    """The helper `pid` of `run` ended; once the run's guard has ended too (the command
    that a test waits for may be a shell killed with the job), the run's group (where
    it has one) and the run's temporary directories are gone."""
    assert ended(pid), "the helper outlived the killed job"
    assert ended(int(run.wait_for("guard.pid")), RUN_TIMEOUT), "the guard did not end"
    if group is not None:
        assert os.path.basename(group).startswith("zelkor-run-")
        deadline = time.monotonic() + 5
        while os.path.exists(group) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not os.path.exists(group)
    assert os.listdir(run.tmp) == []


@pytest.mark.parametrize("helper, target", [
    pytest.param("env -i bash -c 'echo $$ > helper.pid; exec sleep 300'", "job",
                 marks=pytest.mark.skipif(not run_cgroup_possible(),
                                          reason="no cgroup v2 group can be made here"),
                 id="fresh-environment"),
    pytest.param("setsid bash -c 'echo $$ > helper.pid; exec sleep 300'", "group",
                 id="own-session-job-group-killed"),
])
def test_a_killed_jobs_helpers_end(tmp_path, runs, helper, target):
    run = runs(tmp_path, TASK_JOB, HELPER=helper, TASK_WAITS="1", under_shell=target == "group")
    run.wait_for("ready")
    pid = int(run.wait_for("helper.pid"))
    runs.helpers.append(pid)
    group = cgroup_of(pid) if run_cgroup_possible() else None
    if target == "group":  # as a supervisor's escalation does
        os.killpg(run.process.pid, signal.SIGKILL)
    else:
        os.kill(int(run.wait_for("job.pid")), signal.SIGKILL)
    run.finish()
    run_leaves_nothing(run, pid, group)


def test_a_job_killed_while_its_leftovers_are_ended_leaves_nothing(tmp_path, runs):
    """The helper ignores SIGTERM, so that ending it takes a while."""
    run = runs(tmp_path, TASK_JOB, HELPER="setsid bash -c "
               "'trap \"\" TERM; echo $$ > helper.pid; while :; do sleep 0.1; done'")
    pid = int(run.wait_for("helper.pid"))
    runs.helpers.append(pid)
    group = cgroup_of(pid) if run_cgroup_possible() else None
    run.wait_for_output("left a process running after it ended")
    try:
        os.kill(int(run.wait_for("job.pid")), signal.SIGKILL)
    except ProcessLookupError:
        pass  # it had ended already
    run.finish()
    run_leaves_nothing(run, pid, group)


@pytest.mark.skipif(not run_cgroup_possible(), reason="no cgroup v2 group can be made here")
def test_a_killed_run_ends_only_what_it_started(tmp_path, runs):
    """The run's id is in its group's name, which every local user can read: a process
    of another run, or another user's, that names it is none of the run's."""
    run = runs(tmp_path, TASK_JOB, HELPER="echo $$ > helper.pid; exec sleep 300",
               TASK_WAITS="1")
    run.wait_for("ready")
    helper = int(run.wait_for("helper.pid"))
    runs.helpers.append(helper)
    job = int(run.wait_for("job.pid"))
    run_id = os.path.basename(cgroup_of(job)).removeprefix("zelkor-run-")
    stranger = subprocess.Popen(["sleep", "300"], env=dict(os.environ, ZELKOR_RUN_ID=run_id),
                                start_new_session=True)
    try:
        os.kill(job, signal.SIGKILL)
        run.finish()
        assert ended(helper), "the run's own helper outlived the killed job"
        assert not ended(stranger.pid, 2), "a process that only names the run's id was ended"
    finally:
        stranger.kill()
        stranger.wait()


# ---------------------------------------------------------------- exit statuses

# A plugin that starts a helper as the plugins load, and fails the run in post_job
# when the helper did not succeed.
HELPER_PLUGIN = """
import subprocess

from zelkor.ombrel.plugins.bases import BasePlugin


class HelperPlugin(BasePlugin):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.helper = subprocess.Popen(["sh", "-c", "exit 3"])

    def post_job(self, job):
        status = self.helper.wait()
        if status:
            raise RuntimeError(f"the helper exited with status {status}")
"""

# The job's children end at once; the job waits for them some seconds later.
CHILDREN_JOB = """
import json, os, pty, time

from zelkor.ombrel import run


def status_of(pid):
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


def main():
    children = {}
    children["fork"] = os.fork() or os._exit(5)
    children["posix_spawn"] = os.posix_spawn("/bin/sh", ["sh", "-c", "exit 6"], os.environ)
    pid, terminal = pty.fork()
    if pid == 0:
        os._exit(7)
    children["pty.fork"] = pid
    run(os.path.join(os.path.dirname(os.path.abspath(__file__)), "task.py"))
    time.sleep(2.5)
    with open("statuses", "w") as stream:
        json.dump({kind: status_of(pid) for kind, pid in children.items()}, stream)
"""


def test_a_plugins_helper_started_as_the_plugins_load_keeps_its_exit_status(tmp_path, runs):
    (tmp_path / "helper_plugin.py").write_text(textwrap.dedent(HELPER_PLUGIN))
    plugins = PLUGINS + "  HelperPlugin: {enabled: true, order: 2, class: helper_plugin.HelperPlugin}\n"
    # the job runs long enough for the helper's end to be seen by anything that looks
    run = runs(tmp_path, CHILDREN_JOB, plugins=plugins, HELPER="echo $$ > helper.pid")
    status, output = run.finish()
    assert status == 1, output
    assert "the helper exited with status 3" in output


def test_the_children_a_job_file_starts_keep_their_exit_status(tmp_path, runs):
    run = runs(tmp_path, CHILDREN_JOB, HELPER="echo $$ > helper.pid")
    status, output = run.finish()
    assert status == 0, output
    statuses = json.loads((tmp_path / "statuses").read_text())
    assert statuses == {"fork": 5, "posix_spawn": 6, "pty.fork": 7}


KILLS_THE_REPORT_SERVER = """
import os, signal, time

import psutil

from zelkor.ombrel import run

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    run(os.path.join(HERE, "task.py"))
    [server] = [child for child in psutil.Process().children() if child.name() == "zelkor-report"]
    server.send_signal(signal.SIGKILL)
    time.sleep(1.5)  # dead for a while before the next report request finds it
    run(os.path.join(HERE, "task.py"))
"""


def test_a_report_server_killed_mid_run_is_reported_killed(tmp_path, runs):
    run = runs(tmp_path, KILLS_THE_REPORT_SERVER, HELPER="echo $$ > helper.pid")
    status, output = run.finish()
    assert status == 1, output
    assert "was killed by SIGKILL; found dead at" in output


# After the run's result is final, the job's process ends by a stop signal (as one does
# that comes once the interpreter has restored the signals' defaults at its exit).
ENDS_BY_A_SIGNAL_AT_EXIT = """
import atexit, os, signal

from zelkor.ombrel import run


def end_by_sigterm():
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGTERM)


def main():
    atexit.register(end_by_sigterm)
    run(os.path.join(os.path.dirname(os.path.abspath(__file__)), "task.py"))
"""


def test_a_stop_that_ends_the_job_once_its_result_is_final_keeps_the_status(tmp_path, runs):
    run = runs(tmp_path, ENDS_BY_A_SIGNAL_AT_EXIT, HELPER="echo $$ > helper.pid")
    status, output = run.finish()
    assert status == 0, output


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


@pytest.fixture
def home_cgroup_or_none(request):
    """home_cgroup where a group can be made here, else None."""
    return request.getfixturevalue("home_cgroup") if run_cgroup_possible() else None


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


# ---------------------------------------------------------------- a stop at start-up

# A stop that comes while the runner sets the run up, in the runner's own code (the
# plugins' own options being read), after the plugins have loaded.
STOP_WHILE_SET_UP = """
import os, signal

from zelkor.ombrel.plugins import manager

namespace = {"__name__": manager.__name__, "os": os, "signal": signal,
             "read": manager.PluginManager.parse_plugin_args}
exec("def parse_plugin_args(self):\\n"
     "    os.kill(os.getpid(), signal.SIGINT)\\n"
     "    return read(self)\\n", namespace)
manager.PluginManager.parse_plugin_args = namespace["parse_plugin_args"]
"""


def test_a_run_stopped_while_it_is_set_up_makes_no_run_directory(tmp_path):
    (tmp_path / "job.py").write_text("def main():\n    pass\n")
    done = run_job("job.py", "--no-mail", cwd=tmp_path, prelude=STOP_WHILE_SET_UP)
    assert done.returncode == 1, done.output
    assert "The run was stopped (Ctrl+C) before the job could finish" in done.output
    assert not (tmp_path / "runs").exists(), os.listdir(tmp_path / "runs")


# ---------------------------------------------------------------- stops at random moments

# Checks in post_job that the helper it started as the plugins loaded kept its status.
CHECKING_PLUGIN = """
import subprocess

from zelkor.ombrel.plugins.bases import BasePlugin


class CheckingPlugin(BasePlugin):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.helper = subprocess.Popen(["sh", "-c", "exit 3"])

    def post_job(self, job):
        status = self.helper.wait()
        if status != 3:
            raise RuntimeError(f"status lost: the plugin's helper gave {status}")
"""

# Forks, starts a task that leaves a helper behind, and checks its children's statuses.
FORKING_JOB = """
import os, random, time

from zelkor.ombrel import run


def main():
    forked = os.fork() or os._exit(5)
    spawned = os.posix_spawn("/bin/sh", ["sh", "-c", "exit 6"], os.environ)
    run(os.path.join(os.path.dirname(os.path.abspath(__file__)), "task.py"))
    time.sleep(random.uniform(2, 2.5))  # the children have ended a while before
    for pid, expected in ((forked, 5), (spawned, 6)):
        status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        if status != expected:
            raise RuntimeError(f"status lost: child {pid} gave {status}")
    open("main-returns", "w").close()
"""

STOP_LOOP_RUNS = int(os.environ.get("ZELKOR_STOP_LOOP_RUNS", "6"))


def test_runs_stopped_at_random_moments_keep_their_statuses_and_leave_nothing(tmp_path, runs,
                                                                           home_cgroup_or_none):
    """ZELKOR_STOP_LOOP_RUNS sets the number of runs (a few by default)."""
    seed = random.randrange(1 << 30)
    chance = random.Random(seed)
    plugins = PLUGINS + "  CheckingPlugin: {enabled: true, order: 2, class: checking_plugin.CheckingPlugin}\n"
    for number in range(STOP_LOOP_RUNS):
        directory = tmp_path / f"run{number}"
        directory.mkdir()
        (directory / "checking_plugin.py").write_text(textwrap.dedent(CHECKING_PLUGIN))
        marker = uuid.uuid4().hex
        run = runs(directory, FORKING_JOB, plugins=plugins, cgroup=home_cgroup_or_none,
                   HELPER="sleep 300 & echo $! > helper.pid", ZRJ_MARKER=marker)
        how = chance.choice(["none", "SIGINT to the group", "SIGTERM to the command",
                             "SIGHUP to the command"])
        time.sleep(chance.uniform(0, 3.5))
        stopped_before_the_end = not (directory / "main-returns").exists()
        if how == "SIGINT to the group":
            os.killpg(run.process.pid, signal.SIGINT)
        elif how != "none":
            os.kill(run.process.pid, getattr(signal, how.split()[0]))
        status, output = run.finish()
        context = f"seed {seed}, run {number}, {how}:\n{output}"
        assert "status lost" not in output, context
        assert status in (0, 1), context
        if how != "none" and stopped_before_the_end:
            assert status == 1, context
        assert_no_process_left(marker)
        assert os.listdir(run.tmp) == [], context
        if home_cgroup_or_none is not None:
            assert left_in(home_cgroup_or_none) == [], context


# ---------------------------------------------------------------- the relay

# Blocks SIGUSR1, so that a signal sent to it stays pending where it was sent, and waits.
BLOCKING = """
import signal, time
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
print("ready", flush=True)
time.sleep(60)
"""


def pending(pid, field):
    with open(f"/proc/{pid}/task/{pid}/status") as stream:
        for line in stream:
            if line.startswith(field + ":"):
                return int(line.split()[1], 16)
    raise AssertionError(f"no {field}")


def test_the_guard_passes_a_stop_on_to_the_jobs_main_thread_itself():
    """A signal sent to the whole job may be taken by one of its other threads, where
    it wakes no wait of the main thread's, in which Python acts on it."""
    from zelkor.ombrel.guard import process

    job = subprocess.Popen([sys.executable, "-c", BLOCKING], stdout=subprocess.PIPE)
    try:
        assert job.stdout.readline() == b"ready\n"
        ready, report = os.pipe(), os.pipe()
        guard = process.Guard(job.pid, {signal.SIGTERM}, {signal.SIGTERM: signal.SIGUSR1},
                              ready[1], report[0])
        guard._relay(types.SimpleNamespace(si_signo=signal.SIGTERM, si_code=0))  # kill(1)
        for descriptor in (*ready, *report):
            os.close(descriptor)
        bit = 1 << (signal.SIGUSR1 - 1)
        deadline = time.monotonic() + 10
        while not (pending(job.pid, "SigPnd") | pending(job.pid, "ShdPnd")) & bit:
            assert time.monotonic() < deadline
            time.sleep(0.01)
        assert pending(job.pid, "SigPnd") & bit  # the main thread's own
        assert not pending(job.pid, "ShdPnd") & bit  # not the whole process's
    finally:
        job.kill()
        job.wait()
