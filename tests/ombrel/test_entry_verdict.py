"""One verdict: however a task or the job ends, `zelkor run job` exits with a status, and
writes results.json, ResultsDetails.xml, ResultsSummary.xml, xunit.xml and the mail,
that all say the same."""

import os

import pytest

from verdict_support import JOBFILE, PASSING, WAIT, run_job, the_task


# ---------------------------------------------------------------- how a task ends

TASK_ENDINGS = {
    # name: (job file ending, script action, environment, Ctrl+C, task result)
    "pass": (WAIT.format(max_runtime=""), "pass", {}, False, "passed"),
    "fail": (WAIT.format(max_runtime=""), "fail", {}, False, "failed"),
    "raise": (WAIT.format(max_runtime=""), "raise", {}, False, "errored"),
    "os._exit in the script": (WAIT.format(max_runtime=""), "exit", {}, False, "errored"),
    "os._exit in pre_task": (WAIT.format(max_runtime=""), "pass",
                             {"VERDICT_FAIL_AT": "pre_task", "VERDICT_HOW": "exit"}, False,
                             "errored"),
    "SIGKILL": (WAIT.format(max_runtime=""), "sigkill", {}, False, "errored"),
    "max_runtime during pre_task": (WAIT.format(max_runtime="max_runtime=3"), "pass",
                                    {"VERDICT_FAIL_AT": "pre_task", "VERDICT_HOW": "sleep"},
                                    False, "errored"),
    "left running": ("", "sleep", {}, False, "errored"),
    "killed by Ctrl+C": (WAIT.format(max_runtime=""), "sleep", {}, True, "errored"),
}


@pytest.mark.parametrize("ending", TASK_ENDINGS)
def test_every_way_a_task_ends_is_in_every_report(workdir, mail_sink, ending):
    job_ending, action, env, interrupt, result = TASK_ENDINGS[ending]
    run = run_job(workdir, mail_sink, job_ending, action, env=env, interrupt=interrupt)

    task = the_task(run)
    assert str(task["result"]) == result, run.output
    [element] = run.details_xml.findall("task")
    assert element.get("id") == "Task-1" and element.get("result") == result
    [suite] = run.xunit
    assert suite.get("name").startswith("1_")
    if result in PASSING:
        assert run.status == 0, run.output
        assert int(suite.get("failures")) + int(suite.get("errors")) == 0
        assert run.mail_result == "PASSED"
        return
    assert int(suite.get("failures")) + int(suite.get("errors")) > 0
    run.assert_not_passed()
    assert run.status == 1
    if action not in ("fail", "raise"):
        # ended from outside its script: the task says why, in the files and the mail
        assert task["result"].reason, run.output
        assert task["result"].reason in run.details_text()
        assert "!!! Exception in Task - Task-1 !!!" in run.mail


# ---------------------------------------------------------------- how the job fails

JOB_FAILURES = {
    # name: (job file ending, script action, environment, exit status, error text)
    "main() raises": (WAIT.format(max_runtime="") + "    raise ValueError('after the tasks')\n",
                      "pass", {}, 1, "ValueError: after the tasks"),
    "pre_job crash": (WAIT.format(max_runtime=""), "pass", {"VERDICT_FAIL_AT": "pre_job"}, 1,
                      "RuntimeError: no lab today"),
    "post_job crash": (WAIT.format(max_runtime=""), "pass", {"VERDICT_FAIL_AT": "post_job"}, 1,
                       "RuntimeError: archive disk full"),
    "dangling task": ("", "sleep", {}, 1, "The following dangling tasks have been found"),
    "sys.exit(3)": (WAIT.format(max_runtime="") + "    sys.exit(3)\n", "pass", {}, 3,
                    "requested exit with code 3"),
}


@pytest.mark.parametrize("failure", JOB_FAILURES)
def test_a_failure_of_the_job_itself_fails_every_report(workdir, mail_sink, failure):
    job_ending, action, env, status, error = JOB_FAILURES[failure]
    run = run_job(workdir, mail_sink, job_ending, action, env=env)
    assert run.status == status, run.output
    run.assert_not_passed()
    assert error in run.details_text()
    assert error in run.mail
    # the whole end of the run took place: post_job made xunit.xml, the mail was sent
    assert "Job finished. Wrapping up..." in run.output


