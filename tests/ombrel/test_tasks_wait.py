"""Waiting for a task: the runtime limit, the grace period, a process that dies early,
and stopping a task's process tree by force.

The logic runs in-process on a task whose process is a stand-in; the cases with real
task processes run in a fresh interpreter (run_case).
"""

import logging
import os
import signal
import time
import types
from datetime import datetime, timedelta, timezone
from multiprocessing import connection

import psutil
import pytest

from tasks_support import (ENGINE, ends_within, make_runtime, run_case, wait_for_record,
                           write_script)
from zelkor.ombrel import tasks
from zelkor.results import Errored, Failed, Passed

TIMEOUT_MESSAGE = ("Task 'Task-1' has exceeded its max runtime of '{}' seconds. "
                   "It has been terminated forcefully.")
NEVER_STARTED = "Task '{}' was built but never started. Did you forget to call task.start()?"
STOPPED_AT_END = ("Task '{}' was still running at the end of the job. "
                  "It has been terminated forcefully.")
GRACE_MESSAGE = ("Task 'Task-1' finished zelkor execution but did not exit within {} seconds. "
                 "The task process was terminated. This usually indicates leaked non-daemon "
                 "threads or process-exit cleanup blocked in the testscript.")


class StandInProcess:
    """The process base's handle of a child: runs until signalled (or `ends_after`)."""

    def __init__(self, ignores=(), ends_after=None, journal=None):
        self.pid = 2 ** 22 + 7  # above the usual pid range: never signalled for real
        self.returncode = None
        self.signals = []
        self.journal = [] if journal is None else journal
        self.ignores = set(ignores)
        self.ends_at = None if ends_after is None else time.monotonic() + ends_after

    def poll(self, flag=None):
        if self.returncode is None and self.ends_at and time.monotonic() >= self.ends_at:
            self.returncode = 0
        return self.returncode

    def wait(self, timeout=None):
        until = time.monotonic() + (timeout or 0)
        while self.poll() is None and time.monotonic() < until:
            time.sleep(0.005)
        return self.poll()

    def _signal(self, name, code):
        self.signals.append(name)
        self.journal.append((self, name))
        if name not in self.ignores:
            self.returncode = code

    def terminate(self):
        self._signal("SIGTERM", -signal.SIGTERM)

    def kill(self):
        self._signal("SIGKILL", -signal.SIGKILL)


class Descendant:
    pid = 0  # no process's: not a run of its own

    def __init__(self, name, vanished=False, survives_sigterm=False):
        self._name, self.vanished, self.survives = name, vanished, survives_sigterm
        self.signals, self.running = [], True

    def children(self, recursive):
        return []

    def name(self):
        if self.vanished:
            raise psutil.NoSuchProcess(1)
        return self._name

    def terminate(self):
        self.signals.append("SIGTERM")
        self.running = self.survives

    def kill(self):
        self.signals.append("SIGKILL")
        self.running = False

    def is_running(self):
        return self.running and not self.vanished

    def status(self):
        return psutil.STATUS_SLEEPING


@pytest.fixture
def process_tree(monkeypatch):
    """The descendants psutil lists for a task's process (none unless set)."""
    tree = types.SimpleNamespace(children=[], listed=[])

    def process(pid):
        tree.listed.append(pid)
        return types.SimpleNamespace(children=lambda recursive: list(tree.children))

    monkeypatch.setattr(tasks, "psutil", types.SimpleNamespace(
        Process=process, NoSuchProcess=psutil.NoSuchProcess,
        STATUS_ZOMBIE=psutil.STATUS_ZOMBIE))
    monkeypatch.setattr(tasks, "DEFAULT_TASK_WAIT_POLL_INTERVAL", 0.05)
    return tree


@pytest.fixture
def runtime(tmp_path):
    runtime = make_runtime(tmp_path, synchro=types.SimpleNamespace(
        Namespace=types.SimpleNamespace, dict=dict))
    return runtime


def started(runtime, process):
    task = runtime.tasks.Task("script.py", test_harness=ENGINE)
    task._popen = process
    return task


def finalize_records(runtime):
    return [(row["id"], row["result"], row["reason"], row["detail"])
            for row in runtime.recorder.records(event="finalize_task")]


