"""xunit.xml made from the suites' elements (zelkor.utils.junit_tree) is the document the
package's pretty text gives when read back, byte for byte: each report below is written
both ways and the documents compared."""

import types

import pytest

from zelkor.ombrel.plugins import xunit
from zelkor.results import Blocked, Errored, Failed, Passed, Skipped

from report_details import details
from xunit_support import load_xunit_plugin, section

KILLED = Errored.clone(reason="Task 'Task-2' ended without recording its result: its process "
                              "was killed by SIGKILL.")


@pytest.fixture
def plugin(runtime, run_dir):
    return load_xunit_plugin(runtime, run_dir)


def task(name, sections=(), result=None):
    return dict(name=name, sections=list(sections), result=result)


RESULTS = ["passed", "failed", "errored", "aborted", "skipped", "blocked", "passx", None]
TEXTS = ["<t a='1'>&", 'quote " and >', "é ü 中文 🎉", "tab\there", "line\nbreak", "carriage\rreturn",
         "bell \x07", "del \x7f", "\ufdd0 noncharacter", "  spaced  ", ""]


def many_tasks():
    return details([task(f"script_{n}.py", [section(f"tc{m}", RESULTS[(n + m) % 7],
                                                     runtime=n * 0.0137 + m)
                                             for m in range(n % 4)], result=Passed)
                    for n in range(60)], result=Passed)


def every_result():
    return details([task("t", [section(name or "none", name) for name in RESULTS], result=KILLED)],
                   result=KILLED)


def texts(index):
    def report():
        text = TEXTS[index]
        return details([task(text, [section(text, "failed", runtime=0.25),
                                    section("ok", superseded_by=text)], result=Failed)],
                       result=Errored.clone(reason=text))
    report.__name__ = f"text_{index}"
    return report


def retries_and_job_failures():
    sections = [section("Flaky", "failed", id="Flaky", superseded_by="Flaky__retry1"),
                section("Flaky__retry1", "passed", id="Flaky__retry1")]
    return details([task("t", sections, result=Passed), task("b", [], result=Blocked),
                    task("s", [section("later", "skipped")], result=Skipped)],
                   result=Errored.clone(reason="Caught error in jobfile: ValueError: x"),
                   plugins=[{"result": None, "name": "Pre", "type": "PreJobPlugin"},
                            {"result": Errored.clone(reason="Caught error in Plugin"), "name": "Post"}])


def odd_times():
    times = [0.7, 1.416, None, 0.0005, 0.0004999, 1e-9, 12345.6789, 2.5e-4, 0.0015]
    return details([task("t", [section(f"s{n}", runtime=value) for n, value in enumerate(times)])])


SHAPES = [many_tasks, every_result, retries_and_job_failures, odd_times,
          *(texts(index) for index in range(len(TEXTS)))]


@pytest.mark.parametrize("verdict", [None, ["The run did not pass", "a <late> failure"]],
                         ids=["post_job", "final verdict"])
@pytest.mark.parametrize("shape", SHAPES, ids=lambda shape: shape.__name__)
def test_the_document_from_the_elements_is_the_one_read_back(plugin, monkeypatch, shape, verdict):
    report = shape()
    made = []

    def counted(*arguments):
        made.append(xunit_tree(*arguments))
        return made[-1]

    xunit_tree = xunit.parsed_report
    monkeypatch.setattr(xunit, "parsed_report", counted)
    if verdict is None:
        from_elements = plugin.generate_xunit_report_data(report, "http://logs.example/7")
        monkeypatch.setattr(xunit, "parsed_report", lambda *arguments: None)
        read_back = plugin.generate_xunit_report_data(report, "http://logs.example/7")
    else:
        job = types.SimpleNamespace(name="nightly", details=lambda: report)
        plugin.show_failed_run(job, verdict)
        from_elements = plugin.runtime.sabrin.sabrin_dir
        from_elements = open(f"{from_elements}/xunit.xml", encoding="utf-8").read()
        monkeypatch.setattr(xunit, "parsed_report", lambda *arguments: None)
        plugin.show_failed_run(job, verdict)
        read_back = open(f"{plugin.runtime.sabrin.sabrin_dir}/xunit.xml", encoding="utf-8").read()
    assert from_elements == read_back
    assert made  # the elements were asked for


def test_plain_reports_are_made_from_the_elements(plugin, monkeypatch):
    made = []
    real = xunit.parsed_report
    monkeypatch.setattr(xunit, "parsed_report", lambda *arguments: made.append(real(*arguments)) or made[-1])
    for shape in (many_tasks, every_result, retries_and_job_failures, odd_times, texts(0), texts(2)):
        plugin.generate_xunit_report_data(shape(), "")
    assert all(root is not None for root in made)
    for index in (3, 4, 5, 6, 7, 8):  # a tab or line break in a name, a carriage return, illegal characters
        made.clear()
        plugin.generate_xunit_report_data(texts(index)(), "")
        assert made == [None]
