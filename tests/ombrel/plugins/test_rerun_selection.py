"""The rerun options and the pre_job stage that builds the rerun selection."""

import argparse
import logging
import sys

import pytest
import yaml

from zelkor.ombrel.plugins.rerun import RerunPlugin
from zelkor.ombrel.plugins.stages import PluginStage

from helpers.options import option_table
from rerun_support import load_rerun_plugin

DEFAULT_CONDITION = ["FAILED", "ABORTED", "BLOCKED", "SKIPPED", "ERRORED"]
BOTH_COMMON = ["common_setup", "common_cleanup"]


# ---------------------------------------------------------------- options


def parse(words, legacy_cli=False):
    parser = argparse.ArgumentParser(prog="prog")
    assert RerunPlugin.configure_parser(parser, legacy_cli=legacy_cli) is parser
    return parser, parser.parse_args(words)


@pytest.mark.parametrize("legacy_cli, words, expected", [
    (False, [], (None, [], DEFAULT_CONDITION)),
    (False, ["--rerun-file", "r.results", "--rerun-condition", "failed", "Errored"],
     ("r.results", [], ["FAILED", "ERRORED"])),
    (False, ["--rerun-task", "Task-1", "s.py", "tc_a", "--rerun-task", "Task-2", "t.py"],
     (None, [["Task-1", "s.py", "tc_a"], ["Task-2", "t.py"]], DEFAULT_CONDITION)),
    (True, ["-rerun_file", "r.results", "-rerun_condition", "failed errored"],
     ("r.results", [], ["FAILED ERRORED"])),
    (True, ["-rerun_task", "Task-1", "s.py"], (None, [["Task-1", "s.py"]], DEFAULT_CONDITION)),
])
def test_options_in_both_forms(legacy_cli, words, expected):
    _, args = parse(words, legacy_cli)
    assert (args.rerun_file, args.rerun_tasks, args.rerun_condition) == expected


def test_the_defaults_are_new_lists_at_every_call():
    _, first = parse([])
    first.rerun_condition.append("X")
    first.rerun_tasks.append(["Y"])
    _, second = parse([])
    assert (second.rerun_condition, second.rerun_tasks) == (DEFAULT_CONDITION, [])


def test_a_rerun_file_and_rerun_tasks_exclude_each_other(capsys):
    parser, _ = parse([])
    with pytest.raises(SystemExit):
        parser.parse_args(["--rerun-file", "f", "--rerun-task", "Task-1", "s.py"])
    assert "argument --rerun-task: not allowed with argument --rerun-file" in capsys.readouterr().err


def test_the_rerun_group_and_its_help():
    parser, _ = parse([])
    assert {dest: (metavar, text) for dest, metavar, text
            in option_table(parser, "Rerun", "dest", "metavar", "help")} == {
        "rerun_file": ("FILE", "rerun.results file that contains the information of tasks and testcases"),
        "rerun_tasks": ("", "TASKID TESTSCRIPT [TESTCASES...] Details to identify a specific Task to "
                            "rerun. Can be used multiple times for multiple tasks."),
        "rerun_condition": ("", "Results type list for the condition of rerun plugin."),
    }


# ---------------------------------------------------------------- pre_job


class Job:
    rerun_dict = None
    rerun_condition = []


@pytest.fixture
def job(runtime):
    runtime.job = Job()
    return runtime.job


@pytest.fixture
def plugin(runtime, tmp_path, job):
    runtime.args = argparse.Namespace(rerun_condition=list(DEFAULT_CONDITION), rerun_file=None,
                                      rerun_tasks=[])
    return load_rerun_plugin(runtime, tmp_path)


@pytest.fixture
def argv(monkeypatch):
    words = ["job.py", "--uids", "X", "-uids", "Y", "-uids", "Z"]
    monkeypatch.setattr(sys, "argv", list(words))
    return words


def write_report(tmp_path, report):
    path = tmp_path / "previous.results"
    path.write_text(yaml.safe_dump(report, sort_keys=False))
    return str(path)


def test_without_rerun_options_every_task_runs(plugin, runtime, job, tmp_path, argv):
    plugin.pre_job(job)
    assert job.rerun_condition == DEFAULT_CONDITION and job.rerun_condition is plugin.condition
    assert job.rerun_dict is None and plugin.dict == {} and sys.argv == argv
    assert list(tmp_path.iterdir()) == []


def test_condition_words_are_split_and_other_entries_passed_over(plugin, runtime, job):
    runtime.args.rerun_condition = ["FAILED ERRORED", 5, "ABORTED"]
    plugin.pre_job(job)
    assert job.rerun_condition == ["FAILED", "ERRORED", "ABORTED"]