@pytest.mark.parametrize("max_runtime", [0, -1, 0.2])
def test_runtime_limit(runtime, process_tree, max_runtime):
    process = StandInProcess()
    task = started(runtime, process)
    begin = time.monotonic()
    with pytest.raises(TimeoutError) as caught:
        task.wait(max_runtime)
    message = TIMEOUT_MESSAGE.format(max_runtime)
    assert caught.value.args == (message,)
    # the last join is cut to the time left: a full poll interval would take a second
    assert time.monotonic() - begin < max(max_runtime, 0) + 0.7
    assert process.signals == ["SIGTERM"]
    assert (task.error, task.result, task.result.reason) == (message, Errored, message)
    assert finalize_records(runtime) == [("Task-1", "errored", message, message)]


def test_runtime_deadline_names_its_reason(runtime, process_tree):
    runtime.tasks.set_runtime_deadline(datetime.now(timezone.utc) + timedelta(seconds=0.2),
                                       reason="reservation end time X", guard_seconds=0)
    task = started(runtime, StandInProcess())
    with pytest.raises(TimeoutError, match=r"^Task 'Task-1' reached reservation end time X\. "
                                           r"It has been terminated forcefully\.$"):
        task.wait(60)


def test_the_limit_comes_before_the_grace_period(runtime, process_tree):
    task = started(runtime, StandInProcess())
    task.finalized = True
    with pytest.raises(TimeoutError):
        task.wait(0.15, 1, 0.1)


def test_a_failed_stop_is_still_recorded(runtime, process_tree):
    task = started(runtime, StandInProcess())
    task._force_terminate = lambda: (_ for _ in ()).throw(OSError("cannot stop"))
    with pytest.raises(OSError, match="cannot stop"):
        task.wait(0)
    assert task.error == TIMEOUT_MESSAGE.format(0)


@pytest.mark.parametrize("grace", [0.3, 0.25])
def test_grace_period(runtime, process_tree, grace):
    process = StandInProcess()
    task = started(runtime, process)
    task.finalized = True
    begin = time.monotonic()
    assert task.wait(None, grace, 0.05) is None
    assert grace <= time.monotonic() - begin < grace + 0.8
    message = GRACE_MESSAGE.format(grace)
    assert (task.error, task.result.reason) == (message, message)
    assert finalize_records(runtime) == [("Task-1", "errored", message, message)]
    assert process.signals == ["SIGTERM"]


@pytest.mark.parametrize("reporter", [None, types.SimpleNamespace(), "raising"])
def test_record_without_a_working_report_client(runtime, process_tree, caplog, reporter):
    if reporter == "raising":
        def finalize_task(**fields):
            raise ConnectionError("server gone")
        reporter = types.SimpleNamespace(client=types.SimpleNamespace(finalize_task=finalize_task))
    runtime.reporter = reporter
    task = started(runtime, StandInProcess())
    with caplog.at_level(logging.ERROR, logger="zelkor.ombrel.tasks"):
        with pytest.raises(TimeoutError):
            task.wait(0)
    assert task.error == TIMEOUT_MESSAGE.format(0)
    if reporter is not None and hasattr(reporter, "client"):
        record, = caplog.records
        assert record.levelno == logging.ERROR and record.getMessage() == (
            "Failed to update reporter with forced-termination result for task 'Task-1'")
        assert record.exc_info[0] is ConnectionError
    else:
        assert caplog.records == []


def test_a_failed_shared_write_does_not_stop_the_record(runtime, process_tree):
    tried = []

    class Unreachable:
        def __setattr__(self, field, value):
            tried.append(field)
            raise ConnectionError("shared-state manager gone")

    task = started(runtime, StandInProcess())
    task._shared_ns = Unreachable()
    assert task._record_forced_termination("stopped") is None
    # the result is not written once the error could not be
    assert tried == ["error"]
    assert finalize_records(runtime) == [("Task-1", "errored", "stopped", "stopped")]


def test_a_finished_process_is_not_waited_for(runtime, process_tree):
    process = StandInProcess()
    process.returncode = 0
    task = started(runtime, process)
    task.finalized = True
    begin = time.monotonic()
    assert task.wait(0) is None and time.monotonic() - begin < 0.8
    assert process.signals == [] and task.error is None


