"""A task's own process: plugin stages, the test-script engine, errors and the result.

Every case forks task processes, so it runs in a fresh interpreter (run_case).
"""

import logging
import multiprocessing
import os
import signal
import sys

import pytest

from tasks_support import (ENGINE, ENGINE_WITH_RUNTIME, bind_package, make_runtime, run_case,
                           write_script)
from zelkor.ombrel import tasks
from zelkor.results import Blocked, Errored, Passed


def case_passing_task(directory):
    runtime = make_runtime(directory)
    bind_package(runtime)
    import zelkor.ombrel

    script = write_script(directory, "passing.py", "")
    assert zelkor.ombrel.run(script, test_harness=ENGINE) == Passed
    task = runtime.tasks[0]
    assert task.finalized is True and task.error is None and task.exitcode == 0
    stages = runtime.recorder.records(event="stage")
    assert [row["stage"] for row in stages] == ["pre_task", "post_task"]
    assert {row["pid"] for row in stages} == {task.pid} and task.pid != os.getpid()


def case_failing_pre_task_blocks(directory):
    runtime = make_runtime(directory, fail_pre_task=True)
    script = write_script(directory, "never.py", "raise AssertionError('must not run')")
    result = runtime.tasks.run(script, test_harness=ENGINE)
    task = runtime.tasks[0]
    assert result == Blocked and task.error is None and task.finalized is True
    assert [row["stage"] for row in runtime.recorder.records(event="stage")] == ["pre_task"]
    assert runtime.recorder.records(event="engine") == []


def case_raising_script(directory):
    runtime = make_runtime(directory)
    script = write_script(directory, "bgp.py", "def check():\n    raise ValueError('no peer')\n"
                                               "check()\n")
    result = runtime.tasks.run(script, test_harness=ENGINE)
    task = runtime.tasks[0]
    reason = "Caught error during task execution: Task-1: bgp.py"
    assert result == Errored and (result.reason, result.data) == (reason, task.error)
    assert task.error.startswith("Traceback (most recent call last):")
    assert task.error.endswith("ValueError: no peer") and "bgp.py" in task.error
    assert [row["detail"] for row in runtime.recorder.records(event="add_detail")] == [
        reason + "\n" + task.error]
    # the report holds the task with its result, whether or not the engine opened it
    assert [(row["id"], row["result"], row["testscript"])
            for row in runtime.recorder.records(event="finalize_task")] == [
        ("Task-1", "errored", script)]
    assert [row["stage"] for row in runtime.recorder.records(event="stage")] == [
        "pre_task", "post_task"]
    assert task.finalized is True


def log_to_file(path):
    """The task module's log lines, from the job process and its task processes, in a file."""
    handler = logging.FileHandler(path, encoding="utf-8")
    handler.setFormatter(logging.Formatter("%(levelname)s %(message)s"))
    tasks.logger.addHandler(handler)
    tasks.logger.setLevel(logging.DEBUG)


def case_task_process_logs(directory):
    runtime = make_runtime(directory)
    log_file = os.path.join(directory, "tasks.log")
    log_to_file(log_file)
    script = write_script(directory, "bgp.py", "raise ValueError('no peer')\n")
    runtime.tasks.run(script, test_harness=ENGINE)
    task = runtime.tasks[0]
    with open(log_file, encoding="utf-8") as stream:
        assert stream.read() == (
            "INFO Starting task execution: Task-1\n"
            f"INFO     test harness = {ENGINE}\n"
            f"INFO     testscript   = {script}\n"
            "ERROR Caught error during task execution: Task-1: bgp.py\n"
            f"{task.error}\n"
            "INFO Finished task execution: Task-1\n")


def case_stdin_cannot_be_opened(directory):
    runtime = make_runtime(directory)
    log_file = os.path.join(directory, "tasks.log")
    log_to_file(log_file)
    # descriptor 0 is a directory: a text stream cannot be opened on it
    os.close(0)
    assert os.open(directory, os.O_RDONLY) == 0
    script = write_script(directory, "stdin.py",
                          "import sys\nRESULT = sys.stdin.fileno() != 0")
    assert runtime.tasks.run(script, test_harness=ENGINE, pdb=True) is True
    with open(log_file, encoding="utf-8") as stream:
        assert "WARNING stdin could not be opened for pdb\n" in stream.read()


def case_interrupted_script(directory):
    runtime = make_runtime(directory)
    script = write_script(directory, "interrupted.py", "raise KeyboardInterrupt")
    result = runtime.tasks.run(script, test_harness=ENGINE)
    task = runtime.tasks[0]
    # the task closes as the job does: its post_task stage runs all the same
    assert [row["stage"] for row in runtime.recorder.records(event="stage")] == [
        "pre_task", "post_task"]
    assert task.finalized is False and task.exitcode == 1
    # the process ended without a result of its own: it does not count as passed
    assert result == Errored


