"""The compiled writer of a report's plain sections gives the bytes of the report's own
writer: each report below is written twice, once with sections written without their
views where the compiled writer takes them, once with every section through its view,
and the three report files must be the same, byte for byte."""

import types

import pytest

from zelkor.reporter import output
from zelkor.reporter.store import Report, context_view
from zelkor.results import Errored, Failed, Passed, Skipped
from zelkor.utils import _report_text

# A whole second, times that round up to one or down to none, and fractions that are
# exactly half a microsecond off (rounded to the even one).
AWKWARD_TIMES = [1_766_000_000.0, 1_766_000_000.9999996, 1_766_000_000.0000004,
                 1_766_000_000.0078125, 1_766_000_000.0390625, 1_766_000_000.5,
                 1_766_000_000.123456]


class Clock:
    """Times that step by `step` seconds from `start`, or go through `times`."""

    def __init__(self, start=1_766_000_000.25, step=0.0137, times=None):
        self.now, self.step, self.times = start, step, list(times or [])

    def __call__(self):
        if self.times:
            return self.times.pop(0)
        self.now += self.step
        return self.now


def _report(clock=None):
    report = Report()
    report.clock = clock or Clock()
    suite = report.start("testsuite", None, {"name": "job", "id": "job_1"})
    return report, suite


def _steps(report, parent, count, fields=lambda number: {}, result=Passed, logs=True):
    for number in range(count):
        ref = report.start("section", parent, {"id": str(number), "type": "Step",
                                               "name": f"step {number}", **fields(number)})
        stopped = {"result": result}
        if logs:
            stopped["logs"] = {"file": "TaskLog.Task-1", "begin": number * 80, "size": 80}
        report.stop(ref, stopped)


def _task(report, suite, task_id="Task-1", **fields):
    task = report.start("task", suite, {"id": task_id, "name": "script.py",
                                        "testscript": "/tests/script.py", **fields})
    testcase = report.start("section", task, {"id": "tc", "type": "Testcase", "name": "tc"})
    test = report.start("section", testcase, {"id": "test", "type": "Test", "name": "test"})
    return task, testcase, test


def _close(report, *refs, result=Passed):
    for ref in refs:
        report.stop(ref, {"result": result})


def plain_steps():
    report, suite = _report()
    task, testcase, test = _task(report, suite)
    _steps(report, test, 30)
    _close(report, test, testcase, task, suite)
    return report


def many_tasks():
    report, suite = _report()
    for number in range(1, 41):
        task, testcase, test = _task(report, suite, f"Task-{number}")
        _steps(report, test, 5)
        _close(report, test, testcase, task)
    report.stop(suite, {"result": Passed})
    return report


def retries():
    report, suite = _report()
    task = report.start("task", suite, {"id": "Task-1", "name": "script.py"})
    first = report.start("section", task, {"id": "flaky", "type": "Testcase", "name": "flaky"})
    _steps(report, first, 2, result=Failed.clone(reason="no route"))
    report.stop(first, {"result": Failed})
    retry = report.start("section", task, {"id": "flaky__retry1", "type": "Testcase", "name": "flaky"})
    _steps(report, retry, 2)
    report.stop(retry, {"result": Passed, "supersedes": ["flaky"]})
    leaf = report.start("section", task, {"id": "lone", "type": "Testcase", "name": "lone"})
    report.stop(leaf, {"result": Skipped})
    again = report.start("section", task, {"id": "lone__retry1", "type": "Testcase", "name": "lone"})
    report.stop(again, {"result": Passed, "supersedes": ["lone"]})
    _close(report, task, suite)
    return report


def deep_nesting():
    report, suite = _report()
    task, testcase, test = _task(report, suite)
    parent = test
    for depth in range(40):
        _steps(report, parent, 2)
        parent = report.start("section", parent, {"id": f"level{depth}", "type": "Step"})
    _steps(report, parent, 3)
    report.stop(task, {"result": Passed})  # closes everything still open inside it
    report.stop(suite, {})
    return report


TEXTS = ["é ü 中文 🎉", 'quote " backslash \\ slash /', "<tag> & 'apos' >", "]]> --> &amp;",
         "tab\there", "line\nbreak", "carriage\rreturn", "NUL \x00 escape \x1b[0m",
         "byte " + b"\xff".decode("utf-8", "surrogateescape"), "lone \ud800", "\ufffe\uffff",
         "\u2028 line separator", "", " "]


def unicode_texts():
    report, suite = _report()
    task, testcase, test = _task(report, suite, "Tâche-1")
    _steps(report, test, len(TEXTS), lambda number: {"name": TEXTS[number], "note": TEXTS[-number - 1]})
    for number, text in enumerate(TEXTS):
        ref = report.start("section", test, {"id": text, "type": text})
        report.stop(ref, {"result": Failed.clone(reason=text),
                          "logs": {"file": text, "begin": number, "size": 1}})
    _close(report, test, testcase, task, suite)
    return report