def test_passed_in_the_condition_fails_before_anything_changes(plugin, runtime, job, tmp_path):
    runtime.args.rerun_condition = ["FAILED PASSED"]
    runtime.args.rerun_file = write_report(tmp_path, {"Task-1": {"testscript": "s.py"}})
    with pytest.raises(ValueError) as raised:
        plugin.pre_job(job)
    assert str(raised.value) == '"PASSED" is not an allowed result type for Rerun Plugin.'
    assert job.rerun_condition == [] and not (tmp_path / "rerun.input.yaml").exists()


def passed_tc():
    """A passing testcase record of its own (a rerun file never shares one)."""
    return {"name": "tc_a", "result": "PASSED"}


REPORT = {
    "order": ["ignored"],
    "PreJobPlugin-1": {"no": "testscript"},
    "Task-1": {"testscript": "/s/one.py"},  # nothing recorded: the whole task
    "Task-2": {"testscript": "/s/two.py", "commonSetup": {"name": "common_setup", "result": "FAILED"},
               "testcases": [passed_tc()]},
    "Task-3": {"testscript": "/s/three.py", "commonSetup": {"name": "common_setup", "result": "PASSED"},
               "testcases": [passed_tc(), {"name": "tc_b", "result": "FAILED"}, {"name": "tc_c"},
                             {"result": "FAILED"}]},
    "Task-4": {"testscript": "/s/four.py", "testcases": [passed_tc(), {"name": "tc_d", "result": "failed"}]},
    "Task-5": {"testscript": "/s/five.py", "commonSetup": {"name": "common_setup"}, "testcases": []},
    # a task's own result: it failed where none of its sections shows it, or in one that does
    "Task-6": {"testscript": "/s/six.py", "result": "ERRORED", "testcases": []},
    "Task-7": {"testscript": "/s/seven.py", "result": "ERRORED", "testcases": [passed_tc()]},
    "Task-8": {"testscript": "/s/eight.py", "result": "PASSED", "testcases": []},
    "Task-9": {"testscript": "/s/nine.py", "result": "FAILED",
               "testcases": [passed_tc(), {"name": "tc_e", "result": "FAILED"}]},
    # a task that did not reach its end: the testcases after the one it was killed in are
    # in no record, so it runs whole when its result calls for it
    "Task-10": {"testscript": "/s/ten.py", "result": "ERRORED", "unfinished": True,
                "testcases": [{"name": "tc_f", "result": "ERRORED"}]},
    "Task-11": {"testscript": "/s/eleven.py", "unfinished": True,
                "testcases": [passed_tc(), {"name": "tc_g", "result": "FAILED"}]},
    "Task-12": {"testscript": "/s/twelve.py", "result": "PASSX", "unfinished": True,
                "testcases": [passed_tc(), {"name": "tc_h", "result": "FAILED"}]},
}


def test_a_report_selects_tasks_and_testcases_by_the_condition(plugin, runtime, job, tmp_path, argv, caplog):
    runtime.args.rerun_file = write_report(tmp_path, REPORT)
    with caplog.at_level(logging.DEBUG, logger="zelkor.ombrel.plugins.rerun"):
        plugin.pre_job(job)
    expected = {
        "Task-1": {"testscript": "/s/one.py"},
        "Task-2": {"testscript": "/s/two.py"},
        "Task-3": {"sections": ["tc_b", "tc_c"] + BOTH_COMMON, "testscript": "/s/three.py"},
        "Task-6": {"testscript": "/s/six.py"},
        "Task-7": {"testscript": "/s/seven.py"},
        "Task-9": {"sections": ["tc_e"] + BOTH_COMMON, "testscript": "/s/nine.py"},
        "Task-10": {"testscript": "/s/ten.py"},
        "Task-11": {"testscript": "/s/eleven.py"},
        "Task-12": {"sections": ["tc_h"] + BOTH_COMMON, "testscript": "/s/twelve.py"},
    }
    assert job.rerun_dict == expected and job.rerun_dict is plugin.dict
    assert list(job.rerun_dict) == ["Task-1", "Task-2", "Task-3", "Task-6", "Task-7", "Task-9",
                                    "Task-10", "Task-11", "Task-12"]
    assert sys.argv == ["job.py", "-uids", "Z"]
    assert yaml.safe_load((tmp_path / "rerun.input.yaml").read_text()) == REPORT
    assert f"Rerun info: {REPORT}" in caplog.messages


