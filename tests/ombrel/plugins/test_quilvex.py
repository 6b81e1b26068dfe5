"""The HTML log view: the option, the page with each section's log slice, its copy."""

import argparse
import logging
import os

import pytest

from zelkor.datastructures import NestedAttrDict
from zelkor.ombrel.plugins import quilvex
from zelkor.ombrel.plugins.quilvex import QuilvexPlugin, convert_seconds_to_hhmmss, get_overall_result
from zelkor.ombrel.plugins.stages import PluginStage
from zelkor.results import Errored, Skipped

from helpers.options import option_flags, option_table
from html_page import Page
from report_details import Job, details, summary
from zelkor.results import Errored, Passed, Skipped

HELP = ("Directory to generate HTML logs in addition to any existing log files. \n"
        "Note - will increase archive size due to log duplication.")


@pytest.fixture
def plugin(runtime, run_dir):
    runtime.directory = str(run_dir)
    runtime.args.html_logs = None
    runtime.plugins.load({"quilvex": {"enabled": True, "order": 1, "class": QuilvexPlugin, "kwargs": {}}})
    return runtime.plugins[-1]


def write_log(run_dir, name, text):
    with open(run_dir / name, "w", newline="") as stream:
        stream.write(text)


def nested(id, file=None, begin=0, size=0):
    """A section inside a task's section; without a file it has no log entry."""
    fields = dict(id=id, fullid=f"tc.{id}", result="passed", runtime=1.0, sections=[])
    if file is not None:
        fields["logs"] = {"file": file, "begin": begin, "size": size}
    return fields


def section(id, sections=(), extra=None, **fields):
    return dict(id=id, fullid=id, result="passed", runtime=2.0, extra=extra or {},
                sections=list(sections), **fields)


def task(sections, id="Task-1", name="check.py"):
    return dict(id=id, name=name, result="passed", runtime=3.0, sections=list(sections))


def page_of(run_dir, name="nightly"):
    with open(run_dir / f"TaskLog.{name}.html") as stream:
        return stream.read()


# ---------------------------------------------------------------- helpers of the module


@pytest.mark.parametrize("seconds, text", [
    (0, "0:00:00"),
    (3600 + 120 + 5.5, "1:02:05"),
    (86399, "23:59:59"),
    (86400, "1 day, 0:00:00"),
    (86400 + 3661, "1 day, 1:01:01"),
    (2 * 86400, "2 days, 0:00:00"),
    (-1, "-1 day, 23:59:59"),
    (59.9999996, "0:01:00"),
    (59.9999994, "0:00:59"),
])
def test_seconds_as_hours_minutes_seconds(seconds, text):
    assert convert_seconds_to_hhmmss(seconds) == text


def test_runtime_formatter_refuses_what_is_not_a_number():
    with pytest.raises(TypeError):
        convert_seconds_to_hhmmss("12")


@pytest.mark.parametrize("counts, overall", [
    ({}, "passed"),
    ({"passed": 3, "passx": 2}, "passed"),
    ({"skipped": 1}, "passed"),  # a skip adds nothing worse than a pass
    ({"passed": 1, "failed": 1, "skipped": 4}, "failed"),
    ({"blocked": 1, "failed": 2}, "blocked"),
    ({"errored": 1, "aborted": 1, "blocked": 1}, "errored"),
])
def test_overall_result_is_the_worst_counted_result(counts, overall):
    assert str(get_overall_result(NestedAttrDict(summary(**counts)))) == overall


@pytest.mark.parametrize("legacy, flag", [(True, "-html_logs"), (False, "--html-logs")])
def test_option_in_either_form(legacy, flag):
    parser = argparse.ArgumentParser()
    assert QuilvexPlugin.configure_parser(parser, legacy_cli=legacy) is parser
    assert option_table(parser, "HTML Logging", "option_strings", "dest", "nargs", "const",
                        "metavar", "default", "help") == [
        ([flag], "html_logs", "?", None, "DIR", False, HELP)]
    other = "--html-logs" if legacy else "-html_logs"
    assert other not in option_flags(parser)
    assert parser.parse_args([]).html_logs is False
    assert parser.parse_args([flag]).html_logs is None
    assert parser.parse_args([flag, "out"]).html_logs == "out"


# ---------------------------------------------------------------- when the page is made


@pytest.mark.parametrize("value", [False, ""])
def test_without_the_option_nothing_is_done(plugin, runtime, run_dir, caplog, value):
    runtime.args.html_logs = value
    job = Job("nightly", details())
    with caplog.at_level(logging.DEBUG, logger=quilvex.__name__):
        plugin.post_job(job)
    assert plugin.html_logs == value
    assert job.details_calls == 0
    assert caplog.records == []
    assert os.listdir(run_dir) == []


