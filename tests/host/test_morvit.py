import os
import pathlib
import re
import textwrap
import types

import pytest

from zelkor.morvit import Main, MVReporter
from zelkor.morvit.datafile.loader import DatafileLoader
from zelkor.morvit.datafile.schema import SchemaError, retry_datafile_schema
from zelkor.morvit.retry import RETRY_PATTERN
from zelkor.reporter import Explorer

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples" / "scripts"


@pytest.fixture
def engine(report, tmp_path):
    """Runs a script (a path, or source text written to a file) as a task; gives
    the returned result and the task as the report holds it."""
    _, client = report

    def run(script, task_id="Task-1", **kwargs):
        if not isinstance(script, pathlib.Path):
            path = tmp_path / f"{task_id}_script.py"
            path.write_text(textwrap.dedent(script))
            script = path
        reporter = MVReporter(client=client, sabrin_dir=str(tmp_path), task_id=task_id)
        result = Main().run(testable=str(script), reporter=reporter, **kwargs)
        task = next(t for t in Explorer(client).tasks if t.id == task_id)
        return result, task

    return run


def _results(sections):
    return [(s.id, str(s.result)) for s in sections]


def _slice(task, section):
    """The section's log text as readers take it: seek to `begin` (bytes), read
    `size` characters."""
    with open(task.logfile, encoding="utf-8") as stream:
        stream.seek(section.logs.begin)
        return stream.read(section.logs.size)


@pytest.mark.parametrize("script, result, sections, nested", [
    ("interfaces_up.py", "passed",
     [("common_setup", "passed"), ("InterfaceState", "passed"), ("InterfaceAddressing", "passed"),
      ("common_cleanup", "passed")],
     {"InterfaceState": [("link_interfaces_up", "passed")]}),
    ("routes_present.py", "failed",
     [("common_setup", "passed"), ("LoopbackReachability", "failed"), ("common_cleanup", "passed")],
     {"LoopbackReachability": [("pick_peers", "passed"), ("route_to_peer_loopback", "failed"),
                               ("nothing_to_undo", "passed")]}),
    ("ospf_neighbors.py", "passed",
     [("common_setup", "passed"), ("OspfNeighbors", "skipped"), ("StaticRoutesOnly", "passed"),
      ("common_cleanup", "passed")],
     {"OspfNeighbors": [("need_ospf", "skipped"), ("neighbors_full", "skipped")]}),
])
def test_example_scripts(engine, script, result, sections, nested):
    returned, task = engine(EXAMPLES / script)
    assert str(returned) == result == str(task.result)
    assert task.testscript == str(EXAMPLES / script)
    assert _results(task.sections) == sections
    for section in task.sections:
        if section.id in nested:
            assert _results(section.sections) == nested[section.id]


def test_section_log_slices_hold_exactly_their_own_records(engine):
    _, task = engine(EXAMPLES / "routes_present.py")
    testcase = task.sections[1]
    test = testcase.sections[1]
    text = _slice(task, test)
    assert re.match(r"\S+ \S+: INFO: zelkor.morvit: \+-+\+\n\|\s+Starting section route_to_peer_loopback", text)
    assert text.endswith("The result of section route_to_peer_loopback is => FAILED\n")
    assert "edge-1 reaches 10.255.0.2" in text and "pick_peers" not in text
    first, second = test.sections
    assert _slice(task, first).endswith("The result of step 1: edge-1 routes to edge-2's loopback is => PASSED\n")
    assert "edge-2 has no route to 10.255.0.1" in _slice(task, second)
    assert "edge-2 has no route" not in _slice(task, first)
    # Slices nest and follow one another.
    assert testcase.logs.begin <= test.logs.begin and \
        test.logs.begin + test.logs.size <= testcase.logs.begin + testcase.logs.size
    whole = pathlib.Path(task.logfile).read_text()
    assert "".join(_slice(task, s) for s in task.sections) == whole
    assert test.logs.file == f"TaskLog.{task.id}"


MULTI_BYTE_SCRIPT = """
    import logging
    from zelkor import morvit

    log = logging.getLogger("script")

    class Caf\u00e9(morvit.Testcase):
        @morvit.test
        def d\u00e9j\u00e0_vu(self, steps):
            log.info("r\u00e9sum\u00e9 \u2713 \u8def\u7531\u5668")
            with steps.start("\u00e9tape \U0001F600") as step:
                log.info("\U0001F680 line one\\r\\n\u00fc line two")

        @morvit.test
        def after(self):
            log.info("\u041c\u0430\u0440\u0448\u0440\u0443\u0442 \U0001F4E1")
"""


