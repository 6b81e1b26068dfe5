"""The files a CI server reads, xunit.xml, report.html and the HTML log view, say what
the run's exit status says, however and whenever the run failed: in a retried
testcase, after they were first written, or before the post_job stage reached them."""

import os
import re
import xml.etree.ElementTree as ET

import pytest

from verdict_support import WAIT, run_job

# The run's own test script: one testcase whose setup and test do what the attempt
# says, attempt after attempt (a file beside the script counts them).
SCRIPT = '''
import os

from zelkor import morvit

ATTEMPTS = {attempts!r}
COUNTER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "attempts")


def attempt():
    with open(COUNTER, "a+") as stream:
        stream.seek(0)
        return ATTEMPTS[len(stream.read())]


class Flaky(morvit.Testcase):
    @morvit.setup
    def prepare(self):
        self.attempt = attempt()
        with open(COUNTER, "a") as stream:
            stream.write("+")
        if self.attempt == "skip":
            self.skipped("no device left")
        if self.attempt == "block":
            self.blocked("no port left")

    @morvit.test
    def check(self):
        if self.attempt == "lose the log":
            os.remove(os.path.join(os.environ["VERDICT_RUN_DIR"], "TaskLog.Task-1"))
        if self.attempt == "sleep":
            open(os.environ["VERDICT_STARTED"], "w").close()
            import time
            time.sleep(60)
        if self.attempt == "skip the test":
            self.skipped("the traffic generator is busy")
        assert self.attempt != "fail", "the link flaps"
'''

RETRY = ("--retry", "retries=1", "retry_wait=0")
WAITED = WAIT.format(max_runtime="")
# The job file leaves a directory where a later step of the run writes a file.
IN_THE_WAY = WAITED + "    os.mkdir(os.path.join(zelkor.ombrel.runtime.directory, {name!r}))\n"
# A decimal as the JUnit schemas of CI servers accept it: three places at most.
JUNIT_TIME = re.compile(r"\d+(\.\d{1,3})?")


def ci_run(workdir, mail_sink, attempts, ending=WAITED, options=("--html-logs",), env=None,
           **kwargs):
    return run_job(workdir, mail_sink, ending, options=options,
                   env=dict(env or {}, VERDICT_RUN_DIR=os.path.join(workdir, "run")),
                   script_text=SCRIPT.format(attempts=attempts), **kwargs)


def view_result(directory, job="verdict_job"):
    """The result the HTML log view shows; None when there is no view."""
    path = os.path.join(directory, f"TaskLog.{job}.html")
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as stream:
        [result] = re.findall(r"<th>Result</th><td[^>]*>([^<]*)</td>", stream.read())
    return result


def summary_counts(directory):
    """The counts report.html shows, by the letters it shows them with."""
    with open(os.path.join(directory, "report.html"), encoding="utf-8") as stream:
        return {letter: int(count) for letter, count in
                re.findall(r"\b(Px|P|F|S|B|E|A): (\d+)", stream.read())}


RESULT_LETTERS = {"passed": "P", "failed": "F", "blocked": "B"}


def failure_texts(xunit):
    return [(entry.get("message"), entry.text) for entry in xunit.iter()
            if entry.tag in ("failure", "error")]


def assert_ci_files_agree(run, directory=None):
    """xunit.xml, report.html and the HTML log view, in the run-information directory
    (or `directory`), say what the exit status says; the report files too."""
    directory = directory or run.run_dir
    passed = run.status == 0
    xunit = ET.parse(os.path.join(directory, "xunit.xml")).getroot()
    failures = int(xunit.get("failures")) + int(xunit.get("errors"))
    assert (failures == 0) == passed, run.output
    assert all(JUNIT_TIME.fullmatch(element.get("time")) for element in xunit.iter()
               if element.get("time") is not None)
    if "--html-logs" in run.done.args:
        assert (view_result(directory) in ("PASSED", "PASSX")) == passed
    summary = run.results["summary"]
    assert summary_counts(directory) == {
        "P": summary["passed"], "Px": summary["passx"], "F": summary["failed"],
        "S": summary["skipped"], "B": summary["blocked"], "E": summary["errored"],
        "A": summary["aborted"]}
    if passed:
        assert str(run.results["result"]) == "passed" and run.mail_result == "PASSED"
    else:
        run.assert_not_passed()
    assert not [name for name in os.listdir(directory) if name.endswith(".tmp")]
    return xunit


# ---------------------------------------------------------------- retried testcases


