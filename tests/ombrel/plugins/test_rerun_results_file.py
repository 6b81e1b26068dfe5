"""The rerun plugin's post_job: the run's own rerun.results."""

import logging
import types

import pytest
import yaml

from zelkor.ombrel.plugins.stages import PluginStage
from zelkor.results import Aborted, Errored, Failed, Passed, Passx, Skipped

from rerun_support import load_rerun_plugin

HEADER = (
    "# rerun.results file that contains the information of each task and their\n"
    "# testcases.\n"
    "# Please Check the following link for more information:\n"
    "# https://zelkor.example.org/docs/ombrel/rerun.html\n"
)


def section(type_, id_, result):
    return types.SimpleNamespace(type=type_, id=id_, result=result)


def task(id_, *sections, testscript="/s/t.py", result=None):
    fields = dict(id=id_, sections=list(sections))
    if testscript is not None:
        fields["testscript"] = testscript
    if result is not None:
        fields["result"] = result
    return types.SimpleNamespace(**fields)


class Job:
    def __init__(self, *tasks):
        self.tasks = list(tasks)

    def details(self):
        return types.SimpleNamespace(tasks=self.tasks)


@pytest.fixture
def plugin(runtime, tmp_path):
    return load_rerun_plugin(runtime, tmp_path)


def written(tmp_path):
    text = (tmp_path / "rerun.results").read_text()
    assert text.startswith(HEADER)
    return text[len(HEADER):]


def test_a_task_with_a_retried_testcase_is_written_in_sorted_block_style(plugin, tmp_path):
    plugin.post_job(Job(task(
        "Task-1",
        section("CommonSetup", "common_setup", Passed),
        section("Testcase", "tc_a", Failed),
        section("Testcase", "tc_a__retry1", Passed),
        section("Testcase", "tc_b", Failed),
        section("CommonCleanup", "common_cleanup", Passed),
    )))
    assert written(tmp_path) == (
        "Task-1:\n"
        "  commonCleanup:\n"
        "    name: common_cleanup\n"
        "    result: PASSED\n"
        "  commonSetup:\n"
        "    name: common_setup\n"
        "    result: PASSED\n"
        "  testcases:\n"
        "  - name: tc_a\n"
        "    result: PASSED\n"
        "  - name: tc_b\n"
        "    result: FAILED\n"
        "  testscript: /s/t.py\n"
    )


@pytest.mark.parametrize("tasks, expected", [
    ((), {}),
    ((task("Task-1", section("Section", "x", Failed), section("testcase", "tc", Failed)),), {}),
    ((task("Task-1", section("CommonSetup", "cs", Aborted)),),
     {"Task-1": {"commonSetup": {"name": "common_setup", "result": "ABORTED"},
                 "testcases": [], "testscript": "/s/t.py"}}),
    ((task("Task-1", section("CommonCleanup", "cc", Passx), testscript=None),),
     {"Task-1": {"commonCleanup": {"name": "common_cleanup", "result": "PASSX"},
                 "testcases": [], "testscript": None}}),
    # a retry with nothing before it keeps its own id, suffix included
    ((task("Task-1", section("Testcase", "tc_a__retry1", Skipped),
           section("Testcase", "tc_b", "weird")),),
     {"Task-1": {"testcases": [{"name": "tc_a__retry1", "result": "SKIPPED"},
                               {"name": "tc_b", "result": "WEIRD"}],
                 "testscript": "/s/t.py"}}),
    # tasks of one id share its record: no task's testcases are lost to another's
    ((task("Task-1", section("Testcase", "a", Failed)), task("Task-2", section("Testcase", "b", Failed)),
      task("Task-1", section("Testcase", "c", Passed)), task("Task-2")),
     {"Task-1": {"testcases": [{"name": "a", "result": "FAILED"}, {"name": "c", "result": "PASSED"}],
                 "testscript": "/s/t.py"},
      "Task-2": {"testcases": [{"name": "b", "result": "FAILED"}], "testscript": "/s/t.py"}}),
    # ... and the worse of their common sections and results
    ((task("Task-1", section("CommonSetup", "cs", Errored), result=Errored, testscript=None),
      task("Task-1", section("CommonSetup", "cs", Passed), section("CommonCleanup", "cc", Passed),
           result=Passed, testscript="/s/other.py")),
     {"Task-1": {"commonSetup": {"name": "common_setup", "result": "ERRORED"},
                 "commonCleanup": {"name": "common_cleanup", "result": "PASSED"},
                 "result": "ERRORED", "testcases": [], "testscript": "/s/other.py"}}),
    # a task that failed before its first section is kept, with its result; it did not
    # reach its end
    ((task("Task-1", result=Errored.clone(reason="import failed")),),
     {"Task-1": {"result": "ERRORED", "testcases": [], "testscript": "/s/t.py",
                 "unfinished": True}}),
    # a testcase that never ended (its task was killed in it) has its task's result; the
    # testcases after it are in no record
    ((task("Task-1", section("CommonSetup", "cs", Passed), section("Testcase", "tc", None),
           result=Errored),),
     {"Task-1": {"commonSetup": {"name": "common_setup", "result": "PASSED"},
                 "testcases": [{"name": "tc", "result": "ERRORED"}],
                 "result": "ERRORED", "testscript": "/s/t.py", "unfinished": True}}),
    # killed between two testcases: its result is worse than its sections show
    ((task("Task-1", section("Testcase", "a", Failed), result=Errored),),
     {"Task-1": {"testcases": [{"name": "a", "result": "FAILED"}], "result": "ERRORED",
                 "testscript": "/s/t.py", "unfinished": True}}),
    # a failure its sections show, or a task that passed, reached its end
    ((task("Task-1", section("Testcase", "a", Failed), section("Testcase", "b", Passed),
           result=Failed),
      task("Task-2", section("Testcase", "c", Skipped), result=Passed)),
     {"Task-1": {"testcases": [{"name": "a", "result": "FAILED"}, {"name": "b", "result": "PASSED"}],
                 "result": "FAILED", "testscript": "/s/t.py"},
      "Task-2": {"testcases": [{"name": "c", "result": "SKIPPED"}], "result": "PASSED",
                 "testscript": "/s/t.py"}}),
    # one run of a shared id that did not reach its end marks the shared record
    ((task("Task-1", section("Testcase", "a", None), result=Errored),
      task("Task-1", section("Testcase", "b", Passed), result=Passed)),
     {"Task-1": {"testcases": [{"name": "a", "result": "ERRORED"}, {"name": "b", "result": "PASSED"}],
                 "result": "ERRORED", "testscript": "/s/t.py", "unfinished": True}}),
])
def test_what_each_task_contributes(plugin, tmp_path, tasks, expected):
    plugin.post_job(Job(*tasks))
    text = written(tmp_path)
    assert yaml.safe_load(text) == expected
    if not expected:
        assert text == "{}\n"