@pytest.mark.parametrize("key", ["Task-1", "plugin-1"])
@pytest.mark.parametrize("record", [{"testcases": []}, {"testscript": None}])
def test_a_task_record_without_testscript_fails_the_stage(plugin, runtime, job, tmp_path, argv, key, record):
    runtime.args.rerun_file = write_report(tmp_path, {"Task-0": {"testscript": "s.py"}, key: record})
    with pytest.raises(KeyError) as raised:
        plugin.pre_job(job)
    assert raised.value.args == (f"{key} does not contain 'testscript'.",)
    assert plugin.dict == {"Task-0": {"testscript": "s.py"}} and job.rerun_dict is None
    assert sys.argv == argv and (tmp_path / "rerun.input.yaml").exists()


@pytest.mark.parametrize("condition, selected", [
    (["FAILED"], {"Task-4": {"sections": ["tc_d"] + BOTH_COMMON, "testscript": "/s/four.py"}}),
    (["ERRORED"], None),  # nothing matches: every task runs
])
def test_result_names_match_exactly(plugin, runtime, job, tmp_path, argv, condition, selected):
    runtime.args.rerun_condition = condition
    runtime.args.rerun_file = write_report(tmp_path, {"Task-4": {
        "testscript": "/s/four.py", "testcases": [{"name": "tc_d", "result": "FAILED"},
                                                  {"name": "tc_e", "result": "failed"}]}})
    plugin.pre_job(job)
    assert job.rerun_dict == selected
    assert sys.argv == (argv if selected is None else ["job.py", "-uids", "Z"])


def test_an_unreadable_report_writes_an_empty_input_and_runs_everything(plugin, runtime, job, tmp_path, argv):
    runtime.args.rerun_file = str(tmp_path / "missing.results")
    plugin.pre_job(job)
    assert job.rerun_dict is None and sys.argv == argv
    assert (tmp_path / "rerun.input.yaml").read_text() == "{}\n"


@pytest.mark.parametrize("value, reader", [
    ("http-results/rerun.results", "get_http_rerun_report"),
    ("https://host/rerun.results", "get_http_rerun_report"),
    ("HTTP://host/rerun.results", "get_file_rerun_report"),
    ("results/rerun.results", "get_file_rerun_report"),
])
def test_the_reader_is_chosen_by_the_value_s_beginning(plugin, runtime, job, value, reader):
    class Chosen(Exception):
        pass

    def choose(self, source):
        raise Chosen(source)

    runtime.args.rerun_file = value
    plugin.__dict__[reader] = choose.__get__(plugin)
    with pytest.raises(Chosen) as raised:
        plugin.pre_job(job)
    assert raised.value.args == (value,)


def test_rerun_tasks_select_whole_or_restricted_tasks(plugin, runtime, job, argv, caplog):
    runtime.args.rerun_tasks = [["Task-1", "/abs/path/script.py"], ["Task-2"],
                                ["Task-3", "script.py", "tc_a", "tc_b"], ["Task-1", "other.py"]]
    with caplog.at_level(logging.WARNING, logger="zelkor.ombrel.plugins.rerun"):
        plugin.pre_job(job)
    assert job.rerun_dict == {
        "Task-1": {"testscript": "other.py"},
        "Task-3": {"testscript": "script.py", "sections": ["tc_a", "tc_b"] + BOTH_COMMON},
    }
    assert caplog.messages == [
        "Missing arguments for --rerun-task. Must be TASKID TESTSCRIPT [OPTIONAL SECTIONS...] - "
        "instead found:", "Task-2", "These arguments will not be parsed."]
    assert sys.argv == ["job.py", "-uids", "Z"]


def test_a_lone_short_rerun_task_selects_nothing(plugin, runtime, job, argv, tmp_path):
    runtime.args.rerun_tasks = [["Task-2"]]
    plugin.pre_job(job)
    assert job.rerun_dict is None and sys.argv == argv and list(tmp_path.iterdir()) == []


def test_a_final_uids_flag_goes_alone(plugin, runtime, job, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["job.py", "-uids", "Y", "--uids"])
    runtime.args.rerun_tasks = [["Task-1", "s.py"]]
    plugin.pre_job(job)
    assert sys.argv == ["job.py"]


def test_a_failed_pre_job_is_recorded_by_the_plugin_framework(plugin, runtime, job):
    runtime.args.rerun_condition = ["PASSED"]
    plugin.run(job, PluginStage.pre_job, runtime.reporter.plugin(plugin, job))
    assert "ValueError" in plugin.get_errors(PluginStage.pre_job)
