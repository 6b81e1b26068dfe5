"""The xunit plugin: its options, the JUnit XML file, the HTML summary and their copies."""

import argparse
import base64
import logging
import os
import re
import sys
import xml.etree.ElementTree as ET
from html.parser import HTMLParser

import pytest

from zelkor.ombrel.plugins import xunit
from zelkor.ombrel.plugins.stages import PluginStage
from zelkor.ombrel.plugins.xunit import XunitPlugin, pad_number

from helpers.options import option_table
from html_page import Page
from report_details import Job, details, summary
from xunit_support import load_xunit_plugin, section
from zelkor.results import Blocked, Errored, Failed, Passed, Skipped

FIXME = "# FIXME: fill this with the STDERR of the test run"
OUTPUT = " Please see the kestrum link to view the log: "


@pytest.fixture
def plugin(runtime, run_dir):
    return load_xunit_plugin(runtime, run_dir)


def task(name, sections=()):
    return dict(name=name, sections=list(sections))


def suites_of(text):
    """(suite name, [(case name, {child tag: (message, text)})]) of an xunit document."""
    root = ET.fromstring(text.encode())
    assert root.tag == "testsuites"
    return [(suite.get("name"),
             [(case.get("name"), {child.tag: (child.get("message"), child.text) for child in case})
              for case in suite])
            for suite in root]


# ---------------------------------------------------------------- numbering and options


@pytest.mark.parametrize("number, text", [
    (7, "007"), (42, "042"), (1000, "1000"), (-5, "-05"), (0, "000"), ("ab", "0ab"),
])
def test_case_numbers_are_zero_filled_to_three(number, text):
    assert pad_number(number) == text
    assert pad_number(number=number) == text


FIELDS = ("option_strings", "dest", "nargs", "default", "metavar", "help")


def test_legacy_options():
    parser = argparse.ArgumentParser()
    assert XunitPlugin.configure_parser(parser) is parser
    assert option_table(parser, "xUnit", *FIELDS) == [
        (["-xunit"], "xunit", 0, False, None, "Generate xunit report"),
        (["-xunit_dir"], "xunit_directory", None, argparse.SUPPRESS, "",
         "Specify an alternative location for the xunit file"),
        (["-xunit_include_logs"], "xunit_include_logs", 0, False, None, "Include test logs in xunit report"),
    ]
    assert vars(parser.parse_args([])) == {"xunit": False, "xunit_include_logs": False}
    assert vars(parser.parse_args(["-xunit", "-xunit_dir", "7", "-xunit_include_logs"])) == {
        "xunit": True, "xunit_directory": "7", "xunit_include_logs": True}


def test_new_options():
    parser = argparse.ArgumentParser()
    assert XunitPlugin.configure_parser(parser, legacy_cli=False) is parser
    assert option_table(parser, "xUnit", *FIELDS) == [
        (["--xunit"], "xunit", "?", False, "DIR",
         "Generate xunit report in the provided location. If used as a flag, "
         "generates xunit reports runtime directory"),
        (["--xunit-include-logs"], "xunit_include_logs", 0, False, None, "Include test logs in xunit report"),
    ]
    assert parser.parse_args(["--xunit"]).xunit is None
    assert parser.parse_args(["--xunit", "out"]).xunit == "out"


# ---------------------------------------------------------------- when the files are made


@pytest.mark.parametrize("args, written, copied", [
    ({"xunit": False, "xunit_directory": "copies"}, False, False),  # -xunit_dir without -xunit
    ({"xunit": True}, True, False),  # -xunit
    ({"xunit": True, "xunit_directory": "copies"}, True, True),  # -xunit -xunit_dir D
    ({"xunit": None}, True, False),  # --xunit
    ({"xunit": "copies"}, True, True),  # --xunit D
    ({"xunit": ""}, False, False),  # --xunit ''
    ({"xunit": True, "xunit_directory": ""}, False, False),  # -xunit -xunit_dir ''
])
def test_request_decides_what_is_written_and_copied(plugin, runtime, run_dir, tmp_path, monkeypatch,
                                                    caplog, args, written, copied):
    monkeypatch.chdir(tmp_path)
    runtime.args = argparse.Namespace(xunit_include_logs=False, **args)
    job = Job("nightly", details())
    with caplog.at_level(logging.INFO, logger=xunit.__name__):
        plugin.post_job(job)
    files = ["report.html", "xunit.xml"] if written else []
    assert sorted(os.listdir(run_dir)) == files
    assert job.details_calls == int(written)
    assert [r.getMessage() for r in caplog.records] == (["Generating xUnit report files"] if written else [])
    if copied:
        assert plugin.xunit == "copies"
        for name in files:
            assert (tmp_path / "copies" / name).read_bytes() == (run_dir / name).read_bytes()
    else:
        assert not (tmp_path / "copies").exists()