def errors():
    report, suite = _report()
    task, testcase, test = _task(report, suite)
    for number, result in enumerate([Failed.clone(reason="expected 3, got 4"),
                                     Errored.clone(reason="Traceback:\n  boom"),
                                     Errored.clone(reason="", data={"stage": "setup"}),
                                     Failed.clone(data="captured"), Failed, Skipped]):
        ref = report.start("section", test, {"id": f"s{number}", "type": "Step", "name": "s"})
        report.stop(ref, {"result": result})
    # a section whose task ended inside it: it has no result, its task's is errored
    report.start("section", test, {"id": "cut", "type": "Step", "name": "cut"})
    report.finalize_task("Task-1", Errored.clone(reason="killed"), "The task was killed")
    report.add_testsuite_detail("the job file failed", Errored)
    report.stop(suite, {})
    return report


def field_values():
    report, suite = _report()
    task, testcase, test = _task(report, suite)
    shapes = [{"name": None}, {"count": 7, "flag": True, "off": False, "none": None},
              {"big": 2**70, "negative": -12}, {"ratio": 0.5}, {"id": 17}, {"name": 3},
              {"list": [1, "two"]}, {"map": {"a": 1}}, {"map": {"__result__": "x"}},
              {"__datetime__": "now"}, {"superseded_by": "x"}, {"type": None}, {"type": True}]
    for number, fields in enumerate(shapes):
        ref = report.start("section", test, {"id": f"f{number}", "type": "Step", **fields})
        report.stop(ref, {"result": Passed})
    # no name, no type, no result, no log; a log that is not a slice
    bare = report.start("section", test, {"id": "bare"})
    report.stop(bare, {})
    odd = report.start("section", test, {"id": "odd", "type": "Step"})
    report.stop(odd, {"logs": {"file": "f", "begin": 0, "size": 1, "more": 2}})
    slice_of_text = report.start("section", test, {"id": "text slice", "type": "Step"})
    report.stop(slice_of_text, {"logs": {"file": "f", "begin": "0", "size": None}})
    extra = report.start("section", test, {"id": "extra", "type": "Step"})
    report.add_extra(extra, {"password": "hunter2", "note": "kept"})
    report.add_detail(extra, "a detail")
    report.stop(extra, {"result": Passed})
    _close(report, test, testcase, task, suite)
    return report


def odd_times():
    report, suite = _report(Clock(times=[1_766_000_000.0] + AWKWARD_TIMES * 4))
    task, testcase, test = _task(report, suite)
    _steps(report, test, len(AWKWARD_TIMES) * 2)
    report.start("section", test, {"id": "open", "type": "Step", "name": "still open"})
    report.start("task", suite, {"id": "Task-2"})
    report.finalize_task("Task-3", Errored, "never started", testscript="/tests/other.py")
    return report  # nothing stopped: sections without a stop time


def job_level_sections():
    report = Report()
    report.clock = Clock()
    pre = report.start("plugin", None, {"id": "pre", "type": "PreJobPlugin", "name": "Pre"})
    _steps(report, pre, 2)
    _steps(report, None, 2)  # sections outside the testsuite
    report.stop(pre, {"result": Passed})
    suite = report.start("testsuite", None, {"name": "job"})
    _steps(report, suite, 2)  # right in the testsuite
    report.stop(suite, {"result": Passed})
    return report


SHAPES = [plain_steps, many_tasks, retries, deep_nesting, unicode_texts, errors, field_values,
          odd_times, job_level_sections]


def _files(directory, report, staged):
    directory.mkdir()
    if staged:
        _, xml = output.write_results(str(directory), report, stage_xml=True)
        xml.commit()
    else:
        output.write_results(str(directory), report)
        output.write_xml(str(directory), report)
    return {path.name: path.read_bytes() for path in directory.iterdir()}


@pytest.mark.parametrize("staged", [True, False], ids=["in one walk", "each on its own"])
@pytest.mark.parametrize("shape", SHAPES, ids=lambda shape: shape.__name__)
def test_the_compiled_writer_gives_the_bytes_of_the_views(shape, staged, tmp_path, monkeypatch):
    report = shape()
    taken = []

    def counted(write):
        def counting(*arguments):
            texts = write(*arguments)
            taken.append(texts is not None)
            return texts
        return counting

    monkeypatch.setattr(output, "_report_text", types.SimpleNamespace(
        leaf_section=counted(_report_text.leaf_section),
        leaf_sections=counted(_report_text.leaf_sections)))
    compiled = _files(tmp_path / "compiled", report, staged)
    declining = lambda *arguments: None  # noqa: E731
    monkeypatch.setattr(output, "_report_text",
                        types.SimpleNamespace(leaf_section=declining, leaf_sections=declining))
    by_views = _files(tmp_path / "views", report, staged)

    assert sorted(compiled) == ["ResultsDetails.xml", "ResultsSummary.xml", "results.json"]
    for name, data in by_views.items():
        assert compiled[name] == data, name
    assert any(taken)  # the compiled writer wrote sections of every shape


@pytest.mark.parametrize("seconds", AWKWARD_TIMES + [0.0, 1e-7, 86_399.9999995, 951_782_400.5])
def test_a_sections_times_are_written_as_the_interpreter_writes_them(seconds, tmp_path):
    report, suite = _report(Clock(times=[seconds, seconds, seconds + 1.0004999]))
    ref = report.start("section", suite, {"id": "s", "type": "Step"})
    report.stop(ref, {"result": Passed})
    report.stop(suite, {})
    [section] = report.testsuite().children
    json_text, _ = _report_text.leaf_section(section, "job", 1)
    assert json_text == output._file_view(context_view(section))[:-1] + ',"sections":[],"plugins":[]}'