@pytest.mark.parametrize("attempts, status, counts", [
    # a retry that passes: the earlier attempts are no failure anywhere
    (["fail", "pass"], 0, {"P": 1}),
    (["fail", "fail", "pass"], 0, {"P": 1}),
    # one that ends otherwise keeps the failure that asked for it: a setup that passes
    # beside a skipped test tested nothing
    (["fail", "skip"], 1, {"F": 1}),
    (["fail", "block"], 1, {"B": 1}),
    (["fail", "skip the test"], 1, {"F": 1}),
    (["fail", "fail", "skip the test"], 1, {"F": 1}),
    # a testcase that fails every attempt counts once
    (["fail", "fail", "fail"], 1, {"F": 1}),
])
def test_a_retried_testcase_has_one_result_in_every_file(workdir, mail_sink, attempts, status,
                                                         counts):
    run = ci_run(workdir, mail_sink, attempts,
                 options=("--html-logs", "--retry", f"retries={len(attempts) - 1}",
                          "retry_wait=0"))
    assert run.status == status, run.output
    xunit = assert_ci_files_agree(run)
    ids = ["Flaky"] + [f"Flaky__retry{number}" for number in range(1, len(attempts))]
    last = ids[-1]
    cases = [case.get("name") for case in xunit.iter("testcase")]
    assert cases[-len(ids):] == [f"{number:03}_{id}" for number, id in enumerate(ids, 1)]
    # counted once, with the result it ends with: the summary, report.html, the mail
    shown = dict.fromkeys(("P", "Px", "F", "S", "B", "E", "A"), 0) | counts
    assert summary_counts(run.run_dir) == shown
    for title in ("Overall Stats", "Section Stats"):
        assert f"    Failed     : {shown['F']}" in run.mail_section(title)
    [result] = [name for name, letter in RESULT_LETTERS.items() if counts.get(letter)]
    [task] = run.details_xml.findall("task")
    sections = task.findall("section")
    assert [section.get("result") for section in sections][-1] == result
    # every attempt before the last names it, in the report and in xunit.xml
    for section in sections[:-1]:
        assert section.findtext("detail") == f"Superseded by its retry {last}, which {result}"
    assert [entry.get("message") for entry in xunit.iter("skipped")
            if "superseded" in entry.get("message")] == [
        f"Test {section.get('result')}, superseded by its retry {last}" for section in sections[:-1]]
    [[testcase]] = [record["testcases"] for record in run.rerun_results().values()]
    assert testcase == {"name": "Flaky", "result": result.upper()}
    assert (task.get("result") == "passed") == (status == 0)


# ---------------------------------------------------------------- results of xunit.xml


@pytest.mark.parametrize("attempts, ending, options, reason", [
    # no testcase passed: a run that is not passed
    (["skip"], WAITED, (), "no device left"),
    (["block"], WAITED, (), "no port left"),
    # killed by max_runtime inside the testcase, which has neither result nor log
    (["sleep"], WAIT.format(max_runtime="max_runtime=3"), ("--html-logs", "--xunit-include-logs"),
     "has exceeded its max runtime"),
])
def test_a_run_that_did_not_pass_shows_ci_an_error_saying_why(workdir, mail_sink, attempts, ending,
                                                              options, reason):
    run = ci_run(workdir, mail_sink, attempts, ending, options)
    assert run.status == 1, run.output
    xunit = assert_ci_files_agree(run)
    assert any(reason in (text or "") for _, text in failure_texts(xunit)), failure_texts(xunit)


def test_an_unreadable_log_leaves_the_case_with_a_note(workdir, mail_sink):
    # (the HTML log view of such a run fails its stage: its log slices are the view)
    run = ci_run(workdir, mail_sink, ["lose the log"], options=("--xunit-include-logs",))
    assert run.status == 0, run.output
    xunit = assert_ci_files_agree(run)
    [case] = xunit.iter("testcase")
    assert case.get("name") == "001_Flaky"
    assert case.findtext("system-out").startswith("The log of this testcase could not be read: ")


# ---------------------------------------------------------------- the view says why

VIEW_REASONS = {
    # name: (attempts, job file ending, environment, what the view shows at its top,
    #        what it shows for the task)
    "a post_job plugin before the view": (
        ["pass"], WAITED, {"VERDICT_FAIL_AT": "post_job"},
        ["Trouble", "post_job", "RuntimeError: archive disk full"], []),
    "a post_job plugin after the view": (
        ["fail"], IN_THE_WAY.format(name="rerun.results"), {},
        ["RerunPlugin", "post_job", "IsADirectoryError"], ["the link flaps"]),
    "a pre_task plugin": (
        ["pass"], WAITED, {"VERDICT_FAIL_AT": "pre_task", "VERDICT_HOW": "raise"},
        [], ["Trouble", "pre_task", "RuntimeError: no console on the device"]),
    "killed by max_runtime": (
        ["sleep"], WAIT.format(max_runtime="max_runtime=3"), {}, [],
        ["has exceeded its max runtime"]),
}


