"""Whole `zelkor run job` runs: the outputs built from counts (the summary file's
counters, results.json's summary, report.html, the HTML log view, the mail's subject
and Overall Stats) agree with the exit status, however the run failed; reruns pick up
what failed; records follow their task, not its id."""

import os
import re

import pytest
import yaml

from entry_support import write
from verdict_support import PASSING, WAIT, run_job

HTML_LOGS = ("--html-logs",)
FAILURES = ("failed", "errored", "aborted", "blocked")

OK_SCRIPT = '''
from zelkor import morvit


class Holds(morvit.Testcase):
    @morvit.test
    def check(self):
        pass
'''

SKIPPED_SCRIPT = '''
from zelkor import morvit


class NoDevice(morvit.Testcase):
    @morvit.setup
    def setup(self):
        self.skipped("no device in this lab")

    @morvit.test
    def check(self):
        pass
'''

THREE_TASKS = '''
import os

from zelkor.ombrel import Task

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    tasks = [Task(testscript=os.path.join(HERE, name)) for name in ("script.py", "ok.py", "ok.py")]
    for task in tasks:
        task.start()
    for task in tasks:
        task.wait()
'''

NEVER_STARTED = '''
import os

from zelkor.ombrel import Task, run

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    run(testscript=os.path.join(HERE, "ok.py"))
    Task(testscript=os.path.join(HERE, "ok.py"))
'''

HALTED = '''
import os

from zelkor.ombrel import run

HERE = os.path.dirname(os.path.abspath(__file__))


class Halt(BaseException):
    """Neither an Exception nor an exit request the interpreter knows."""


def main():
    run(testscript=os.path.join(HERE, "ok.py"))
    raise Halt("operator pulled the plug")
'''

JOB_WITH = '''
import os

from zelkor.ombrel import run

HERE = os.path.dirname(os.path.abspath(__file__))


{main}:
    run(testscript=os.path.join(HERE, "ok.py"))
'''

WAITED = WAIT.format(max_runtime="")


# ---------------------------------------------------------------- reading the outputs


def html_view_result(run):
    with open(run.path("TaskLog.verdict_job.html"), encoding="utf-8") as stream:
        page = stream.read()
    return re.search(r"<tr><th>Result</th><td[^>]*>([^<]*)</td>", page).group(1)


def report_html_counts(run):
    with open(run.path("report.html"), encoding="utf-8") as stream:
        page = stream.read()
    counts = {name: int(value) for name, value in re.findall(r"\b(P|Px|F|S|B|E|A): (\d+)", page)}
    counts["rate"] = float(re.search(r"Success Rate</b>: ([\d.]+)%", page).group(1))
    return counts


def mail_overall_stats(run):
    stats = run.mail_section("Ombrel Report").split("Overall Stats\n", 1)[1].split("\n\n")[0]
    counts = dict(re.findall(r"^ +(\w+) +: (\d+)$", stats, re.MULTILINE))
    rate = re.search(r"^Success Rate +: ([\d.]+) %$", run.mail, re.MULTILINE).group(1)
    return {name.lower(): int(value) for name, value in counts.items()}, float(rate)


def summary_counters(run):
    return {element.tag: int(element.text) for element in run.summary_xml}


def assert_counts_say_not_passed(run, sink):
    """Every output built from counts shows a failure, as the exit status does."""
    run.assert_not_passed()
    counters = summary_counters(run)
    assert sum(counters[name] for name in FAILURES) > 0, counters
    summary = run.results["summary"]
    assert sum(summary[name] for name in FAILURES) > 0 and summary["success_rate"] < 100
    html = report_html_counts(run)
    assert html["F"] + html["E"] + html["A"] + html["B"] > 0 and html["rate"] < 100, html
    assert html_view_result(run).lower() not in PASSING
    stats, rate = mail_overall_stats(run)
    assert sum(stats[name] for name in FAILURES) > 0 and rate < 100, stats
    [message] = sink.messages
    total, passed, passx = re.search(r"total: (\d+) \(P:(\d+), PX:(\d+),", message["Subject"]).groups()
    assert int(total) > int(passed) + int(passx), message["Subject"]


# ---------------------------------------------------------------- a failure beside the sections