@pytest.mark.parametrize("returncode, ending", [
    (3, "its process exited with code 3"),
    (0, "its process exited with code 0"),
    (-signal.SIGKILL, "its process was killed by SIGKILL"),
    (-signal.SIGSEGV, "its process was killed by SIGSEGV"),
])
def test_a_process_gone_without_its_result_is_errored(runtime, process_tree, returncode, ending):
    process = StandInProcess(ends_after=0.05)
    task = started(runtime, process)
    process.wait(1)
    process.returncode = returncode
    task.wait()
    message = f"Task 'Task-1' ended without recording its result: {ending}."
    assert (task.result, task.error) == (Errored, message)
    assert finalize_records(runtime) == [("Task-1", "errored", message, message)]
    task.wait()
    assert len(finalize_records(runtime)) == 1


def test_terminate_stops_descendants_first(runtime, process_tree, caplog):
    stubborn = Descendant("sleep", survives_sigterm=True)
    polite = Descendant("bash")
    process_tree.children = [stubborn, polite]
    process = StandInProcess()
    task = started(runtime, process)
    with caplog.at_level(logging.DEBUG, logger="zelkor.ombrel.tasks"):
        task.terminate()
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.DEBUG, "terminating task Task-1 child process: sleep"),
        (logging.DEBUG, "terminating task Task-1 child process: bash"),
        (logging.DEBUG, "killing task Task-1 child process: sleep")]
    assert (stubborn.signals, polite.signals, process.signals) == (
        ["SIGTERM", "SIGKILL"], ["SIGTERM"], ["SIGTERM"])


def test_a_vanished_descendant_does_not_stop_the_others(runtime, process_tree):
    gone, other = Descendant("x", vanished=True), Descendant("sleep")
    process_tree.children = [gone, other]
    process = StandInProcess()
    started(runtime, process).terminate()
    assert (gone.signals, other.signals, process.signals) == ([], ["SIGTERM"], ["SIGTERM"])


def test_a_reaped_task_process_is_not_searched(runtime, process_tree):
    process = StandInProcess()
    process.returncode = 0
    process_tree.children = [Descendant("unrelated")]
    started(runtime, process).terminate()
    assert process_tree.listed == [] and process.signals == ["SIGTERM"]


def test_force_terminate_escalates_and_abandons(runtime, process_tree, caplog):
    process = StandInProcess(ignores={"SIGTERM", "SIGKILL"})
    task = started(runtime, process)
    with caplog.at_level(logging.WARNING, logger="zelkor.ombrel.tasks"):
        task._force_terminate()
    assert process.signals == ["SIGTERM", "SIGKILL"]
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.WARNING, f"Task 'Task-1' (pid {process.pid}) is still alive after SIGKILL; "
                          "abandoning the process to avoid blocking.")]


def test_manager_terminate_is_bounded(runtime, process_tree):
    never_started = runtime.tasks.Task("a.py", test_harness=ENGINE)
    stubborn = StandInProcess(ignores={"SIGTERM"})
    finished = StandInProcess()
    finished.returncode = 0
    started(runtime, stubborn), started(runtime, finished)
    runtime.tasks.terminate()
    assert stubborn.signals == ["SIGTERM", "SIGKILL"] and never_started.pid is None


def test_manager_stops_every_running_task_together(runtime, process_tree):
    """All tasks get SIGTERM before any gets SIGKILL: stubborn tasks cost the time of one."""
    journal = []
    processes = [StandInProcess(ignores={"SIGTERM"}, journal=journal) for _ in range(3)]
    for process in processes:
        started(runtime, process)
    runtime.tasks.terminate()
    assert journal == [(p, "SIGTERM") for p in processes] + [(p, "SIGKILL") for p in processes]