def case_engine_arguments(directory, engine):
    testbed = {"name": "job-testbed"}
    runtime = make_runtime(directory, testbed=testbed)
    script = write_script(directory, "args.py", "RESULT = None")
    assert runtime.tasks.run(script, test_harness=engine, datafile="d.yaml") is None
    runtime.tasks.run(script, test_harness=engine, testbed="own", sabrin_dir="/elsewhere",
                      uid="given")
    first, second = runtime.recorder.records(event="engine")
    assert first["testable"] == script and first["task_id"] == "Task-1"
    assert first["reporter_sabrin_dir"] == second["reporter_sabrin_dir"] == str(directory)
    assert first["client"] == "Client"
    declared = engine == ENGINE_WITH_RUNTIME
    expected = {"datafile": "'d.yaml'", "testbed": repr(testbed), "sabrin_dir": repr(directory)}
    if declared:
        expected.update(runtime=repr(runtime), uid="TestableId('Task-1')")
    assert first["kwargs"] == expected
    assert (second["kwargs"]["testbed"], second["kwargs"]["sabrin_dir"]) == (
        "'own'", "'/elsewhere'")
    if declared:
        assert second["kwargs"]["uid"] == "'given'"
    # the defaults that the run added stay out of the task's own arguments
    post_task = runtime.recorder.records(event="stage", stage="post_task")
    assert [row["kwargs"] for row in post_task] == [
        ["datafile"], ["sabrin_dir", "testbed", "uid"]]


def case_debugger_input(directory, pdb_argument, argv_flag, attached):
    runtime = make_runtime(directory)
    if argv_flag:
        sys.argv.append(argv_flag)
    script = write_script(directory, "stdin.py",
                          "import sys\nRESULT = None if sys.stdin.fileno() == 0 else 'other'")
    kwargs = {"pdb": True} if pdb_argument else {}
    assert runtime.tasks.run(script, test_harness=ENGINE, **kwargs) == (
        None if attached else "other")


def case_sigint_handled_in_the_task(directory):
    runtime = make_runtime(directory)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    script = write_script(directory, "sigint.py",
                          "import os, signal\n"
                          "from zelkor.utils import sig_handlers\n"
                          "handler = signal.getsignal(signal.SIGINT)\n"
                          "RESULT = isinstance(handler, sig_handlers.StopRequests) "
                          "and handler.owner == os.getpid()")
    assert runtime.tasks.run(script, test_harness=ENGINE) is True


def case_tasks_fork_under_spawn(directory):
    multiprocessing.set_start_method("spawn", force=True)
    runtime = make_runtime(directory)
    # the engine exists only in this interpreter's memory: a spawned child could not run it
    script = write_script(directory, "passing.py", "")
    assert runtime.tasks.run(script, test_harness=ENGINE) == Passed
    assert runtime.tasks[0].finalized is True


def case_testbed_argument_warning(directory):
    runtime = make_runtime(directory)
    bind_package(runtime)
    records = []
    handler = logging.Handler()
    handler.emit = lambda record: records.append(record.getMessage())
    tasks.logger.addHandler(handler)
    script = write_script(directory, "tb.py", "")
    runtime.tasks.run(script, test_harness=ENGINE, testbed="manager")
    assert [m for m in records if m.startswith("Attempting")] == []
    tasks.run(script, test_harness=ENGINE, testbed="module")
    assert [m for m in records if m.startswith("Attempting")] == [
        "Attempting to run task with testbed argument inside jobfile. This may result in "
        "pre-job plugins using a different testbed than intended.\n"
        "Use --testbed-file argument to ensure consistency."]
    engine_runs = runtime.recorder.records(event="engine")
    assert [row["kwargs"]["testbed"] for row in engine_runs] == ["'manager'", "'module'"]


@pytest.mark.parametrize("case", [
    case_passing_task, case_failing_pre_task_blocks, case_raising_script,
    case_task_process_logs, case_stdin_cannot_be_opened, case_interrupted_script,
    case_sigint_handled_in_the_task, case_tasks_fork_under_spawn, case_testbed_argument_warning,
])
def test_task_process(case, tmp_path):
    run_case(case, str(tmp_path))


@pytest.mark.parametrize("engine", [ENGINE, ENGINE_WITH_RUNTIME])
def test_engine_arguments(engine, tmp_path):
    run_case(case_engine_arguments, str(tmp_path), engine)


@pytest.mark.parametrize("pdb_argument, argv_flag, attached", [
    (True, None, True),
    (False, "-pdb", True),
    (False, "--pdb", True),
    (False, "--pdb=1", False),
    (False, "-pdbx", False),
    (False, None, False),
])
def test_debugger_input(tmp_path, pdb_argument, argv_flag, attached):
    run_case(case_debugger_input, str(tmp_path), pdb_argument, argv_flag, attached)