FAILED_RUNS = {
    # name: (job file, job file ending, script action, environment, options, Ctrl+C, why)
    "one of three tasks killed in a section": (
        THREE_TASKS, "", "sigkill", {}, (), False, "its process was killed by SIGKILL"),
    "os._exit in a section": (None, WAITED, "exit", {}, (), False, "its process exited with code 0"),
    "max_runtime in a section": (None, WAIT.format(max_runtime="max_runtime=2"), "sleep", {}, (),
                                 False, "has exceeded its max runtime of '2' seconds"),
    "Ctrl+C in a section": (None, WAITED, "sleep", {}, (), True, "Jobfile aborted due to Ctrl+C input"),
    "failing post_task plugin": (None, WAITED, "pass",
                                 {"VERDICT_FAIL_AT": "post_task", "VERDICT_HOW": "raise"}, (), False,
                                 "RuntimeError: trace collection failed"),
    "post_task plugin fails the task": (None, WAITED, "pass",
                                        {"VERDICT_FAIL_AT": "post_task", "VERDICT_HOW": "fail"}, (),
                                        False, "the trace shows a crash"),
    "job file raises after its task": (None, WAITED + "    raise ValueError('after the task')\n",
                                       "pass", {}, (), False, "ValueError: after the task"),
    "job file syntax error": ("def main(:\n", "", "pass", {}, (), False, "SyntaxError"),
    "main(a, b)": ("def main(a, b):\n    pass\n", "", "pass", {}, (), False,
                   "main() missing 2 required positional arguments"),
    "failing post_job plugin": (None, WAITED, "pass", {"VERDICT_FAIL_AT": "post_job"}, (), False,
                                "RuntimeError: archive disk full"),
    "dangling task": (None, "", "sleep", {}, (), False, "The following dangling tasks have been found"),
    "empty main()": ("def main():\n    pass\n", "", "pass", {}, (), False,
                     "ran no task: main() returned without starting a task"),
    "async def main()": (JOB_WITH.replace("{main}", "async def main()"), "", "pass", {}, (), False,
                         "its main() returned a coroutine, which is never run"),
    "--task-uids matching nothing": (
        JOB_WITH.replace("{main}", "def main()"), "", "pass", {}, ("--task-uids", "Or('Task-9')"),
        False, "every task it made (1) was left out by the task filter (--task-uids)"),
    "task built, never started": (NEVER_STARTED, "", "pass", {}, (), False,
                                  "Task 'Task-2' was built but never started"),
    "BaseException from main()": (HALTED, "", "pass", {}, (), False,
                                  "was ended by Halt: operator pulled the plug"),
}


@pytest.mark.parametrize("name", FAILED_RUNS)
def test_a_failure_beside_the_sections_shows_in_every_count(workdir, mail_sink, name):
    jobfile, ending, action, env, options, interrupt, why = FAILED_RUNS[name]
    write(workdir, "ok.py", OK_SCRIPT)
    extra = {} if jobfile is None else {"jobfile_text": jobfile}
    run = run_job(workdir, mail_sink, ending, action, env=env, options=HTML_LOGS + options,
                  interrupt=interrupt, **extra)
    assert run.status == 1, run.output
    assert_counts_say_not_passed(run, mail_sink)
    # the reason is in the report files and (but for a task's plugin, which has no mail
    # section of its own) in the mail, whose summary is also printed
    assert why in run.details_text(), run.output
    assert why in run.mail or env.get("VERDICT_FAIL_AT") == "post_task"
    assert "Overall Stats" in run.output


def test_an_all_skipped_run_never_says_passed(workdir, mail_sink):
    write(workdir, "ok.py", SKIPPED_SCRIPT)
    run = run_job(workdir, mail_sink, "", jobfile_text=JOB_WITH.replace("{main}", "def main()"),
                  options=HTML_LOGS)
    assert run.status == 1, run.output
    assert str(run.results["result"]) == run.summary_xml.get("result") == "skipped"
    assert html_view_result(run) == run.mail_result == "SKIPPED"
    stats, rate = mail_overall_stats(run)
    assert (stats["skipped"], stats["passed"], rate) == (1, 0, 0)
    assert report_html_counts(run)["rate"] == 0


def test_a_passing_run_says_passed_in_every_count(workdir, mail_sink):
    write(workdir, "ok.py", OK_SCRIPT)
    run = run_job(workdir, mail_sink, "", "pass", jobfile_text=THREE_TASKS, options=HTML_LOGS)
    assert run.status == 0, run.output
    assert summary_counters(run)["passed"] == 3 and run.results["summary"]["success_rate"] == 100
    assert html_view_result(run) == run.mail_result == "PASSED"
    assert mail_overall_stats(run) == (dict(passed=3, passx=0, failed=0, aborted=0, blocked=0,
                                            skipped=0, errored=0), 100)
    assert report_html_counts(run)["rate"] == 100