@pytest.mark.parametrize("failure", VIEW_REASONS)
def test_the_view_says_why_the_run_failed(workdir, mail_sink, failure):
    attempts, ending, env, at_the_top, for_the_task = VIEW_REASONS[failure]
    run = ci_run(workdir, mail_sink, attempts, ending, env=env)
    assert run.status == 1, run.output
    assert_ci_files_agree(run)
    with open(run.path("TaskLog.verdict_job.html"), encoding="utf-8") as stream:
        page = stream.read()
    top, _, task = page.partition("<h2")
    for text in at_the_top:
        assert text in top, top
    for text in for_the_task:
        assert text in task, task
    # every section has a result, the one the task was killed in too
    results = re.findall(r'<span class="result-([^"]*)">([^<]*)</span>', task)
    assert results and all(name and shown.strip() for name, shown in results), results


# ---------------------------------------------------------------- failures after post_job wrote


def test_a_plugin_failing_after_the_ci_files_were_written(workdir, mail_sink):
    # the rerun plugin, later in post_job than the CI files, cannot write rerun.results
    run = ci_run(workdir, mail_sink, ["pass"], IN_THE_WAY.format(name="rerun.results"),
                 options=("--xunit", "ci", "--html-logs", "ci"))
    assert run.status == 1, run.output
    for directory in (run.run_dir, os.path.join(workdir, "ci")):
        xunit = assert_ci_files_agree(run, directory)
        assert any("RerunPlugin" in (text or "") for _, text in failure_texts(xunit))
    assert view_result(run.run_dir) == "ERRORED"


def test_ci_files_that_showed_a_failure_count_a_later_one(workdir, mail_sink):
    # a task failed, so the files showed a failure; then the rerun plugin fails
    run = ci_run(workdir, mail_sink, ["fail"], IN_THE_WAY.format(name="rerun.results"),
                 options=("--xunit", "ci", "--html-logs", "ci"))
    assert run.status == 1, run.output
    assert run.results["summary"]["errored"] == 1
    for directory in (run.run_dir, os.path.join(workdir, "ci")):
        xunit = assert_ci_files_agree(run, directory)
        assert any("RerunPlugin" in (text or "") for _, text in failure_texts(xunit))


def test_report_files_that_cannot_be_written(workdir, mail_sink):
    run = ci_run(workdir, mail_sink, ["pass"], IN_THE_WAY.format(name="results.json"),
                 reported=False)
    assert run.status == 1, run.output
    # the mail reports the run's crash: the report files were not written
    assert "IsADirectoryError" in run.mail and "results.json" in run.mail
    [(message, text)] = failure_texts(ET.parse(run.path("xunit.xml")).getroot())
    assert message == "Test errored"
    assert text.startswith(
        "The report files could not be written: ReportError: IsADirectoryError: ")
    # no summary or view can be made without the report: neither stays, and both are named
    assert sorted(name for name in os.listdir(run.run_dir) if name.endswith("html")) == []
    for text in (run.output, run.mail):
        assert ("report.html is not written: the run's report could not be read back (The "
                "report files could not be written: ") in text
        assert ("The HTML log view TaskLog.verdict_job.html is not written: the run's report "
                "could not be read back (The report files could not be written: ") in text


# ---------------------------------------------------------------- a failed pre_job stage


def test_a_failed_pre_job_stage_replaces_an_earlier_builds_files(workdir, mail_sink):
    ci = os.path.join(workdir, "ci")
    earlier = ci_run(workdir, mail_sink, ["pass"], options=("--xunit", "ci", "--html-logs", "ci"))
    assert earlier.status == 0 and view_result(ci) == "PASSED"
    mail_sink.envelopes.clear()
    run = ci_run(workdir, mail_sink, ["pass"], options=("--xunit", "ci", "--html-logs", "ci"),
                 env={"VERDICT_FAIL_AT": "pre_job"})
    assert run.status == 1, run.output
    assert run.results["tasks"] == []
    for directory in (run.run_dir, ci):
        xunit = assert_ci_files_agree(run, directory)
        assert [suite.get("name") for suite in xunit] == ["0_verdict_job"]
        [(_, text)] = failure_texts(xunit)
        assert "Plugin 'Trouble' failed in pre_job" in text


def test_a_ci_file_that_cannot_be_written_is_named_in_the_mail(workdir, mail_sink):
    # the directory asked for is a file: neither post_job nor the end of the run can write
    # there, while the run-information directory has the files, failed
    with open(os.path.join(workdir, "ci"), "w") as stream:
        stream.write("not a directory")
    run = ci_run(workdir, mail_sink, ["pass"], options=("--xunit", "ci"))
    assert run.status == 1, run.output
    xunit = assert_ci_files_agree(run)
    assert any("XunitPlugin (PostJobPlugin)" in (text or "") for _, text in failure_texts(xunit))
    section = run.mail_section("!!! Exception in Plugin - XunitPlugin (show_failed_run) !!!")
    assert "NotADirectoryError" in section and "ci/xunit.xml" in section
    assert "XunitPlugin could not write its files for the run's result" in run.output
