"""The random fault injection of tools/fault_injection.py: a few runs from a fixed seed
agree with their exit status, and its check finds the disagreements it is there for."""

import importlib.util
import io
import json
import os
import pathlib
import random
import sys

import pytest

TOOL = pathlib.Path(__file__).parents[2] / "tools" / "fault_injection.py"


@pytest.fixture(scope="module")
def tool():
    spec = importlib.util.spec_from_file_location("fault_injection", TOOL)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # its dataclasses look their module up
    try:
        spec.loader.exec_module(module)
        yield module
    finally:
        del sys.modules[spec.name]


def test_a_few_runs_from_a_fixed_seed_agree_with_their_exit_status(tool):
    out = io.StringIO()
    assert tool.inject(runs=6, seed=2, workers=2, out=out) == 0, out.getvalue()
    assert "6 runs from seed 2" in out.getvalue()


def test_plans_draw_one_to_three_faults_of_distinct_families(tool):
    rng = random.Random(5)
    plans = [tool.make_plan(rng, number, tool.FAMILIES) for number in range(300)]
    assert len(tool.FAMILIES) == 19
    assert all(1 <= len(plan.faults) <= 3 and len(set(plan.faults)) == len(plan.faults)
               for plan in plans)
    assert {fault for plan in plans for fault in plan.faults} == {
        family.__name__ for family in tool.FAMILIES}


def write_run(directory, result, xunit_failures):
    os.makedirs(directory)
    results = {"result": {"__result__": result}, "summary": dict.fromkeys(
        ("passed", "passx", "failed", "skipped", "blocked", "errored", "aborted"), 0)}
    files = {
        "results.json": json.dumps(results),
        "ResultsDetails.xml": f"<testsuite result='{result}'/>",
        "ResultsSummary.xml": f"<summary result='{result}'/>",
        "xunit.xml": f"<testsuites><testsuite failures='{xunit_failures}' errors='0'/></testsuites>",
        "report.html": "P: 0, Px: 0, F: 0, S: 0, B: 0, E: 0, A: 0</table>",
        "TaskLog.job.html": f"<th>Result</th><td>{result.upper()}</td>",
        "rerun.results": "{}\n",
    }
    for name, text in files.items():
        with open(os.path.join(directory, name), "w") as stream:
            stream.write(text)


@pytest.mark.parametrize("status, result, xunit_failures, must_fail, found", [
    (0, "passed", 0, False, []),
    (1, "failed", 1, True, []),
    # a failure reported as success, or the reverse
    (1, "passed", 0, False, ["results.json says passed", "xunit.xml says passed"]),
    (0, "failed", 0, False, ["results.json says not passed"]),
    (0, "passed", 0, True, ["exit status 0 though a fault fails the run"]),
])
def test_the_check_finds_outputs_that_disagree_with_the_status(tool, tmp_path, status, result,
                                                               xunit_failures, must_fail, found):
    write_run(tmp_path / "run", result, xunit_failures)
    plan = tool.Plan(0, must_fail=must_fail)
    mail = f"    Result       : {result.upper()}\n"
    problems = tool.check(plan, status, "", str(tmp_path / "run"), [mail])
    for text in found:
        assert any(problem.startswith(text) for problem in problems), problems
    assert bool(problems) == bool(found), problems


def test_the_check_finds_files_cut_short_or_missing_unnamed(tool, tmp_path):
    write_run(tmp_path / "run", "passed", 0)
    with open(tmp_path / "run" / "results.json", "w") as stream:
        stream.write('{"result": {"__result__": "pas')
    os.remove(tmp_path / "run" / "rerun.results")
    problems = tool.check(tool.Plan(0), 0, "", str(tmp_path / "run"), None)
    assert [problem.split(":")[0] for problem in problems] == [
        "results.json does not parse", "rerun.results is missing and named nowhere on the console"]