# ---------------------------------------------------------------- tasks that share an id

TWINS = '''
import os

from zelkor.ombrel import Task

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    twins = [Task(testscript=os.path.join(HERE, name), taskid="twin") for name in ("script.py", "ok.py")]
    for task in twins:
        task.start()
    for task in twins:
        task.wait()
'''


def test_a_kill_is_recorded_on_the_task_killed_not_on_its_twin(workdir, mail_sink):
    write(workdir, "ok.py", OK_SCRIPT)
    run = run_job(workdir, mail_sink, "", "sigkill", jobfile_text=TWINS, options=HTML_LOGS)
    assert run.status == 1, run.output
    assert_counts_say_not_passed(run, mail_sink)
    tasks = {task["name"]: task for task in run.results["tasks"]}
    assert set(tasks) == {"script.py", "ok.py"}
    killed, twin = tasks["script.py"], tasks["ok.py"]
    assert str(killed["result"]) == "errored" and "killed by SIGKILL" in killed["result"].reason
    assert killed["details"] == ["Task 'twin' ended without recording its result: "
                                 "its process was killed by SIGKILL."]
    assert (str(twin["result"]), twin["details"]) == ("passed", [])
    assert [str(section["result"]) for section in twin["sections"]] == ["passed"]


# ---------------------------------------------------------------- reruns

RERUN_JOB = '''
import os

from zelkor.ombrel import Task

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    tasks = [Task(testscript=os.path.join(HERE, name), taskid=taskid)
             for taskid, name in (("fails", "script.py"), ("no_import", "no_import.py"),
                                  ("killed", "killed.py"), ("holds", "ok.py"))]
    for task in tasks:
        task.start()
    for task in tasks:
        task.wait()
    # one id, two tasks, one after the other: the failing one first
    for name in ("script.py", "ok.py"):
        twin = Task(testscript=os.path.join(HERE, name), taskid="twin")
        twin.start()
        twin.wait()
'''

# Each fails until the file `fixed` exists beside it.
NO_IMPORT_SCRIPT = '''
import os

if not os.path.exists(os.path.join(os.path.dirname(__file__), "..", "fixed")):
    raise ImportError("no module named device_lib")

from zelkor import morvit


class Holds(morvit.Testcase):
    @morvit.test
    def check(self):
        pass
'''

KILLED_SCRIPT = '''
import os
import signal

from zelkor import morvit


class Killed(morvit.Testcase):
    @morvit.test
    def check(self):
        if not os.path.exists(os.path.join(os.path.dirname(__file__), "..", "fixed")):
            os.kill(os.getpid(), signal.SIGKILL)
'''


def write_rerun_job(directory):
    os.makedirs(directory, exist_ok=True)
    write(directory, "ok.py", OK_SCRIPT)
    write(directory, "no_import.py", NO_IMPORT_SCRIPT)
    write(directory, "killed.py", KILLED_SCRIPT)


def test_a_rerun_runs_again_every_task_that_failed(workdir, mail_sink):
    first = os.path.join(workdir, "first")
    write_rerun_job(first)
    run = run_job(first, mail_sink, "", "fail", jobfile_text=RERUN_JOB)
    assert run.status == 1, run.output
    with open(run.path("rerun.results"), encoding="utf-8") as stream:
        records = yaml.safe_load(stream)
    # a task that failed before its first testcase, and a testcase its task was killed in
    assert records["no_import"] == {"result": "ERRORED", "testcases": [], "unfinished": True,
                                    "testscript": os.path.join(first, "no_import.py")}
    assert records["killed"]["testcases"] == [{"name": "Killed", "result": "ERRORED"}]
    assert records["killed"]["unfinished"] is True
    # the failing twin's testcase is not lost to the passing one
    assert records["twin"]["testcases"] == [{"name": "Check", "result": "FAILED"},
                                            {"name": "Holds", "result": "PASSED"}]

    write(workdir, "fixed", "")
    mail_sink.envelopes.clear()
    again = os.path.join(workdir, "again")
    write_rerun_job(again)
    rerun = run_job(again, mail_sink, "", "pass", jobfile_text=RERUN_JOB,
                    options=("--rerun-file", run.path("rerun.results")))
    assert rerun.status == 0, rerun.output
    assert sorted(task["id"] for task in rerun.results["tasks"]) == [
        "fails", "killed", "no_import", "twin", "twin"]
    assert {str(task["result"]) for task in rerun.results["tasks"]} == {"passed"}
    assert rerun.mail_result == "PASSED" and summary_counters(rerun)["passed"] == 5