def test_copies_replace_files_in_a_nested_directory(plugin, runtime, tmp_path):
    target = tmp_path / "a" / "b"
    runtime.args.xunit = str(target)
    plugin.post_job(Job("nightly", details(name="first")))
    plugin.post_job(Job("nightly", details(name="second")))
    assert "second" in (target / "report.html").read_text()


def test_without_the_package_one_error_and_no_files(plugin, runtime, run_dir, monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, "junit_xml", None)
    with caplog.at_level(logging.DEBUG, logger=xunit.__name__):
        plugin.run(Job("nightly", details()), PluginStage.post_job, runtime.reporter.plugin(plugin, None))
    assert [(r.levelname, r.getMessage()) for r in caplog.records
            if r.name == xunit.__name__] == [
        ("ERROR", "Cannot enable xUnit xml generation when junit-xml package is not installed.\n"
                  "(hint: pip install junit-xml)")]
    assert not plugin.has_errors()
    assert os.listdir(run_dir) == []


# ---------------------------------------------------------------- the XML document


def test_suites_cases_and_result_entries(plugin, run_dir):
    sections = [section(name, result) for name, result in (
        ("up", "passed"), ("down", "failed"), ("broke", "errored"), ("stopped", "aborted"),
        ("later", "skipped"), ("stuck", "blocked"), ("known", "passx"))]
    plugin.post_job(Job("nightly", details([task("check.py", sections), task("empty.py")])))
    suites = suites_of((run_dir / "xunit.xml").read_text())
    no_url = OUTPUT
    assert suites == [
        ("1_check.py", [
            ("001_up", {"system-err": (None, FIXME)}),
            ("002_down", {"failure": ("Test failed", no_url), "system-err": (None, FIXME)}),
            ("003_broke", {"error": ("Test errored", no_url), "system-err": (None, FIXME)}),
            ("004_stopped", {"error": ("Test aborted", no_url), "system-err": (None, FIXME)}),
            ("005_later", {"skipped": ("Test skipped", no_url), "system-err": (None, FIXME)}),
            ("006_stuck", {"skipped": ("Test blocked", no_url), "system-err": (None, FIXME)}),
            ("007_known", {"system-err": (None, FIXME)}),
        ]),
        ("2_empty.py", []),
    ]
    case = ET.fromstring((run_dir / "xunit.xml").read_bytes()).find("testsuite/testcase")
    assert case.get("time") == "1.500" and case.get("classname") is None


def test_log_address_ends_the_output_text(plugin, runtime):
    runtime.sabrin.log_url = "http://logs.example/run/7"
    xml = plugin.generate_xunit_report_data(details([task("t", [section("s", "failed")])]),
                                            runtime.sabrin.log_url)
    assert suites_of(xml)[0][1][0][1]["failure"] == ("Test failed", OUTPUT + "http://logs.example/run/7")


def test_numbering_of_many_tasks_and_sections(plugin):
    tasks = [task(f"t{n}") for n in range(1, 10)] + [task("t10", [section(f"s{n}") for n in range(1, 1001)])]
    suites = suites_of(plugin.generate_xunit_report_data(details(tasks), ""))
    assert [name for name, _ in suites][-2:] == ["9_t9", "10_t10"]
    cases = [name for name, _ in suites[-1][1]]
    assert cases[:2] == ["001_s1", "002_s2"] and cases[98:100] == ["099_s99", "100_s100"]
    assert cases[-1] == "1000_s1000"


def test_no_tasks_gives_a_document_without_suites(plugin):
    assert suites_of(plugin.generate_xunit_report_data(details(), "")) == []