def test_option_without_directory_writes_the_page_only_in_the_run_directory(plugin, run_dir, caplog, tmp_path):
    job = Job("nightly", details())
    with caplog.at_level(logging.INFO, logger=quilvex.__name__):
        plugin.post_job(job)
    assert plugin.html_logs is True
    assert [r.getMessage() for r in caplog.records] == ["Generating HTML report file"]
    assert os.listdir(run_dir) == ["TaskLog.nightly.html"]
    assert sorted(os.listdir(tmp_path)) == ["run"]
    Page(page_of(run_dir))


def test_page_is_copied_into_the_named_directory(plugin, runtime, run_dir, tmp_path):
    target = tmp_path / "views" / "nightly"
    runtime.args.html_logs = str(target)
    plugin.post_job(Job("nightly", details()))
    assert plugin.html_logs == str(target)
    assert (target / "TaskLog.nightly.html").read_bytes() == (run_dir / "TaskLog.nightly.html").read_bytes()

    # a later run replaces the copy
    plugin.post_job(Job("nightly", details(name="weekly")))
    assert "weekly" in (target / "TaskLog.nightly.html").read_text()


@pytest.mark.parametrize("named", ["itself", "a link to it"])
def test_a_dir_that_is_the_run_directory_holds_the_page_already(plugin, runtime, run_dir, tmp_path, named):
    target = run_dir
    if named == "a link to it":
        target = tmp_path / "link"
        target.symlink_to(run_dir)
    runtime.args.html_logs = str(target)
    plugin.run(Job("nightly", details()), PluginStage.post_job, runtime.reporter.plugin(plugin, None))
    assert plugin.get_errors(PluginStage.post_job) is None
    assert os.listdir(run_dir) == ["TaskLog.nightly.html"]


def test_the_page_never_replaces_a_task_log(plugin, runtime, run_dir, caplog):
    logs = {"TaskLog.nightly.html": "log of task nightly.html\n",
            "TaskLog.nightly.view.html": "log of task nightly.view.html\n"}
    for name, text in logs.items():
        (run_dir / name).write_text(text)
    tasks = [{"id": name[len("TaskLog."):], "name": "t", "runtime": 1, "sections": []} for name in logs]
    runtime.args.html_logs = None
    plugin.post_job(Job("nightly", details(tasks)))
    for name, text in logs.items():
        assert (run_dir / name).read_text() == text
    assert "<!DOCTYPE html>" in (run_dir / "TaskLog.nightly.view2.html").read_text()
    assert ("A task's log is named TaskLog.nightly.html: the HTML log view is written as "
            "TaskLog.nightly.view2.html") in caplog.text


# ---------------------------------------------------------------- what the page holds


def test_each_nested_section_shows_its_slice_of_the_task_log(plugin, run_dir):
    text = "head\nfirst line\nsecond\r\nthird\nblock é\nlast\n"
    write_log(run_dir, "TaskLog.Task-1", text)
    raw = text.encode()
    view = details([task([
        section("tc", [
            nested("one", "TaskLog.Task-1", raw.index(b"first"), len("first line\nsecond\nthird\n")),
            nested("no_logs"),
            nested("past_end", "TaskLog.Task-1", len(raw) + 10, 5),
            nested("beyond", "TaskLog.Task-1", raw.index(b"block"), 1000),
            nested("absolute", str(run_dir / "TaskLog.Task-1"), 0, 4),
        ]),
        section("empty"),
    ])])
    plugin.post_job(Job("nightly", view))

    page = Page(page_of(run_dir))
    assert page.boxes == [
        # CR LF is read as one line feed; three line feeds: (3 + 2) * 14
        ("height: 70px", "first line\nsecond\nthird\n"),
        ("height: 28px", ""),
        ("height: 56px", "block é\nlast\n"),
        ("height: 28px", "head"),
    ]


def test_only_sections_one_level_inside_a_task_section_are_read(plugin, run_dir):
    # the task's own section and one two levels down name a log that does not exist
    write_log(run_dir, "TaskLog.Task-1", "shown\n")
    deeper = nested("deeper", "TaskLog.gone", 0, 4)
    inner = dict(nested("inner", "TaskLog.Task-1", 0, 5), sections=[deeper])
    top = section("tc", [inner], logs={"file": "TaskLog.gone", "begin": 0, "size": 4})
    plugin.post_job(Job("nightly", details([task([top])])))
    assert [text for _, text in Page(page_of(run_dir)).boxes] == ["shown"]