@pytest.mark.parametrize("code, action, status", [
    ("", "pass", 0), ("0", "pass", 0), ("None", "pass", 0),
    ("", "fail", 1), ("0", "fail", 1),
])
def test_an_exit_request_without_a_failure_code_leaves_the_verdict_to_the_run(
        workdir, mail_sink, code, action, status):
    run = run_job(workdir, mail_sink, WAIT.format(max_runtime="") + f"    sys.exit({code})\n",
                  action)
    assert run.status == status, run.output
    assert "Job finished. Wrapping up..." in run.output
    assert "!!! Jobfile Exit Requested !!!" not in run.mail
    if status:
        run.assert_not_passed()
        assert "arithmetic is off" in run.details_text()
        return
    assert str(run.results["result"]) == "passed" and run.mail_result == "PASSED"
    assert run.xunit_counts()["failures"] + run.xunit_counts()["errors"] == 0


def test_a_refused_installation_check_fails_every_report(workdir, mail_sink):
    # The check runs early, while the job is set up; its answer fails the environment
    # plugin's pre_job stage, so the job file does not run. A failed pre_job stage runs
    # the post_job of that plugin and the earlier ones only: the xunit plugin comes
    # later, and writes its xunit.xml at the end of the run, naming the failure.
    run = run_job(workdir, mail_sink, WAIT.format(max_runtime=""), "pass",
                  env={"VERDICT_CHECK_REFUSES": "no such library"})
    assert run.status == 1, run.output
    run.assert_not_passed()
    error = "InstallationError: refused: no such library"
    assert error in run.details_text()
    assert error in run.mail_section("!!! Exception in Plugin - EnvironmentDebugPlugin (pre_job) !!!")
    assert run.results["tasks"] == []


# ---------------------------------------------------------------- tracebacks

ENGINE_JOBFILE = JOBFILE.replace('"script.py")', '"script.py"), test_harness="verdict_plugins"')


def test_an_error_raised_in_the_runner_carries_a_traceback(workdir, mail_sink):
    run = run_job(workdir, mail_sink, "", jobfile_text="x = 1\n")
    assert run.status == 1, run.output
    run.assert_not_passed()
    section = run.mail_section("!!! Exception Occurred !!!")
    assert "\n\nTraceback (most recent call last):\n  File " in section
    assert "\nRuntimeError: Jobfile 'verdict_job' did not define main()." in section


def test_an_engine_error_keeps_the_engine_frames_in_every_report(workdir, mail_sink):
    run = run_job(workdir, mail_sink, WAIT.format(max_runtime=""), jobfile_text=ENGINE_JOBFILE)
    assert run.status == 1, run.output
    run.assert_not_passed()
    # the engine failed before it opened the task: the report has the task all the same
    assert str(the_task(run)["result"]) == "errored"
    assert run.xunit_counts()["errors"] == 1
    error = run.mail_section("!!! Exception in Task - Task-1 !!!")
    frames = [line.strip() for line in error.splitlines() if line.startswith("  File ")]
    assert error.startswith("Traceback (most recent call last):\n"), error
    assert [frame.rsplit(" ", 1)[-1] for frame in frames[-2:]] == ["run", "connect"]
    assert error.endswith("ConnectionError: engine lost the device")
    assert error in run.details_text()


# ---------------------------------------------------------------- any text in the files


def test_failure_text_with_control_characters_and_undecodable_bytes(workdir, mail_sink):
    run = run_job(workdir, mail_sink, WAIT.format(max_runtime=""), "garbled")
    assert run.status == 1, run.output
    run.assert_not_passed()
    text = run.details_text()
    # the files parsed (strict XML and JSON); the text is there, its unprintables escaped
    assert "link down" in text and "\x1b" not in text and "\x00" not in text
    assert "[31m" in text
    assert not [name for name in os.listdir(run.run_dir) if name.endswith(".tmp")]
