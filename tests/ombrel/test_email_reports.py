"""The report classes: subjects and text bodies of a run, and their fallbacks."""

import abc
import sys
from types import SimpleNamespace

import pytest

from email_support import counters, make_runtime
from zelkor.datastructures import OrderableDict
from zelkor.log.utils import banner
from zelkor.ombrel import email
from zelkor.ombrel.email import (
    AbstractEmailReport,
    ExceptionEmailReport,
    TextEmailReport,
)
from zelkor.ombrel.utils import filter_exception

ENVIRONMENT = (
    "Zelkor Instance   : /opt/zelkor\n"
    "Python Version   : CPython-3.14.0 (64bit)\n"
    "CLI Arguments    : zelkor run job nightly.py\n"
    "User             : alice\n"
    "Host Server      : lab-07\n"
    "Host OS Version  : Debian 13 (x86_64)"
)


def summary(result, tasks, stats, section_stats):
    """The run summary section as the mail shows it; `stats` are the counts
    passed, passx, failed, aborted, blocked, skipped, errored, total and the rate."""
    def rows(counts):
        p, px, f, a, b, s, e, total, rate = counts
        return (f"    Passed     : {p}\n    Passx      : {px}\n    Failed     : {f}\n"
                f"    Aborted    : {a}\n    Blocked    : {b}\n    Skipped    : {s}\n"
                f"    Errored    : {e}\n\n    TOTAL      : {total}\n"), rate

    task_rows, rate = rows(stats)
    section_rows, section_rate = rows(section_stats)
    return (
        f"{ENVIRONMENT}\n"
        "\n"
        "Job Information\n"
        "    Name         : nightly\n"
        f"    Result       : {result}\n"
        "    Start time   : 2026-12-17 10:00:00\n"
        "    Stop time    : 2026-12-17 10:01:05\n"
        "    Elapsed time : 0:01:05\n"
        "    Archive      : /runs/nightly.zip\n"
        "\n"
        f"Total Tasks    : {tasks}\n"
        "\n"
        f"Overall Stats\n{task_rows}"
        "\n"
        f"Success Rate   : {rate} %\n"
        "\n"
        f"Section Stats\n{section_rows}"
        "\n"
        f"Section Success Rate   : {section_rate} %"
    )


def raised(exception):
    try:
        raise exception
    except Exception:
        return sys.exc_info()


TASK_ERROR = "Traceback (most recent call last):\nValueError: bad <input> {0}"
CRASH = raised(RuntimeError("testbed vanished"))


def passed_run():
    return TextEmailReport(make_runtime())


def failed_run():
    runtime = make_runtime(
        results=counters(passed=1, failed=1, errored=1),
        section_results=counters(passed=5, failed=2, blocked=1),
        job_result="ERRORED",
        tasks=SimpleNamespace(count=3, error_str="(1 failed to run)"),
    )
    report = TextEmailReport(runtime)
    report.contents.insert("!!! Exception in Task - Task-2 !!!", TASK_ERROR, 0)
    return report


def crashed_run():
    return ExceptionEmailReport(make_runtime(), contents=CRASH)


@pytest.mark.parametrize(
    "build, subject, body",
    [
        (
            passed_run,
            "Zelkor Report - job: nightly by: alice, total: 3 (P:3, PX:0, F:0 ...)",
            banner("Ombrel Report") + "\n"
            + summary("PASSED", "3 ", (3, 0, 0, 0, 0, 0, 0, 3, "100.00"),
                      (12, 0, 0, 0, 0, 0, 0, 12, "100.00")),
        ),
        (
            failed_run,
            "Zelkor Report - job: nightly by: alice, total: 3 (P:1, PX:0, F:1 ...)",
            banner("!!! Exception in Task - Task-2 !!!") + "\n" + TASK_ERROR + "\n\n"
            + banner("Ombrel Report") + "\n"
            + summary("ERRORED", "3 (1 failed to run)", (1, 0, 1, 0, 0, 0, 1, 3, "33.33"),
                      (5, 0, 2, 0, 1, 0, 0, 8, "62.50")),
        ),
    ],
    ids=["passed", "failed"],
)
def test_subject_and_body_of_a_run(build, subject, body):
    report = build()
    assert report.format_subject() == subject
    assert report.format_content() == body
    assert str(report) == body


def test_crash_mail_says_what_happened_then_where_and_the_traceback():
    report = crashed_run()
    body = report.format_content()
    assert report.format_subject() == (
        "Zelkor Report - job: nightly by: alice, !!! an exception occurred !!!")
    assert body.startswith("!!! an unhandled exception has interrupted execution !!!\n")
    traceback = filter_exception(*CRASH)
    assert "RuntimeError: testbed vanished" in traceback
    assert body.endswith(f"\n\n{ENVIRONMENT}\n\n{traceback}\n")
    assert str(report) == body