def test_task_ids_sort_as_texts_and_testcases_keep_their_order(plugin, tmp_path):
    plugin.post_job(Job(task("Task-2", section("Testcase", "z", Failed), section("Testcase", "a", Failed)),
                        task("Task-10", section("Testcase", "m", Failed))))
    text = written(tmp_path)
    assert text.index("Task-10:") < text.index("Task-2:") < text.index("name: z") < text.index("name: a")


def test_every_further_retry_overrides_the_result_with_a_debug_message(plugin, tmp_path, caplog):
    with caplog.at_level(logging.DEBUG, logger="zelkor.ombrel.plugins.rerun"):
        plugin.post_job(Job(task("Task-1", section("Testcase", "tc", Failed),
                                 section("Testcase", "tc__retry1", Failed),
                                 section("Testcase", "tc__retry2", Passed))))
    assert yaml.safe_load(written(tmp_path))["Task-1"]["testcases"] == [
        {"name": "tc", "result": "PASSED"}]
    assert caplog.messages == [
        "Overriding result FAILED for tc with FAILED in rerun.results",
        "Overriding result FAILED for tc with PASSED in rerun.results",
    ]


def test_non_ascii_ids_are_escaped(plugin, tmp_path):
    plugin.post_job(Job(task("Tâche-1", section("Testcase", "tc_é", Failed))))
    raw = (tmp_path / "rerun.results").read_bytes()
    assert raw.isascii() and yaml.safe_load(raw)["Tâche-1"]["testcases"][0]["name"] == "tc_é"


class BrokenDetails(Job):
    def details(self):
        raise RuntimeError("no report available")


def test_a_report_that_cannot_be_read_leaves_no_file_and_names_it(plugin, runtime, tmp_path):
    # an earlier run's file would drive a rerun of other tasks
    (tmp_path / "rerun.results").write_text("an earlier file\n")
    job = BrokenDetails()
    plugin.run(job, PluginStage.post_job, runtime.reporter.plugin(plugin, job))
    assert not (tmp_path / "rerun.results").exists()
    assert ("RuntimeError: rerun.results is not written: the run's report could not be read back "
            "(RuntimeError: no report available)") in plugin.get_errors(PluginStage.post_job)


def test_a_missing_directory_fails_the_stage_without_a_file(plugin, runtime, tmp_path):
    runtime.sabrin.sabrin_dir = str(tmp_path / "missing")
    job = Job()
    plugin.run(job, PluginStage.post_job, runtime.reporter.plugin(plugin, job))
    assert "FileNotFoundError" in plugin.get_errors(PluginStage.post_job)
    assert not (tmp_path / "missing").exists()
