"""The report finds a task by its id, whatever happened to the task since it was
made: requests that name a task reach the one the report shows under that id."""

import pytest

from zelkor.reporter.store import Report
from zelkor.results import Blocked, Errored, Failed, Passed


def _suite(report):
    return report.start("testsuite", None, {"name": "job"})


def _task_plugin(report, task_id, result=Passed):
    ref = report.start("plugin", None, {"id": "PreTaskPlugin-1", "task_id": task_id})
    report.stop(ref, {"result": result})


def _renamed_task(report):
    _suite(report)
    ref = report.start("task", None, {"id": "Task-1"})
    report.stop(ref, {"id": "Task-1b"})
    report.finalize_task("Task-1b", Failed, None)
    report.finalize_task("Task-1", Passed, None, testscript="/s/again.py")
    return [("Task-1b", Failed, None), ("Task-1", Passed, "again.py")]


def _placeholder_opened_by_its_task(report):
    _suite(report)
    _task_plugin(report, "Task-1", Blocked)
    report.start("task", None, {"id": "Task-1", "name": "opened.py"})
    _task_plugin(report, "Task-1")
    report.finalize_task("Task-1", Passed, None)
    return [("Task-1", Passed, "opened.py")]


def _one_id_in_two_testsuites(report):
    first = _suite(report)
    report.start("task", None, {"id": "Task-1", "name": "first.py"})
    report.stop(first, {})
    _suite(report)
    report.start("task", None, {"id": "Task-1", "name": "second.py"})
    report.finalize_task("Task-1", Failed, None)
    return [("Task-1", None, "first.py"), ("Task-1", Failed, "second.py")]


def _task_added_to_an_earlier_testsuite(report):
    first = _suite(report)
    _suite(report)
    report.start("task", None, {"id": "Task-1", "name": "second.py"})
    report.start("task", first, {"id": "Task-1", "name": "added to the first.py"})
    report.finalize_task("Task-1", Failed, None)
    return [("Task-1", None, "added to the first.py"), ("Task-1", Failed, "second.py")]


def _task_outside_a_testsuite_then_one_inside(report):
    report.start("task", None, {"id": "Task-1", "name": "outside.py"})
    _suite(report)
    report.start("task", None, {"id": "Task-1", "name": "inside.py"})
    report.finalize_task("Task-1", Failed, None)
    return [("Task-1", None, "outside.py"), ("Task-1", Failed, "inside.py")]


def _ids_json_cannot_key(report):
    _suite(report)
    report.start("task", None, {"id": ["Task", 1], "name": "list.py"})
    report.start("task", None, {"id": {"task": 2}, "name": "mapping.py"})
    report.finalize_task({"task": 2}, Failed, None)
    report.finalize_task(["Task", 1], Passed, None)
    return [(["Task", 1], Passed, "list.py"), ({"task": 2}, Failed, "mapping.py")]


def _ids_equal_as_numbers(report):
    _suite(report)
    report.start("task", None, {"id": 1, "name": "int.py"})
    report.finalize_task(1.0, Failed, None)
    report.finalize_task(True, Errored, None)
    return [(1, Failed + Errored, "int.py")]


def _many_tasks_finalized_backwards(report):
    _suite(report)
    ids = [f"Task-{number}" for number in range(1, 301)]
    for task_id in ids:
        report.start("task", None, {"id": task_id, "name": task_id})
        _task_plugin(report, task_id)
    for number, task_id in reversed(list(enumerate(ids))):
        report.finalize_task(task_id, Failed if number % 7 == 0 else Passed, None)
    return [(task_id, Failed if number % 7 == 0 else Passed, task_id)
            for number, task_id in enumerate(ids)]


@pytest.mark.parametrize("history", [
    _renamed_task, _placeholder_opened_by_its_task, _one_id_in_two_testsuites,
    _task_added_to_an_earlier_testsuite, _task_outside_a_testsuite_then_one_inside, _ids_json_cannot_key, _ids_equal_as_numbers,
    _many_tasks_finalized_backwards,
], ids=lambda history: history.__name__.strip("_"))
def test_a_request_naming_a_task_reaches_the_latest_task_of_that_id(history):
    report = Report()
    expected = history(report)
    tasks = [(task.fields["id"], task.fields.get("result"), task.fields.get("name"))
             for task in report.tasks()]
    assert tasks == expected


def test_recorded_metadata_and_extra_fields_hide_their_secrets():
    report = Report()
    report.add_testsuite_extra({"instance_url": "https://ann:pw-1@replay.example/run"})  # waits
    suite = report.start("testsuite", None, {"name": "job", "meta": {"db_password": "pw-2"}})
    report.add_extra(suite, {"clean_files": ["https://bob:pw-3@files.example/c.yaml"]})
    report.stop(suite, {"meta": {"db_password": "pw-2", "url": "http://carl:pw-4@x.example/"}})
    context = report.get(suite)
    assert context.extra == {"instance_url": "https://***@replay.example/run",
                             "clean_files": ["https://***@files.example/c.yaml"]}
    assert context.fields["meta"] == {"db_password": "***", "url": "http://***@x.example/"}