def test_logs_included_as_each_case_output(plugin, runtime, tmp_path, caplog):
    log = tmp_path / "TaskLog.Task-1"
    log.write_text("before\nfirst é section\nsecond\n<b>&\x07</b>\n")
    sections = [
        section("one", logfile=str(log), logs={"begin": len("before\n"), "size": len("first é section\n")}),
        section("gone", logfile=str(tmp_path / "missing"), logs={"begin": 0, "size": 4}),
        section("whole", logfile=str(log), logs={}),
    ]
    runtime.args.xunit_include_logs = True
    with caplog.at_level(logging.WARNING, logger=xunit.__name__):
        xml = plugin.generate_xunit_report_data(details([task("t", sections)]), "")
    assert plugin.xunit_include_logs is True
    (_, cases), = suites_of(xml)
    gone = str(tmp_path / "missing")
    assert [(name, children["system-out"][1]) for name, children in cases] == [
        ("001_one", "first é section\n"),
        # the case stays, with a note of why its log is missing
        ("002_gone", "The log of this testcase could not be read: FileNotFoundError: "
                     f"[Errno 2] No such file or directory: '{gone}'"),
        ("003_whole", "before\nfirst é section\nsecond\n<b>&</b>\n"),  # the bell is no XML text
    ]
    first, second = [r.getMessage() for r in caplog.records]
    assert first == "Could not access the log file of gone testcase due to following reasons:"
    assert "No such file or directory" in second and str(tmp_path / "missing") in second


def test_logs_left_out_open_no_file(plugin):
    sections = [section("one", logfile="/nonexistent/log", logs={"begin": 0, "size": 3})]
    (_, [(_, children)]), = suites_of(plugin.generate_xunit_report_data(details([task("t", sections)]), ""))
    assert "system-out" not in children


def test_names_are_xml_text(plugin):
    xml = plugin.generate_xunit_report_data(details([task("<t a='1'>&", [section("</testcase>")])]), "")
    assert suites_of(xml) == [("1_<t a='1'>&", [("001_</testcase>", {"system-err": (None, FIXME)})])]


# ---------------------------------------------------------------- failures no section shows

KILLED = Errored.clone(reason="Task 'Task-2' ended without recording its result: its process "
                              "was killed by SIGKILL.")
ERR = (None, FIXME)


def counts_of(xml):
    """(tests, failures, errors, skipped) over the whole document, as a CI server adds them."""
    root = ET.fromstring(xml.encode())
    return tuple(sum(int(suite.get(name)) for suite in root)
                 for name in ("tests", "failures", "errors", "skipped"))


@pytest.mark.parametrize(
    "result, sections, cases",
    [
        # ended before its first section: the task's own case carries the error
        (KILLED, [], [("000_t", {"error": ("Test errored", KILLED.reason + OUTPUT), "system-err": ERR})]),
        # ended after a passed section: its case comes first
        (KILLED, [section("up")],
         [("000_t", {"error": ("Test errored", KILLED.reason + OUTPUT), "system-err": ERR}),
          ("001_up", {"system-err": ERR})]),
        # blocked by its plugins before the script started: an error, though a blocked
        # section is a skipped case, so that a CI server counts it
        (Blocked, [], [("000_t", {"error": ("Test blocked", OUTPUT), "system-err": ERR})]),
        (Blocked, [section("stuck", "blocked")],
         [("000_t", {"error": ("Test blocked", OUTPUT), "system-err": ERR}),
          ("001_stuck", {"skipped": ("Test blocked", OUTPUT), "system-err": ERR})]),
        # a section already shows the task's result: nothing is added
        (Failed, [section("down", "failed")],
         [("001_down", {"failure": ("Test failed", OUTPUT), "system-err": ERR})]),
        (Passed, [], []),
        (None, [], []),
    ],
)
def test_a_task_result_no_section_shows_gets_a_case(plugin, result, sections, cases):
    tasks = [dict(task("t", sections), result=result)]
    assert suites_of(plugin.generate_xunit_report_data(details(tasks), "")) == [("1_t", cases)]


