"""The report's summary counts: every failure the run's result holds shows in them,
once; and requests that carry a task's key reach that task, whatever its id."""

import pytest

from zelkor.reporter.store import Report
from zelkor.results import Blocked, Errored, Failed, Passed, Passx, Skipped


def _suite(report):
    return report.start("testsuite", None, {"name": "job"})


def _task(report, task_id, *section_results, result=Passed, key=None):
    """A task whose sections end with `section_results`; None leaves a section open,
    as a task killed in it does."""
    ref = report.start("task", None, {"id": task_id}, key=key)
    for number, section_result in enumerate(section_results):
        section = report.start("section", ref, {"id": f"tc{number}", "type": "Testcase"})
        if section_result is not None:
            report.stop(section, {"result": section_result})
    if result is not None:
        report.stop(ref, {"result": result})
    return ref


def _plugin(report, result, task_id=None, key=None):
    fields = {"id": "Plugin-1", "name": "Trouble", "type": "Plugin"}
    if task_id is not None:
        fields["task_id"] = task_id
    ref = report.start("plugin", None, fields, key=key)
    report.stop(ref, {"result": result})


def _killed_in_a_section(report):
    _task(report, "Task-1", Passed, Passed)
    _task(report, "Task-2", Passed, None, result=None)
    report.finalize_task("Task-2", Errored.clone(reason="killed by SIGKILL"), None)


def _failing_post_task_plugin(report):
    _task(report, "Task-1", Passed)
    _plugin(report, Errored, task_id="Task-1")


def _blocked_by_its_pre_task_plugin(report):
    _plugin(report, Errored, task_id="Task-1")
    report.finalize_task("Task-1", Blocked, None)


def _failed_in_its_sections(report):
    _task(report, "Task-1", Passed, Failed, result=Failed)
    _task(report, "Task-2", Errored, result=Errored)


def _job_file_error_after_passing_tasks(report):
    _task(report, "Task-1", Passed)
    report.add_testsuite_detail("Traceback: main() raised", Errored)


def _dangling_task(report):
    _task(report, "Task-1", Passed, None, result=None)
    report.finalize_task("Task-1", Errored.clone(reason="dangling"), None)
    report.add_testsuite_detail("Dangling tasks were terminated: Task-1", Errored)


def _failing_post_job_plugin(report, suite):
    _task(report, "Task-1", Passed)
    report.stop(suite, {})
    _plugin(report, Errored)


def _no_task(report):
    report.add_testsuite_detail("Jobfile ran no task", Errored)


def _all_skipped(report):
    _task(report, "Task-1", Skipped, result=Skipped)
    _task(report, "Task-2", Skipped, result=Skipped)


def _passed_and_passx(report):
    _task(report, "Task-1", Passed, Passx, result=Passx)


CASES = [
    (_killed_in_a_section, dict(passed=3, errored=1, unknown=1, total=4)),
    (_failing_post_task_plugin, dict(passed=1, errored=1, total=2)),
    (_blocked_by_its_pre_task_plugin, dict(errored=1, total=1)),
    (_failed_in_its_sections, dict(passed=1, failed=1, errored=1, total=3)),
    (_job_file_error_after_passing_tasks, dict(passed=1, errored=1, total=2)),
    (_dangling_task, dict(passed=1, errored=1, unknown=1, total=2)),
    (_failing_post_job_plugin, dict(passed=1, errored=1, total=2)),
    (_no_task, dict(errored=1, total=1)),
    (_all_skipped, dict(skipped=2, total=2)),
    (_passed_and_passx, dict(passed=1, passx=1, total=2)),
]


@pytest.mark.parametrize("history, counts", CASES, ids=[case.__name__.strip("_") for case, _ in CASES])
def test_every_failure_of_the_run_shows_in_its_counts(history, counts):
    report = Report()
    suite = _suite(report)
    if history is _failing_post_job_plugin:
        history(report, suite)
    else:
        history(report)
    summary = report.summary()
    assert {name: value for name, value in summary.items()
            if value and name != "success_rate"} == counts
    passing = counts.get("passed", 0) + counts.get("passx", 0)
    assert summary["success_rate"] == round(passing * 100 / counts["total"], 2)
    failures = sum(counts.get(name, 0) for name in ("failed", "errored", "aborted", "blocked"))
    assert (failures > 0) == (report.suite_result().name in ("failed", "errored"))


def test_a_key_tells_apart_the_tasks_of_one_id():
    report = Report()
    _suite(report)
    # the tasks' plugins open them before their engines do, in either order
    _plugin(report, Passed, task_id="twin", key=2)
    _plugin(report, Passed, task_id="twin", key=1)
    first = _task(report, "twin", Passed, key=1)
    second = _task(report, "twin", Passed, None, result=None, key=2)
    report.finalize_task("twin", Errored.clone(reason="killed"), "killed by SIGKILL", key=2)
    # a task never started has no context yet: it gets one of its own
    report.finalize_task("twin", Errored.clone(reason="never started"), None, "/s/idle.py", key=3)
    tasks = report.tasks()  # in the order they were opened
    assert [task.ref for task in tasks[:2]] == [second, first] and len(tasks) == 3
    assert [(str(task.fields["result"]), task.details) for task in tasks] == [
        ("errored", ["killed by SIGKILL"]), ("passed", None), ("errored", None)]
    assert tasks[2].fields["name"] == "idle.py"
    # each task holds its own plugin context
    assert [len([c for c in task.contents() if c.kind == "plugin"]) for task in tasks] == [1, 1, 0]