def test_one_entry_per_fullid_holding_the_later_slice(plugin, run_dir):
    write_log(run_dir, "TaskLog.Task-1", "earlier\nlater\n")
    same = [nested("step", "TaskLog.Task-1", 0, 7), nested("step", "TaskLog.Task-1", 8, 5)]
    plugin.post_job(Job("nightly", details([task([section("tc", same)])])))
    assert [text for _, text in Page(page_of(run_dir)).boxes] == ["later", "later"]


def test_version_metadata_is_set_on_task_sections(plugin, run_dir):
    sections = [
        section("both", extra={"tstversion": "t1", "other": "x", "swversion": "s1"}),
        section("none", extra={"other": "x"}),
    ]
    view = details([task(sections)])
    plugin.post_job(Job("nightly", view))
    first, second = view.tasks[0].sections
    assert list(first.metadata.items()) == [("swversion", "s1"), ("tstversion", "t1")]
    assert "metadata" not in second
    assert [row for row in Page(page_of(run_dir)).rows if row[0].endswith("version")] == [
        ["swversion", "s1"], ["tstversion", "t1"]]


@pytest.mark.parametrize("counts, own, result, passing, failing", [
    ({}, None, "PASSED", "0", "0"),
    ({"passed": 4, "passx": 1, "skipped": 2}, None, "PASSED", "5", "0"),
    ({"passed": 1, "failed": 1, "errored": 1, "aborted": 1, "blocked": 1}, None, "ERRORED", "1", "4"),
    # the report's own result wins over the counts: nothing passed in an all-skipped
    # run, and a job can fail beside passing sections
    ({"skipped": 2}, Skipped, "SKIPPED", "0", "0"),
    ({"passed": 2}, Errored, "ERRORED", "2", "0"),
])
def test_page_heading_shows_date_result_and_totals(plugin, run_dir, counts, own, result, passing,
                                                   failing):
    fields = {} if own is None else {"result": own}
    plugin.post_job(Job("nightly", details(summary=summary(**counts), **fields)))
    heading = dict(row for row in Page(page_of(run_dir)).rows if len(row) == 2)
    assert (heading["Date"], heading["Result"], heading["Passed"], heading["Failed"]) == (
        "2026-03-07", result, passing, failing)
    assert heading["Runtime"] == "0:00:12"


def heading_of(run_dir):
    return dict(row for row in Page(page_of(run_dir)).rows if len(row) == 2)


@pytest.mark.parametrize("own, counts, result", [
    # the report's own result: a job plugin failed while every section passed
    (Errored.clone(reason="Caught error in Plugin"), {"passed": 2}, "ERRORED"),
    # nothing passed
    (Skipped, {"skipped": 2}, "SKIPPED"),
    (Passed, {"passed": 2, "skipped": 1}, "PASSED"),
])
def test_page_shows_the_reports_own_result(plugin, run_dir, own, counts, result):
    plugin.post_job(Job("nightly", details(result=own, summary=summary(**counts))))
    assert heading_of(run_dir)["Result"] == result
    assert plugin.files_show_failure is (result != "PASSED")


def test_page_shows_the_jobs_errors_and_superseded_attempts(plugin, run_dir):
    sections = [dict(section("Flaky", superseded_by="Flaky__retry1"), result="failed"),
                section("Flaky__retry1")]
    error = "Caught error in jobfile '/jobs/nightly.py':\n\nTraceback (most recent call last):"
    plugin.post_job(Job("nightly", details([task(sections)], details=[error])))
    page = Page(page_of(run_dir))
    assert "FAILED, superseded by its retry Flaky__retry1" in page.text
    assert "Job error: Caught error in jobfile '/jobs/nightly.py':" in page.text
    assert page.boxes[0][1] == error


def test_outside_text_cannot_add_markup(plugin, run_dir):
    evil = "<script>alert(1)</script>"
    write_log(run_dir, "TaskLog.Task-1", f"{evil}\n<img src=x onerror=alert(2)>\n")
    view = details([task([section(f"tc{evil}", [nested(f"n{evil}", "TaskLog.Task-1", 0, 60)],
                                  extra={"swversion": evil})], name=f"t{evil}")],
                   name=f"job{evil}")
    plugin.post_job(Job("nightly", view))
    page = Page(page_of(run_dir))
    assert "script" not in page.tags and "img" not in page.tags
    assert page.boxes[0][1] == f"{evil}\n<img src=x onerror=alert(2)>\n"
    # title, heading, task, section, metadata, nested section, log
    assert sum(evil in t for t in page.text) == 7


# ---------------------------------------------------------------- failures