@pytest.mark.parametrize(
    "testsuite, plugins, task_result, counts",
    [
        # the job file raised after its only task passed
        (Errored.clone(reason="Caught error in jobfile: ValueError: x"), [], Passed, (2, 0, 1, 0)),
        # a job plugin failed
        (None, [{"result": None}, {"result": Errored.clone(reason="Caught error in Plugin")}], Passed,
         (2, 0, 1, 0)),
        # the failed task already shows what the testsuite says
        (Failed, [], Failed, (1, 1, 0, 0)),
        (Passed, [{"result": Passed}], Passed, (1, 0, 0, 0)),
    ],
)
def test_a_job_result_no_task_shows_gets_a_suite_of_its_own(plugin, testsuite, plugins, task_result,
                                                            counts):
    tasks = [dict(task("t", [section("s", str(task_result))]), result=task_result)]
    xml = plugin.generate_xunit_report_data(details(tasks, result=testsuite, plugins=plugins), "")
    assert counts_of(xml) == counts
    if counts[2]:
        first_suite = suites_of(xml)[0]
        reason = testsuite.reason if testsuite is not None else "Caught error in Plugin"
        assert first_suite == ("0_nightly", [
            ("000_nightly", {"error": ("Test errored", reason + OUTPUT), "system-err": ERR})])


def test_an_attempt_a_retry_superseded_is_a_skipped_case(plugin):
    sections = [section("Flaky", "failed", id="Flaky", superseded_by="Flaky__retry1"),
                section("Flaky__retry1", "passed", id="Flaky__retry1")]
    xml = plugin.generate_xunit_report_data(details([dict(task("t", sections), result=Passed)],
                                                    result=Passed), "")
    assert counts_of(xml) == (2, 0, 0, 1)
    assert suites_of(xml) == [("1_t", [
        ("001_Flaky", {"skipped": ("Test failed, superseded by its retry Flaky__retry1", OUTPUT),
                       "system-err": ERR}),
        ("002_Flaky__retry1", {"system-err": ERR})])]


@pytest.mark.parametrize("include_logs", [False, True])
def test_a_testcase_its_process_ended_in_is_an_error(plugin, runtime, include_logs):
    # killed by max_runtime in its second testcase: that one has no result and no log slice
    runtime.args.xunit_include_logs = include_logs
    sections = [section("first", "passed", logfile="/nonexistent/log", logs={}),
                section("second", None)]
    xml = plugin.generate_xunit_report_data(details([dict(task("t", sections), result=KILLED)],
                                                    result=KILLED), "")
    assert counts_of(xml) == (2, 0, 1, 0)
    (_, [_, (name, children)]), = suites_of(xml)
    assert name == "002_second"
    assert children["error"] == ("Test errored", KILLED.reason + OUTPUT)
    if include_logs:
        assert children["system-out"][1].startswith("The log of this testcase could not be read: ")


def test_a_run_where_nothing_passed_is_an_error(plugin):
    sections = [section("later", "skipped")]
    xml = plugin.generate_xunit_report_data(
        details([dict(task("t", sections), result=Skipped)], result=Skipped), "")
    assert counts_of(xml) == (2, 0, 1, 1)
    assert suites_of(xml)[0] == ("0_nightly", [
        ("000_nightly", {"error": ("Test skipped", "No testcase of the run passed" + OUTPUT),
                         "system-err": ERR})])


def test_times_are_decimals_of_three_places(plugin):
    # 0.7 + 1.416 is 2.1159999999999997 as a float
    sections = [section("a", runtime=0.7), section("b", runtime=1.416), section("c", runtime=None)]
    root = ET.fromstring(plugin.generate_xunit_report_data(details([task("t", sections)]), ""))
    suite = root.find("testsuite")
    assert (root.get("time"), suite.get("time")) == ("2.116", "2.116")
    assert [case.get("time") for case in suite] == ["0.700", "1.416", None]


# ---------------------------------------------------------------- the run's final verdict

FAILED_RUN = details([dict(task("t", [section("s", "failed")]), result=Failed)], result=Failed)
PASSED_RUN = details([dict(task("t", [section("s")]), result=Passed)], result=Passed)
LATE_FAILURE = details([dict(task("t", [section("s")]), result=Passed)], result=Errored.clone(
    reason="Plugin 'RerunPlugin' failed in post_job"))


class Unreadable(Job):
    def details(self):
        raise ConnectionError("the report client is not connected")