SUBJECT_CASES = [
    # a text report subject that cannot be filled in is sent as written
    (TextEmailReport, "{0} report of {runtime.job.name}", "{0} report of {runtime.job.name}"),
    (TextEmailReport, "Nightly {build}", "Nightly {build}"),
    (TextEmailReport, "{runtime.job.results[nope]}", "{runtime.job.results[nope]}"),
    (TextEmailReport, "{runtime.job.owner} report", "{runtime.job.owner} report"),
    (TextEmailReport, "Run {runtime.job.name", "Run {runtime.job.name"),
    (TextEmailReport, "{runtime.job.name:.02f}", "{runtime.job.name:.02f}"),
    (TextEmailReport, "Run {runtime.job.name}: {runtime.job.results[failed]} failed",
     "Run nightly: 0 failed"),
    # the crash report falls back to its fixed subject on any failure
    (ExceptionEmailReport, "{runtime.job.results[nope]}",
     "Zelkor Report - !!! an exception occurred !!!"),
    (ExceptionEmailReport, "Crash of {runtime.job.name", "Zelkor Report - !!! an exception occurred !!!"),
    (ExceptionEmailReport, "Crash of {runtime.job.name}", "Crash of nightly"),
]


@pytest.mark.parametrize("report_class, subject, expected", SUBJECT_CASES)
def test_subject_fallbacks(report_class, subject, expected):
    report = report_class(make_runtime(), subject=subject, contents=CRASH)
    assert report.format_subject() == expected


def test_crash_subject_without_a_job_is_the_fixed_text():
    runtime = make_runtime()
    runtime.job = None
    assert ExceptionEmailReport(runtime, contents=CRASH).format_subject() == (
        "Zelkor Report - !!! an exception occurred !!!")


def test_text_subject_lets_interrupts_through():
    class Interrupted:
        @property
        def name(self):
            raise KeyboardInterrupt

    runtime = make_runtime()
    runtime.job = Interrupted()
    with pytest.raises(KeyboardInterrupt):
        TextEmailReport(runtime, subject="{runtime.job.name}").format_subject()


def test_crash_subject_lets_interrupts_through():
    class Interrupted:
        @property
        def user(self):
            raise KeyboardInterrupt

    runtime = make_runtime()
    runtime.env = Interrupted()
    with pytest.raises(KeyboardInterrupt):
        ExceptionEmailReport(runtime, contents=CRASH).format_subject()


@pytest.mark.parametrize(
    "section",
    [
        "unmatched {brace",                     # ValueError
        "{device} is down",                     # KeyError: no such keyword
        "{0} is down",                          # IndexError
        "{runtime.job.results[uptime]} hours",  # KeyError: no such counter
    ],
)
def test_unformattable_section_is_shown_as_written(section):
    report = TextEmailReport(make_runtime(), contents=OrderableDict(
        [("Broken", section), ("Fine", "job {runtime.job.name}")]))
    assert report.format_content() == (
        banner("Broken") + "\n" + section + "\n\n" + banner("Fine") + "\njob nightly")


def test_section_errors_that_propagate():
    report = TextEmailReport(make_runtime(), contents=OrderableDict(
        [("Broken", "{runtime.job.owner}")]))
    with pytest.raises(AttributeError):
        report.format_content()

    unrated = dict(counters(), total=0, success_rate=None)
    with pytest.raises(TypeError):
        TextEmailReport(make_runtime(results=unrated)).format_content()


def test_empty_contents_give_an_empty_body():
    report = TextEmailReport(make_runtime())
    report.contents.clear()
    assert report.format_content() == ""


def test_text_report_defaults_are_independent_copies(monkeypatch):
    first = TextEmailReport(make_runtime(), contents=OrderableDict())
    second = TextEmailReport(make_runtime())
    assert list(first.contents) == ["Ombrel Report"]
    assert first.contents == email.DEFAULT_CONTENT and first.contents is not email.DEFAULT_CONTENT
    assert isinstance(first.contents, OrderableDict)

    first.contents["Notes"] = "n"
    assert list(second.contents) == list(email.DEFAULT_CONTENT) == ["Ombrel Report"]
    assert (first.attachment, first.custom_template) == (None, None)

    # DEFAULT_CONTENT is read when a report is built; DEFAULT_SUBJECT when the class was made
    monkeypatch.setitem(email.DEFAULT_CONTENT, "Extra", "x")
    monkeypatch.setattr(email, "DEFAULT_SUBJECT", "changed")
    third = TextEmailReport(make_runtime())
    assert list(third.contents) == ["Ombrel Report", "Extra"]
    assert third.subject.startswith("Zelkor Report - job: {runtime.job.name}")


def test_crash_report_takes_the_exception_being_handled():
    try:
        raise KeyError("lost")
    except KeyError:
        report = ExceptionEmailReport(make_runtime(), contents=())
        handled = sys.exc_info()
    assert report.contents == handled
    assert report.subject == email.ERROR_SUBJECT
    assert report.get_attachment() is None
    assert not hasattr(report, "custom_template")
    assert report.format_content().endswith("KeyError: 'lost'\n")


def test_save_overwrites_the_file_with_the_body(tmp_path):
    target = tmp_path / "mail.txt"
    target.write_text("an older, longer report\n" * 50)
    report = failed_run()
    report.save(str(target))
    assert target.read_text() == report.format_content()


def test_attachment_is_handed_back_unchanged():
    attachment = ["/runs/nightly.zip"]
    assert TextEmailReport(make_runtime(), attachment=attachment).get_attachment() is attachment


def test_report_base_is_abstract():
    assert type(AbstractEmailReport) is abc.ABCMeta
    with pytest.raises(TypeError):
        AbstractEmailReport()

    class SubjectOnly(AbstractEmailReport):
        def format_subject(self):
            return "s"

    with pytest.raises(TypeError):
        SubjectOnly()

    class Complete(SubjectOnly):
        def format_content(self):
            return "body"

    assert str(Complete()) == "body"