def test_manager_terminate_records_every_task_it_ends(runtime, process_tree):
    running = started(runtime, StandInProcess())
    own_error = started(runtime, StandInProcess())
    own_error.error, own_error.result = "Traceback: boom", Failed
    crashed_process = StandInProcess()
    crashed_process.returncode = -signal.SIGINT
    crashed = started(runtime, crashed_process)
    finished_process = StandInProcess()
    finished_process.returncode = 0
    finished = started(runtime, finished_process)
    finished.finalized = True
    runtime.tasks.terminate()
    interrupted = "Task 'Task-3' ended without recording its result: its process was killed by SIGINT."
    assert [(task.result, task.error) for task in runtime.tasks] == [
        (Errored, STOPPED_AT_END.format("Task-1")), (Failed, "Traceback: boom"),
        (Errored, interrupted), (Passed, None)]
    assert running.result.reason == STOPPED_AT_END.format("Task-1")
    expected = [("Task-1", "errored", STOPPED_AT_END.format("Task-1"), STOPPED_AT_END.format("Task-1")),
                ("Task-3", "errored", interrupted, interrupted)]
    assert finalize_records(runtime) == expected
    runtime.tasks.terminate()  # nothing ends twice
    assert finalize_records(runtime) == expected and crashed.error == interrupted


def test_terminate_records_a_task_it_stops_once(runtime, process_tree):
    task = started(runtime, StandInProcess())
    task.terminate()
    message = "Task 'Task-1' was terminated before it finished."
    assert (task.result, task.result.reason, task.error) == (Errored, message, message)
    task.terminate()
    assert finalize_records(runtime) == [("Task-1", "errored", message, message)]


# ------------------------------------------------------------- real task processes


def case_overrun_with_grandchild(directory):
    runtime = make_runtime(directory)
    script = write_script(directory, "overrun.py", (
        "import subprocess, time\n"
        "from tasks_support import Recorder\n"
        "child = subprocess.Popen(['sleep', '60'])\n"
        f"Recorder({directory!r} + '/records.jsonl').add(event='grandchild', pid=child.pid)\n"
        "time.sleep(60)\n"))
    task = runtime.tasks.Task(script, test_harness=ENGINE)
    task.start()
    grandchild = wait_for_record(runtime.recorder, "grandchild")
    begin = time.monotonic()
    try:
        task.wait(1)
    except TimeoutError as error:
        assert error.args == (TIMEOUT_MESSAGE.format(1),)
    else:
        raise AssertionError("no TimeoutError")
    # the stop does not wait out its second for a descendant that has already ended
    assert time.monotonic() - begin < 1.9
    assert ends_within(grandchild["pid"])
    assert finalize_records(runtime) == [
        ("Task-1", "errored", TIMEOUT_MESSAGE.format(1), TIMEOUT_MESSAGE.format(1))]


def case_run_passes_its_max_runtime(directory):
    runtime = make_runtime(directory)
    script = write_script(directory, "sleeps.py", "import time\ntime.sleep(60)\n")
    try:
        runtime.tasks.run(script, test_harness=ENGINE, max_runtime=0.5)
    except TimeoutError as error:
        assert error.args == (TIMEOUT_MESSAGE.format(0.5),)
    else:
        raise AssertionError("no TimeoutError")
    task, = runtime.tasks
    assert (task.result, task.result.reason) == (Errored, TIMEOUT_MESSAGE.format(0.5))


def case_leaked_thread(directory):
    runtime = make_runtime(directory)
    script = write_script(directory, "leak.py", (
        "import threading, time\n"
        "threading.Thread(target=time.sleep, args=(60,)).start()\n"))
    task = runtime.tasks.Task(script, test_harness=ENGINE)
    task.start()
    begin = time.monotonic()
    assert task.wait(None, 1, 0.2) is None
    assert 1 <= time.monotonic() - begin < 20
    assert task.error == GRACE_MESSAGE.format(1) and not task.is_alive()


def case_wait_returns_when_the_process_exits(directory):
    runtime = make_runtime(directory)
    script = write_script(directory, "short.py", "import time\ntime.sleep(0.5)\n")
    task = runtime.tasks.Task(script, test_harness=ENGINE)
    task.start()
    begin = time.monotonic()
    task.wait(None, 5, 30)
    # a wait that slept through its poll interval would take 30 seconds
    assert time.monotonic() - begin < 10 and task.finalized is True