@pytest.mark.parametrize("final, reasons, kept", [
    # the report is as the files show it
    (FAILED_RUN, [], True),
    # a later failure changed it, or the report files could not be written
    (details([dict(task("t", [section("s", "failed")]), result=Failed)],
             result=Errored.clone(reason="Plugin 'RerunPlugin' failed in post_job")), [], False),
    (FAILED_RUN, ["The report files could not be written: OSError: disk full"], False),
])
def test_files_that_show_a_failure_are_written_anew_when_the_report_changed(
        plugin, run_dir, final, reasons, kept):
    plugin.post_job(Job("nightly", FAILED_RUN))
    for name in ("xunit.xml", "report.html"):
        (run_dir / name).write_text("as post_job wrote it")
    plugin.show_failed_run(Job("nightly", final), reasons)
    for name in ("xunit.xml", "report.html"):
        assert ((run_dir / name).read_text() == "as post_job wrote it") == kept


@pytest.mark.parametrize("reasons, text", [
    ([], "Plugin 'RerunPlugin' failed in post_job"),
    (["The report files could not be written: OSError: disk full"],
     "Plugin 'RerunPlugin' failed in post_job\nThe report files could not be written: OSError: disk full"),
])
def test_green_files_are_written_anew_from_the_final_report(plugin, runtime, run_dir, tmp_path,
                                                            reasons, text):
    runtime.args.xunit = str(tmp_path / "ci")
    plugin.post_job(Job("nightly", PASSED_RUN))
    assert counts_of((tmp_path / "ci" / "xunit.xml").read_text()) == (1, 0, 0, 0)
    plugin.show_failed_run(Job("nightly", LATE_FAILURE), reasons)
    for directory in (run_dir, tmp_path / "ci"):
        xml = (directory / "xunit.xml").read_text()
        assert counts_of(xml) == (2, 0, 1, 0)
        assert suites_of(xml)[0] == ("0_nightly", [
            ("000_nightly", {"error": ("Test errored", text + OUTPUT), "system-err": ERR})])
    assert not [name for name in os.listdir(run_dir) if name.endswith(".tmp")]


def test_a_report_that_says_passed_still_gets_the_failure(plugin, run_dir):
    # the run failed where its report does not show it: the document says so all the same
    plugin.show_failed_run(Job("nightly", PASSED_RUN), [])
    xml = (run_dir / "xunit.xml").read_text()
    assert counts_of(xml)[2] == 1
    assert suites_of(xml)[0][1][0][1]["error"] == ("Test errored", "The run did not pass" + OUTPUT)


def test_without_a_report_xunit_names_the_failure_and_no_summary_stays(plugin, runtime, run_dir,
                                                                      tmp_path):
    # an earlier build's passing files in the directory CI reads
    ci = tmp_path / "ci"
    ci.mkdir()
    (ci / "xunit.xml").write_text('<testsuites tests="1" failures="0" errors="0"/>')
    (ci / "report.html").write_text("P: 1")
    runtime.args.xunit = str(ci)
    reason = "The report files could not be written: IsADirectoryError: results.json"
    with pytest.raises(RuntimeError, match="^report.html is not written: the run's report could not "
                                           "be read back \\(The report files could not be written: "
                                           "IsADirectoryError: results.json\\)$"):
        plugin.show_failed_run(Unreadable("nightly", None), [reason])
    for directory in (run_dir, ci):
        assert sorted(os.listdir(directory)) == ["xunit.xml"]
        assert suites_of((directory / "xunit.xml").read_text()) == [("0_nightly", [
            ("000_nightly", {"error": ("Test errored", reason + OUTPUT), "system-err": ERR})])]


def test_a_run_its_post_job_never_reached_leaves_its_own_files(plugin, runtime, run_dir, tmp_path):
    ci = tmp_path / "ci"
    ci.mkdir()
    (ci / "xunit.xml").write_text('<testsuites tests="1" failures="0" errors="0"/>')
    runtime.args.xunit = str(ci)
    pre_job_failure = details(result=Errored.clone(reason="Plugin 'TestbedPlugin' failed in pre_job"))
    plugin.show_failed_run(Job("nightly", pre_job_failure), [])
    for directory in (run_dir, ci):
        assert counts_of((directory / "xunit.xml").read_text()) == (1, 0, 1, 0)
        assert "nightly" in (directory / "report.html").read_text()