def _section_text(whole, title):
    """The records from the one that opens the section titled `title` (a banner
    for sections, one line for steps) to the one that gives its result."""
    opening = rf"^(?:[^\n]*\+-+\+\n\|\s*|[^\n]*: )Starting {re.escape(title)}"
    closing = rf"The result of {re.escape(title)} is => \w+\n"
    return re.search(f"{opening}.*?{closing}", whole, re.M | re.S).group()


def test_slices_of_multi_byte_records_hold_exactly_their_section(engine):
    _, task = engine(MULTI_BYTE_SCRIPT)
    whole = pathlib.Path(task.logfile).read_text(encoding="utf-8")
    assert "r\u00e9sum\u00e9 \u2713 \u8def\u7531\u5668" in whole  # written as it is, not escaped
    testcase = task.sections[0]
    first, second = testcase.sections
    step = first.sections[0]
    for section, title in [(testcase, "section Caf\u00e9"), (first, "section d\u00e9j\u00e0_vu"),
                           (step, "step 1: \u00e9tape \U0001F600"), (second, "section after")]:
        assert _slice(task, section) == _section_text(whole, title)
    # A CR LF in a record reads as one line feed, and counts as one character.
    assert "\U0001F680 line one\n\u00fc line two" in _slice(task, step)


def test_script_with_syntax_error_gives_errored_task(engine):
    result, task = engine("def broken(:\n")
    assert str(result) == "errored" == str(task.result)
    assert "SyntaxError" in result.data and task.sections == []
    assert "SyntaxError" in task.details[0]
    assert "SyntaxError" in pathlib.Path(task.logfile).read_text()


SCRIPT_WITH_RESULTS = """
    from zelkor import morvit

    class CommonSetup(morvit.CommonSetup):
        @morvit.subsection
        def store(self):
            self.parameters["device"] = "r1"

    class Explicit(morvit.Testcase):
        @morvit.test
        def known_issue(self):
            self.passx("known issue")
        @morvit.test
        def no_licence(self):
            self.blocked("no licence")
        @morvit.test
        def operator_stop(self):
            self.aborted("operator stop")
        @morvit.test
        def crash(self):
            {}["missing"]
        @morvit.test
        def uses_parameters(self, device, label, steps):
            with steps.start("device from the common setup"):
                assert device == "r1"
            with steps.start("label from the run"):
                assert label == "nightly"
        @morvit.test
        def needs_unknown(self, nowhere):
            pass

    class StopsEarly(morvit.Testcase):
        @morvit.test
        def critical_step(self, steps):
            with steps.start("must pass", continue_=False):
                assert False, "link down"
            with steps.start("never reached"):
                pass

    class BrokenSetup(morvit.Testcase):
        @morvit.setup
        def setup(self):
            raise RuntimeError("no session")
        @morvit.test
        def test(self):
            pass
        @morvit.cleanup
        def cleanup(self):
            pass
"""


def test_results_from_what_the_script_does(engine):
    result, task = engine(SCRIPT_WITH_RESULTS, label="nightly")
    explicit, stops, broken = task.sections[1:4]
    assert _results(explicit.sections) == [
        ("known_issue", "passx"), ("no_licence", "blocked"), ("operator_stop", "aborted"),
        ("crash", "errored"),
        ("uses_parameters", "passed"), ("needs_unknown", "errored")]
    assert explicit.sections[0].result.reason == "known issue"
    assert explicit.sections[3].result.reason == "KeyError: 'missing'"
    assert "needs the parameter 'nowhere'" in explicit.sections[5].result.reason
    assert _results(stops.sections) == [("critical_step", "failed")]
    assert _results(stops.sections[0].sections) == [("1", "failed")]
    assert _results(broken.sections) == [("setup", "errored"), ("test", "blocked"), ("cleanup", "passed")]
    assert str(result) == "errored"


BLOCKING_COMMON_SETUP = """
    from zelkor import morvit

    class CommonSetup(morvit.CommonSetup):
        @morvit.subsection
        def connect(self):
            assert False, "r1 unreachable"
        @morvit.subsection
        def configure(self):
            pass

    class First(morvit.Testcase):
        @morvit.test
        def test(self):
            pass

    class CommonCleanup(morvit.CommonCleanup):
        @morvit.subsection
        def disconnect(self):
            pass
"""


