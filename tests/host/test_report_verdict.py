"""The run's result as every report file stores it: whatever failed, anywhere in the
report, the testsuite does not say passed."""

import json
import xml.etree.ElementTree as ET

import pytest

from zelkor.ombrel.pelrith import get_results_summary
from zelkor.results import Errored, Failed, Passed


def _passing_task(client, task_id="Task-1"):
    client.start_task(id=task_id, name="ok.py")
    client.start_section(id="tc", type="Testcase")
    client.stop_section(result=Passed)
    client.stop_task(result=Passed)


def _nothing(client):
    pass


def _never_started_task(client):
    client.finalize_task(id="Task-2", result=Errored.clone(reason="killed"), detail="pre_task died")


def _job_plugin_crash(client):
    client.start_plugin(id="PostJobPlugin-1", name="Crash", type="PostJobPlugin")
    client.stop_plugin(result=Errored.clone(reason="Caught error in Plugin", data="Traceback: boom"))


def _task_plugin_crash(client):
    client.start_plugin(id="PreTaskPlugin-1", name="Crash", type="PreTaskPlugin", task_id="Task-1")
    client.stop_plugin(result=Errored.clone(reason="Caught error in Plugin", data="Traceback: boom"))


def _plugin_with_empty_result(client):
    client.start_plugin(id="PreJobPlugin-2", name="Silent", type="PreJobPlugin")
    client.stop_plugin(result="")


def _plugin_left_open_in_dead_task(client):
    # The task's process died inside its pre_task plugin; the job finalizes the task.
    client.start_plugin(id="PreTaskPlugin-1", name="Exit", type="PreTaskPlugin", task_id="Task-3")
    client._stack.pop()  # what the dead process knew is gone with it
    client.finalize_task(id="Task-3", result=Errored.clone(reason="ended without result"))


def _job_error_as_detail(client):
    client.add_testsuite_detail(detail="Traceback: main() raised", result=Errored.clone(reason="main raised"))


def _testsuite_result(client):
    client.stop_testsuite(result=Failed.clone(reason="dangling tasks"))


def _task_without_result(client):
    client.start_task(id="Task-4", name="left.py")
    client.stop_task()


@pytest.mark.parametrize("fault, expected", [
    (_nothing, Passed),
    (_never_started_task, Errored),
    (_job_plugin_crash, Errored),
    (_task_plugin_crash, Errored),
    (_plugin_with_empty_result, Errored),
    (_plugin_left_open_in_dead_task, Errored),
    (_job_error_as_detail, Errored),
    (_testsuite_result, Failed),
    (_task_without_result, Errored),
])
def test_every_report_file_holds_the_worst_result(report, tmp_path, fault, expected):
    _, client = report
    client.start_testsuite(name="job")
    _passing_task(client)
    fault(client)
    if fault is not _testsuite_result:
        client.stop_testsuite(name="job")
    client.generate_report()
    details_path, summary_path = client.generate_xml()

    assert json.loads((tmp_path / "results.json").read_text())["result"]["__result__"] == expected.name
    assert ET.parse(details_path).getroot().get("result") == expected.name
    assert ET.parse(summary_path).getroot().get("result") == expected.name


def test_a_task_that_never_reported_is_in_every_file(report, tmp_path):
    _, client = report
    client.start_testsuite(name="job")
    _passing_task(client)
    client.finalize_task(id="Task-2", result=Errored.clone(reason="killed by signal 9"),
                         detail="The task process ended before its test script started",
                         testscript="/lab/bgp_peering.py")
    client.stop_testsuite(name="job", num_tasks=2)
    client.generate_report()
    details_path, summary_path = client.generate_xml()

    results = json.loads((tmp_path / "results.json").read_text())
    assert [(t["id"], t["result"]["__result__"]) for t in results["tasks"]] == [
        ("Task-1", "passed"), ("Task-2", "errored")]
    assert (results["tasks"][1]["name"], results["tasks"][1]["testscript"]) == (
        "bgp_peering.py", "/lab/bgp_peering.py")
    assert results["tasks"][1]["details"] == ["The task process ended before its test script started"]
    task = ET.parse(details_path).getroot().findall("task")[1]
    assert (task.get("id"), task.get("result"), task.find("reason").text) == (
        "Task-2", "errored", "killed by signal 9")
    summary = get_results_summary(summary_path)
    assert (summary["passed"], summary["errored"]) == (1, 1)


def test_finalize_never_makes_a_task_better(report):
    _, client = report
    client.start_testsuite(name="job")
    client.start_task(id="Task-1", name="t.py")
    client.stop_task(result=Errored.clone(reason="script raised"))
    client.finalize_task(id="Task-1", result=Failed)
    assert client.details()["tasks"][0]["result"].reason == "script raised"


def test_finalize_before_any_testsuite_is_refused(report):
    from zelkor.reporter import ReportError

    _, client = report
    with pytest.raises(ReportError, match="no testsuite"):
        client.finalize_task(id="Task-1", result=Errored)


@pytest.mark.parametrize("supersedes", ["Flaky", [1], {"id": "Flaky"}])
def test_a_section_supersedes_sections_named_by_their_ids(report, supersedes):
    from zelkor.reporter import ReportError

    _, client = report
    client.start_testsuite(name="job")
    client.start_task(id="Task-1", name="t.py")
    client.start_section(id="Flaky__retry1", type="Testcase")
    client.stop_section(result=Passed, supersedes=supersedes)
    with pytest.raises(ReportError, match="must be a list of ids"):
        client.details()  # the refusal comes with the next reply read


def test_job_errors_and_plugins_are_in_the_details_files(report, tmp_path):
    _, client = report
    client.start_plugin(id="PreJobPlugin-1", name="Broken", type="PreJobPlugin")
    client.start_section(id="load", type="PluginSection")
    client.stop_section(result=Failed.clone(reason="no testbed"))
    client.stop_plugin(result=Errored.clone(reason="Caught error in Plugin", data="Traceback: pre"))
    client.add_testsuite_detail(detail="Job file could not be imported")  # waits for the testsuite
    client.start_testsuite(name="job")
    client.start_plugin(id="PreTaskPlugin-2", name="Clean", type="PreTaskPlugin", task_id="Task-1")
    client.stop_plugin(result=Errored.clone(reason="Caught error in Plugin", data="Traceback: task"))
    client.stop_testsuite(name="job")
    client.generate_report()
    details_path, _ = client.generate_xml()

    results = json.loads((tmp_path / "results.json").read_text())
    assert results["details"] == ["Job file could not be imported"]
    assert [p["name"] for p in results["plugins"]] == ["Broken"]
    root = ET.parse(details_path).getroot()
    assert [d.text for d in root.findall("detail")] == ["Job file could not be imported"]
    plugin = root.find("plugin")
    assert (plugin.get("name"), plugin.get("result"), plugin.find("data").text) == (
        "Broken", "errored", "Traceback: pre")
    section = plugin.find("section")
    assert (section.get("id"), section.get("result"), section.find("reason").text) == (
        "load", "failed", "no testbed")
    task_plugin = root.find("task").find("plugin")
    assert (task_plugin.get("name"), task_plugin.find("data").text) == ("Clean", "Traceback: task")