def test_before_the_jobs_report_is_closed_the_files_wait_for_the_end(plugin, run_dir, caplog):
    # post_job in the unwinding of a failed pre_job stage: the job's report is not closed
    with caplog.at_level(logging.INFO, logger=xunit.__name__):
        plugin.post_job(Job("nightly", details(name=None, stoptime=None, result=Errored)))
    assert os.listdir(run_dir) == []
    assert caplog.records[-1].getMessage().endswith("are written at the end of the run")
    plugin.show_failed_run(Job("nightly", details(result=Errored.clone(reason="pre_job"))), [])
    assert suites_of((run_dir / "xunit.xml").read_text())[0][0] == "0_nightly"


def test_nothing_is_written_without_the_request(plugin, runtime, run_dir):
    runtime.args.xunit = False
    plugin.show_failed_run(Job("nightly", FAILED_RUN), [])
    assert os.listdir(run_dir) == []


# ---------------------------------------------------------------- the HTML summary

SUMMARY = """<style type='text/css'>
    div#main-panel-content>table table{min-width:580px;}
    div#main-panel-content>table table tbody td.tdFirst{width:141px;}
    div#main-panel-content>table.tblReport {margin-top: 1em; margin-left: 1em;}
</style>
<table class='tblReport'>
    <tbody>
        <tr>
            <td class='tdFirst'>
                <img style="width: 48px; height: 48px;
                           "src=
                           "ICON"
                />
            </td>
            <td>
                TITLE (P: 5, Px: 2,
                         F: 1,
                         S: 3, B: 0,
                         E: 0, A: 0)
                <br /><b>Success Rate</b>: 87.50%
            </td>
        </tr>
    </tbody>
</table>"""


@pytest.mark.parametrize("log_url, title", [
    (None, "nightly"),
    ("", "nightly"),
    ("http://logs.example/run/7", '<a href="http://logs.example/run/7">nightly</a>'),
])
def test_summary_text(plugin, runtime, run_dir, log_url, title):
    if log_url is not None:
        runtime.sabrin.log_url = log_url
    counts = summary(passed=5, passx=2, failed=1, skipped=3, success_rate=87.5)
    plugin.post_job(Job("nightly", details(summary=counts)))
    text = (run_dir / "report.html").read_text()
    [icon] = re.findall(r'\n {27}"(data:[^"]*)"\n', text)
    assert text == SUMMARY.replace("TITLE", title).replace("ICON", icon)


class Images(HTMLParser):
    """The addresses of a page's images, as a browser reads them."""

    def __init__(self, text):
        super().__init__()
        self.sources = []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        if tag == "img":
            self.sources.append(dict(attrs)["src"])


def test_summary_icon_ships_with_the_page(plugin, run_dir):
    # an icon at an address of a web server is a broken image wherever none serves it
    plugin.post_job(Job("nightly", details()))
    text = (run_dir / "report.html").read_text()
    assert "http://" not in text.replace("http://www.w3.org/2000/svg", "")
    [source] = Images(text).sources
    kind, _, data = source.partition(";base64,")
    assert kind == "data:image/svg+xml"
    icon = ET.fromstring(base64.b64decode(data, validate=True))
    assert icon.tag == "{http://www.w3.org/2000/svg}svg" and len(icon)


def test_summary_title_cannot_add_markup(plugin, runtime, run_dir):
    runtime.sabrin.log_url = 'http://x/?a=1&b=2" onmouseover="alert(1)'
    plugin.post_job(Job("nightly", details(name="<script>alert(2)</script> x")))
    page = Page((run_dir / "report.html").read_text())
    assert "script" not in page.tags
    assert page.links == [('http://x/?a=1&b=2" onmouseover="alert(1)', "<script>alert(2)</script> x")]


def test_success_rate_must_be_a_number(plugin, runtime, run_dir):
    plugin.run(Job("nightly", details(summary=summary(success_rate="n/a"))), PluginStage.post_job,
               runtime.reporter.plugin(plugin, None))
    assert "ValueError" in plugin.get_errors(PluginStage.post_job)
    assert os.listdir(run_dir) == ["xunit.xml"]  # written before the summary was formatted