def test_failed_common_setup_blocks_the_testcases(engine):
    result, task = engine(BLOCKING_COMMON_SETUP)
    assert _results(task.sections) == [("common_setup", "failed"), ("First", "blocked"),
                                       ("common_cleanup", "passed")]
    assert _results(task.sections[0].sections) == [("connect", "failed"), ("configure", "blocked")]
    assert str(result) == "blocked"


SELECTABLE = """
    from zelkor import morvit

    class CommonSetup(morvit.CommonSetup):
        @morvit.subsection
        def s(self):
            pass

    class tc_a(morvit.Testcase):
        groups = ["bgp"]
        @morvit.test
        def t(self):
            pass

    class tc_b(morvit.Testcase):
        groups = ["ospf", "sanity"]
        @morvit.test
        def t(self):
            pass

    class CommonCleanup(morvit.CommonCleanup):
        @morvit.subsection
        def s(self):
            pass
"""


class _Matcher:
    def __init__(self, names):
        self.names = set(names)

    def __call__(self, *ids):
        return any(i in self.names for i in ids)


@pytest.mark.parametrize("kwargs, chosen", [
    ({}, ["common_setup", "tc_a", "tc_b", "common_cleanup"]),
    ({"uids": _Matcher(["tc_b", "common_setup", "common_cleanup"]), "groups": None},
     ["common_setup", "tc_b", "common_cleanup"]),
    ({"uids": _Matcher(["tc_a"])}, ["tc_a"]),
    ({"groups": lambda group: group == "sanity"}, ["common_setup", "tc_b", "common_cleanup"]),
])
def test_section_selection(engine, kwargs, chosen):
    _, task = engine(SELECTABLE, **kwargs)
    assert [s.id for s in task.sections] == chosen


def test_datafile_gives_parameters_and_groups(engine, tmp_path):
    datafile = tmp_path / "data.yaml"
    datafile.write_text("parameters:\n  vrf: blue\ntestcases:\n  tc_a:\n    groups: [smoke]\n"
                        "    parameters:\n      vrf: red\n")
    script = SELECTABLE.replace("def t(self):\n            pass",
                                "def t(self, vrf):\n            assert vrf == self.expected")
    script = script.replace('groups = ["bgp"]', 'groups = ["bgp"]\n        expected = "red"')
    script = script.replace('groups = ["ospf", "sanity"]', 'groups = ["ospf"]\n        expected = "blue"')
    _, task = engine(script, datafile=str(datafile), groups=lambda group: group in ("smoke", "ospf"))
    assert _results(task.sections) == [("common_setup", "passed"), ("tc_a", "passed"),
                                       ("tc_b", "passed"), ("common_cleanup", "passed")]


def test_bad_datafile_gives_errored_task(engine, tmp_path):
    datafile = tmp_path / "data.yaml"
    datafile.write_text("paramaters: {}\n")
    result, task = engine(SELECTABLE, datafile=str(datafile))
    assert str(result) == "errored" and "unknown key(s): paramaters" in result.data


FLAKY = """
    from zelkor import morvit

    attempts = []

    class Flaky(morvit.Testcase):
        @morvit.test
        def t(self):
            attempts.append(1)
            assert len(attempts) > 2, "not yet"
"""


@pytest.mark.parametrize("settings, ids, result", [
    ({"retries": 3, "retry_wait": 0}, ["Flaky", "Flaky__retry1", "Flaky__retry2"], "passed"),
    ({"retries": 1, "retry_wait": 0}, ["Flaky", "Flaky__retry1"], "failed"),
    ({"retries": 3, "retry_wait": 0, "section_results": ["errored"]}, ["Flaky"], "failed"),
    ({"retries": 3, "retry_wait": 0, "sections": ["Other"]}, ["Flaky"], "failed"),
])
def test_retry(engine, settings, ids, result):
    runtime = types.SimpleNamespace(retry_data=DatafileLoader(retry_datafile_schema).load(settings))
    returned, task = engine(FLAKY, runtime=runtime)
    assert [s.id for s in task.sections] == ids
    assert {RETRY_PATTERN.sub("", s.id) for s in task.sections} == {"Flaky"}
    assert str(returned) == result