def case_process_dies_without_result(directory, body, ending):
    runtime = make_runtime(directory)
    script = write_script(directory, "dies.py", body)
    assert runtime.tasks.run(script, test_harness=ENGINE) == Errored
    message = f"Task 'Task-1' ended without recording its result: {ending}."
    assert runtime.tasks[0].error == message
    assert finalize_records(runtime) == [("Task-1", "errored", message, message)]


def case_manager_stops_stubborn_tasks_together(directory):
    """Five tasks that ignore SIGTERM, each with a grandchild that ignores it too."""
    runtime = make_runtime(directory)
    tasks.DEFAULT_TASK_WAIT_POLL_INTERVAL = 1
    script = write_script(directory, "stubborn.py", (
        "import os, signal, subprocess, time\n"
        "from tasks_support import Recorder\n"
        "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
        "child = subprocess.Popen(['bash', '-c', 'trap \"\" TERM; while :; do sleep 0.1; done'])\n"
        f"Recorder({directory!r} + '/records.jsonl').add(event='ignoring', pid=os.getpid(),"
        " child=child.pid)\n"
        "time.sleep(60)\n"))
    idle = runtime.tasks.Task(script, test_harness=ENGINE)  # never started
    stubborn = [runtime.tasks.Task(script, test_harness=ENGINE) for _ in range(5)]
    for task in stubborn:
        task.start()
    until = time.monotonic() + 30
    while len(runtime.recorder.records(event="ignoring")) < 5:
        assert time.monotonic() < until
        time.sleep(0.05)
    begin = time.monotonic()
    runtime.tasks.terminate()
    # one such task takes two polls (its grandchild's second, then its own); one after
    # the other, five would take ten
    assert time.monotonic() - begin < 5
    assert all(task.exitcode == -signal.SIGKILL for task in stubborn)
    for row in runtime.recorder.records(event="ignoring"):
        assert ends_within(row["child"], 1)
    assert {(row[0], row[2]) for row in finalize_records(runtime)} == {
        (task.taskid, STOPPED_AT_END.format(task.taskid)) for task in stubborn} | {
        (idle.taskid, NEVER_STARTED.format(idle.taskid))}


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def case_ended_tasks_keep_no_descriptors(directory):
    """The job keeps every task: one whose process has been collected keeps none of its
    descriptors unless its sentinel was given out, and every sentinel, however it was
    had, is its task's own and reads as ended once the process is."""
    runtime = make_runtime(directory)
    passing = write_script(directory, "passing.py", "")
    runtime.tasks.run(passing, test_harness=ENGINE)
    before = open_descriptors()
    for _ in range(5):
        assert runtime.tasks.run(passing, test_harness=ENGINE) == Passed
    assert open_descriptors() == before
    watched = runtime.tasks.Task(write_script(directory, "slow.py", "import time\ntime.sleep(1)\n"),
                                 test_harness=ENGINE)
    watched.start()
    given = watched.sentinel
    watched.join(0.05)
    assert connection.wait([given], 0) == []
    watched.wait()
    assert watched.sentinel == given and connection.wait([given], 0) == [given]
    sentinels = [task.sentinel for task in runtime.tasks]
    assert len(set(sentinels)) == 7 and set(connection.wait(sentinels, 0)) == set(sentinels)
    for task in runtime.tasks:
        assert task.exitcode == 0 and not task.is_alive()
        task.join()
        task.close()
    assert open_descriptors() == before


@pytest.mark.parametrize("case", [
    case_overrun_with_grandchild, case_run_passes_its_max_runtime, case_leaked_thread,
    case_wait_returns_when_the_process_exits, case_manager_stops_stubborn_tasks_together,
    case_ended_tasks_keep_no_descriptors,
])
def test_real_task_process(case, tmp_path):
    run_case(case, str(tmp_path))


@pytest.mark.parametrize("body, ending", [
    ("import os\nos._exit(3)\n", "its process exited with code 3"),
    ("import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n",
     "its process was killed by SIGKILL"),
    pytest.param("import ctypes\nctypes.string_at(0)\n", "its process was killed by SIGSEGV",
                 marks=pytest.mark.crashes_on_purpose),
])
def test_real_process_dies_without_result(tmp_path, body, ending):
    run_case(case_process_dies_without_result, str(tmp_path), body, ending)