def test_missing_log_file_fails_the_stage_and_writes_no_page(plugin, runtime, run_dir):
    view = details([task([section("tc", [nested("one", "TaskLog.gone", 0, 4)])])])
    plugin.run(Job("nightly", view), PluginStage.post_job, runtime.reporter.plugin(plugin, None))
    assert "FileNotFoundError" in plugin.get_errors(PluginStage.post_job)
    assert os.listdir(run_dir) == []


def test_stoptime_must_be_a_date_time(plugin):
    with pytest.raises(AttributeError):
        plugin.post_job(Job("nightly", details(stoptime="2026-03-07")))


# ---------------------------------------------------------------- the run's final verdict

LATE_FAILURE = Errored.clone(reason="Plugin 'RerunPlugin' failed in post_job")


class Unreadable(Job):
    def details(self):
        raise ConnectionError("the report client is not connected")


@pytest.mark.parametrize("final, reasons, kept", [
    # the report is as the page shows it
    (details(result=Errored), [], True),
    # a later failure changed it, or the report files could not be written
    (details(result=LATE_FAILURE), [], False),
    (details(result=Errored), ["The report files could not be written: OSError: disk full"],
     False),
])
def test_a_page_that_shows_a_failure_is_written_anew_when_the_report_changed(
        plugin, run_dir, final, reasons, kept):
    plugin.post_job(Job("nightly", details(result=Errored)))
    page = run_dir / "TaskLog.nightly.html"
    page.write_text("as post_job wrote it")
    plugin.show_failed_run(Job("nightly", final), reasons)
    assert (page.read_text() == "as post_job wrote it") == kept


@pytest.mark.parametrize("final, reasons, result, errors", [
    # a later post_job plugin failed: the final report says so
    (details(result=LATE_FAILURE), [], "ERRORED", []),
    # the report says passed though the run failed: the page does not
    (details(result=Passed), [], "ERRORED", ["The run did not pass"]),
    (details(result=Passed), ["first", "second"], "ERRORED", ["first\nsecond"]),
])
def test_a_green_page_is_written_anew_from_the_final_report(plugin, runtime, run_dir, tmp_path,
                                                            final, reasons, result, errors):
    runtime.args.html_logs = str(tmp_path / "ci")
    plugin.post_job(Job("nightly", details(result=Passed)))
    assert heading_of(tmp_path / "ci")["Result"] == "PASSED"
    plugin.show_failed_run(Job("nightly", final), reasons)
    for directory in (run_dir, tmp_path / "ci"):
        assert heading_of(directory)["Result"] == result
        assert [box for _, box in Page(page_of(directory)).boxes] == errors


def test_without_a_report_no_page_stays(plugin, runtime, run_dir, tmp_path):
    ci = tmp_path / "ci"
    runtime.args.html_logs = str(ci)
    plugin.post_job(Job("nightly", details(result=Passed)))
    (run_dir / "TaskLog.Task-1").write_text("a task's log stays")
    with pytest.raises(RuntimeError, match="^The HTML log view TaskLog.nightly.html is not written: "
                                           "the run's report could not be read back \\(The report "
                                           "files could not be written\\)$"):
        plugin.show_failed_run(Unreadable("nightly", None), ["The report files could not be written"])
    assert os.listdir(run_dir) == ["TaskLog.Task-1"] and os.listdir(ci) == []


def test_a_run_its_post_job_never_reached_replaces_an_earlier_page(plugin, runtime, run_dir, tmp_path):
    ci = tmp_path / "ci"
    ci.mkdir()
    (ci / "TaskLog.nightly.html").write_text("<tr><th>Result</th><td>PASSED</td></tr>")
    runtime.args.html_logs = str(ci)
    plugin.show_failed_run(Job("nightly", details(result=LATE_FAILURE)), [])
    assert heading_of(ci)["Result"] == heading_of(run_dir)["Result"] == "ERRORED"


def test_before_the_jobs_report_is_closed_the_page_waits_for_the_end(plugin, run_dir):
    # post_job in the unwinding of a failed pre_job stage: the job's report is not closed
    plugin.post_job(Job("nightly", details(name=None, stoptime=None, result=Errored)))
    assert os.listdir(run_dir) == []
    plugin.show_failed_run(Job("nightly", details(result=LATE_FAILURE)), [])
    assert heading_of(run_dir)["Result"] == "ERRORED"


def test_show_failed_run_without_the_option_does_nothing(plugin, runtime, run_dir):
    runtime.args.html_logs = False
    job = Job("nightly", details(result=LATE_FAILURE))
    plugin.show_failed_run(job, [])
    assert job.details_calls == 0 and os.listdir(run_dir) == []