ATTEMPTS = """
    from zelkor import morvit

    OUTCOMES = {outcomes!r}
    attempts = []

    class Flaky(morvit.Testcase):
        @morvit.setup
        def prepare(self):
            attempts.append(OUTCOMES[len(attempts)])
            if attempts[-1] == "skip":
                self.skipped("no device left")
            if attempts[-1] == "block":
                self.blocked("no port left")

        @morvit.test
        def t(self):
            if attempts[-1] == "skip the test":
                self.skipped("no traffic generator")
            assert attempts[-1] != "fail", "not yet"
"""


@pytest.mark.parametrize("outcomes, result, superseded, counted", [
    # a retry that passes supersedes every attempt before it: they count no more
    (["fail", "pass"], "passed", ["Flaky__retry1", None], {"passed": 1}),
    (["fail", "fail", "pass"], "passed", ["Flaky__retry2", "Flaky__retry2", None], {"passed": 1}),
    # one that ends otherwise keeps the failure that asked for it: the last attempt holds
    # the worst of them, and the testcase counts once
    (["fail", "skip"], "failed", ["Flaky__retry1", None], {"failed": 1}),
    (["fail", "block"], "blocked", ["Flaky__retry1", None], {"blocked": 1}),
    # a passed setup beside a skipped test tested nothing: no pass
    (["fail", "skip the test"], "failed", ["Flaky__retry1", None], {"failed": 1}),
    (["fail", "fail", "fail", "fail"], "failed", ["Flaky__retry3"] * 3 + [None], {"failed": 1}),
])
def test_retried_testcase_has_one_result(engine, report, outcomes, result, superseded, counted):
    _, client = report
    runtime = types.SimpleNamespace(retry_data=DatafileLoader(retry_datafile_schema).load(
        {"retries": 3, "retry_wait": 0}))
    returned, task = engine(ATTEMPTS.format(outcomes=outcomes), runtime=runtime)
    assert str(returned) == str(task.result) == result
    ids = ["Flaky"] + [f"Flaky__retry{n}" for n in range(1, len(superseded))]
    # each attempt is named as its id, so the report's readers tell them apart
    assert [(s.id, s.name) for s in task.sections] == list(zip(ids, ids))
    assert [s.get("superseded_by") for s in task.sections] == superseded
    assert str(task.sections[-1].result) == result
    for section, by in zip(task.sections, superseded):
        assert section.details == ([f"Superseded by its retry {by}, which {result}"] if by else [])
    summary = Explorer(client).summary
    assert {name: summary[name] for name in counted} == counted
    assert summary.total == sum(counted.values())


@pytest.mark.parametrize("settings, expected", [
    ({}, {"retries": 3, "retry_wait": 10, "sections": None, "section_results": ["failed", "errored"]}),
    ({"retries": 2, "retry_wait": 0.5, "sections": ["a"]},
     {"retries": 2, "retry_wait": 0.5, "sections": ["a"], "section_results": ["failed", "errored"]}),
])
def test_retry_schema_accepts(settings, expected):
    assert DatafileLoader(retry_datafile_schema).load(settings) == expected


@pytest.mark.parametrize("settings, message", [
    ({"retries": ["-1"]}, "expected int, got list"),
    ({"retries": -1}, "number of retries"),
    ({"retries": True}, "expected int, got bool"),
    ({"bogus": 1}, "unknown key"),
    ({"section_results": ["great"]}, "result names"),
    ({"sections": [1]}, r"sections\[0\]"),
])
def test_retry_schema_refuses(settings, message):
    with pytest.raises(SchemaError, match=message):
        DatafileLoader(retry_datafile_schema).load(settings)


def test_engine_writes_through_the_managed_task_log(engine, tmp_path):
    import logging

    from zelkor.log import managed_handlers

    tasklog = managed_handlers.tasklog
    path = str(tmp_path / "TaskLog.managed")
    tasklog.changeFile(path)
    logging.root.addHandler(tasklog)
    try:
        _, task = engine(EXAMPLES / "interfaces_up.py", task_id="Task-9")
    finally:
        logging.root.removeHandler(tasklog)
        tasklog.close()
    assert task.logfile == path and not os.path.exists(tmp_path / "TaskLog.Task-9")
    assert task.sections[0].logs.file == "TaskLog.managed"
    assert "Collected the interfaces" in _slice(task, task.sections[0])
