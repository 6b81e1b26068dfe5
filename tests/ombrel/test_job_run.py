"""Job.run: the fixed order of a run, job-file failures and the e-mail sections."""

import logging

import pytest

from zelkor.datastructures import OrderableDict
from zelkor.log.utils import banner
from zelkor.ombrel.email import TextEmailReport
from zelkor.ombrel.job import Job
from zelkor.ombrel.plugins.stages import PluginStage
from zelkor.results import Errored

from job_fakes import FakeJobReporter, FakePlugin, FakeTask, make_run_runtime, write_jobfile

JOB_LOGGER = "zelkor.ombrel.job"
SEPARATOR = "-" * 80
EXCEPTION_TITLE = "!!! Exception Occurred !!!"
DANGLING_TITLE = "!!! Dangling Tasks Detected !!!"


def run_job(tmp_path, body, name="sample.py", **runtime_options):
    """Runs a job whose job file is `body`; gives the job and the recorded events."""
    events = []
    runtime = make_run_runtime(events, **runtime_options)
    job = Job(runtime, jobfile=str(write_jobfile(tmp_path, body, name)))
    assert job.run() is None
    return job, events


def sections(job):
    return dict(job.runtime.mail_report.contents)


def test_a_clean_run_keeps_the_fixed_order(tmp_path, caplog):
    body = "def main(runtime):\n    runtime.events.append('main')\n"
    with caplog.at_level(logging.DEBUG, logger="zelkor.ombrel.job"):
        job, events = run_job(tmp_path, body)
    assert events == [
        "pre_job", "report start", "has_errors pre_job", "main",
        "report stop", "details", "post_job",
    ]
    assert caplog.record_tuples == [
        (JOB_LOGGER, logging.INFO, "Starting job run: sample"),
        (JOB_LOGGER, logging.INFO, "Sabrin directory: /runs/sample"),
        (JOB_LOGGER, logging.INFO, SEPARATOR),
        (JOB_LOGGER, logging.INFO, SEPARATOR),
        (JOB_LOGGER, logging.INFO, "Job finished. Wrapping up..."),
    ]
    assert sections(job) == {"Ombrel Report": "summary"}


@pytest.mark.parametrize("name", ["nightly", "weird.job", "sample.py"])
def test_a_job_file_of_any_name_is_python_source(tmp_path, name):
    job, events = run_job(tmp_path, "def main(runtime):\n    runtime.events.append('main')\n",
                          name=name)
    assert "main" in events
    assert EXCEPTION_TITLE not in sections(job)


@pytest.mark.parametrize(
    "signature, gets_runtime",
    [
        ("runtime", True),
        ("runtime=None", True),
        ("*, runtime", True),
        ("*args, runtime=None", True),
        ("", False),
        ("*args, **kwargs", False),
        ("other=None", False),
    ],
)
def test_main_gets_the_runtime_when_it_names_it(tmp_path, signature, gets_runtime):
    body = (
        "import zelkor.ombrel.job\n"
        f"def main({signature}):\n"
        "    zelkor.ombrel.job.seen = locals()\n"
    )
    job, _ = run_job(tmp_path, body)
    import zelkor.ombrel.job as job_module

    seen = job_module.__dict__.pop("seen")
    assert (seen.get("runtime") is job.runtime) is gets_runtime
    assert EXCEPTION_TITLE not in sections(job)


@pytest.mark.parametrize(
    "body, error_text",
    [
        ("x = 1\n", "RuntimeError: Jobfile 'sample.job' did not define main().\n"
                    "Each jobfile must define a main() function as entry point"),
        ("def main(other):\n    pass\n", "TypeError"),
        ("def main(:\n", "SyntaxError"),
        ("import no_such_module_here\n", "ModuleNotFoundError"),
        ("def main():\n    raise ValueError('bad {runtime.nosuch} value')\n",
         "ValueError: bad {runtime.nosuch} value"),
    ],
)
def test_jobfile_errors_become_a_section_and_the_run_goes_on(tmp_path, caplog, body, error_text):
    with caplog.at_level(logging.ERROR, logger="zelkor.ombrel.job"):
        job, events = run_job(tmp_path, body, name="sample.job.py")
    text = sections(job)[EXCEPTION_TITLE]
    # raised in the job file or by the runner itself: a traceback either way
    assert text.startswith(f"Caught error in jobfile '{job.file}':\n\n"
                           "Traceback (most recent call last):\n  File ")
    assert error_text in text
    assert caplog.record_tuples == [(JOB_LOGGER, logging.ERROR, text)]
    assert list(sections(job)) == [EXCEPTION_TITLE, "Ombrel Report"]
    assert events[-3:] == ["report stop", "details", "post_job"]


def test_ctrl_c_in_main_is_recorded_and_post_job_runs(tmp_path, caplog):
    with caplog.at_level(logging.WARNING, logger="zelkor.ombrel.job"):
        job, events = run_job(tmp_path, "def main():\n    raise KeyboardInterrupt\n")
    assert caplog.record_tuples == [
        (JOB_LOGGER, logging.WARNING, "Ctrl+C keyboard interrupt detected..."),
        (JOB_LOGGER, logging.WARNING, "Aborting run & cleaning up as fast as possible..."),
    ]
    assert list(sections(job).items())[0] == (
        "Execution Interrupted", "Jobfile aborted due to Ctrl+C input"
    )
    assert events[-3:] == ["report stop", "details", "post_job"]


EXIT_TITLE = "!!! Jobfile Exit Requested !!!"


def test_exit_request_passes_on_after_the_run_is_closed(tmp_path, caplog):
    events = []
    runtime = make_run_runtime(events, active=[FakeTask(1)], errors=[FakeTask(2, "boom")])
    job = Job(runtime, jobfile=str(write_jobfile(tmp_path, "import sys\ndef main():\n    sys.exit(3)\n")))
    with caplog.at_level(logging.INFO, logger="zelkor.ombrel.job"):
        with pytest.raises(SystemExit) as leaving:
            job.run()
    assert leaving.value.code == 3
    # the report context is closed, results rolled up and post_job run before it leaves
    assert events == ["pre_job", "report start", "has_errors pre_job", "terminate",
                      "report stop", "details", "post_job"]
    assert list(sections(job)) == [
        "!!! Exception in Task - Task-2 !!!", DANGLING_TITLE, EXIT_TITLE, "Ombrel Report"
    ]
    assert sections(job)[EXIT_TITLE] == f"Jobfile '{job.file}' requested exit with code 3"
    assert caplog.messages[-2:] == [SEPARATOR, "Job finished. Wrapping up..."]


def test_failed_pre_job_skips_the_jobfile_and_post_job(tmp_path, caplog):
    body = "def main(runtime):\n    runtime.events.append('main')\n"
    failed = [FakePlugin("TestbedPlugin", pre_job="Traceback: no testbed"),
              FakePlugin("CleanPlugin", pre_job="Traceback: no clean", post_job="Traceback: undo")]
    with caplog.at_level(logging.INFO, logger="zelkor.ombrel.job"):
        job, events = run_job(tmp_path, body, failing=True, active=[FakeTask(1)],
                              failed_plugins=failed)
    assert events == ["pre_job", "report start", "has_errors pre_job", "report stop", "details"]
    # the mail names each failed plugin with its error, by stage, then in load order
    assert list(sections(job).items()) == [
        ("!!! Exception in Plugin - TestbedPlugin (pre_job) !!!",
         "Caught error in plugin 'TestbedPlugin' during pre_job:\n\nTraceback: no testbed"),
        ("!!! Exception in Plugin - CleanPlugin (pre_job) !!!",
         "Caught error in plugin 'CleanPlugin' during pre_job:\n\nTraceback: no clean"),
        ("!!! Exception in Plugin - CleanPlugin (post_job) !!!",
         "Caught error in plugin 'CleanPlugin' during post_job:\n\nTraceback: undo"),
        ("Ombrel Report", "summary"),
    ]
    assert [error.reason for error in job.errors] == [
        "Plugin 'TestbedPlugin' failed in pre_job",
        "Plugin 'CleanPlugin' failed in pre_job",
        "Plugin 'CleanPlugin' failed in post_job",
    ]
    assert caplog.messages[-2:] == [SEPARATOR, "Job finished. Wrapping up..."]


def test_interrupt_in_pre_job_is_an_error_of_the_job_and_the_run_closes(tmp_path):
    events = []
    runtime = make_run_runtime(events)

    def interrupted(obj, stage):
        if stage == PluginStage.pre_job:
            raise KeyboardInterrupt
        events.append(stage)

    runtime.plugins.run = interrupted
    job = Job(runtime, jobfile=str(write_jobfile(tmp_path, "def main():\n    pass\n")))
    job.run()
    assert events == ["report start", "report stop", "details"]
    assert sections(job)["Execution Interrupted"] == "Run stopped by Ctrl+C during pre_job"
    assert [error.reason for error in job.errors] == ["Run stopped by Ctrl+C during pre_job"]


def test_sections_come_in_order_tasks_dangling_then_jobfile(tmp_path, caplog):
    tasks = [FakeTask(1, "error one"), FakeTask(2), FakeTask(3, "error three")]
    with caplog.at_level(logging.ERROR, logger="zelkor.ombrel.job"):
        job, events = run_job(
            tmp_path,
            "def main():\n    raise ValueError('x')\n",
            active=[tasks[1]],
            errors=[tasks[0], tasks[2]],
        )
    dangling = (
        "The following dangling tasks have been found:\n"
        "    - Task-2: /scripts/script2.py\n"
        "\n"
        "These tasks have been forcifully terminated. Did you forget to call task.wait()?"
    )
    assert list(sections(job).items())[:3] == [
        ("!!! Exception in Task - Task-1 !!!", "error one"),
        ("!!! Exception in Task - Task-3 !!!", "error three"),
        (DANGLING_TITLE, dangling),
    ]
    assert list(sections(job))[3:] == [EXCEPTION_TITLE, "Ombrel Report"]
    assert events.count("terminate") == 1
    assert caplog.messages[1:] == [dangling]


def test_two_dangling_tasks_are_listed_once(tmp_path, caplog):
    with caplog.at_level(logging.ERROR, logger="zelkor.ombrel.job"):
        job, events = run_job(tmp_path, "def main():\n    pass\n", active=[FakeTask(1), FakeTask(2)])
    text = sections(job)[DANGLING_TITLE]
    assert text.split("\n") == [
        "The following dangling tasks have been found:",
        "    - Task-1: /scripts/script1.py",
        "    - Task-2: /scripts/script2.py",
        "",
        "These tasks have been forcifully terminated. Did you forget to call task.wait()?",
    ]
    assert events.count("terminate") == 1
    assert caplog.record_tuples == [(JOB_LOGGER, logging.ERROR, text)]


def test_section_texts_reach_the_mail_as_written(tmp_path):
    error = "task failed: {runtime.args} {runtime.nosuch} {0} {"
    events = []
    runtime = make_run_runtime(events, errors=[FakeTask(1, error)])
    runtime.suite = "nightly"
    runtime.mail_report = TextEmailReport(
        runtime, contents=OrderableDict({"Summary": "suite {runtime.suite}"})
    )
    body = "def main():\n    raise ValueError('{runtime.nosuch}')\n"
    job = Job(runtime, jobfile=str(write_jobfile(tmp_path, body)))
    job.run()

    texts = sections(job)
    assert texts["!!! Exception in Task - Task-1 !!!"] == error
    mail = runtime.mail_report.format_content()
    assert banner("!!! Exception in Task - Task-1 !!!") + "\n" + error + "\n\n" in mail
    assert "ValueError: {runtime.nosuch}" in mail
    assert mail.endswith(banner("Summary") + "\nsuite nightly")


def test_a_failing_handler_still_cleans_up_and_passes_on(tmp_path):
    events = []
    runtime = make_run_runtime(events, active=[FakeTask(1)])

    class BrokenContents:
        def insert(self, title, text, position):
            raise OSError("mail report gone")

    runtime.mail_report.contents = BrokenContents()
    job = Job(runtime, jobfile=str(write_jobfile(tmp_path, "def main():\n    raise ValueError('x')\n")))
    with pytest.raises(OSError, match="mail report gone") as leaving:
        job.run()
    assert events[-1] == "terminate"
    # the clean-up's failed insert replaced the handler's, and the job file's own error
    # is not lost: each carries the one before it as its context
    chain, error = [], leaving.value
    while error is not None:
        chain.append(repr(error))
        error = error.__context__
    assert chain == ["OSError('mail report gone')"] * 2 + ["ValueError('x')"]


def test_a_failing_clean_up_replaces_the_pending_exit_request(tmp_path):
    events = []
    runtime = make_run_runtime(events, active=[FakeTask(1)])

    def terminate():
        raise OSError("cannot terminate")

    runtime.tasks.terminate = terminate
    body = "import sys\ndef main():\n    sys.exit(3)\n"
    job = Job(runtime, jobfile=str(write_jobfile(tmp_path, body)))
    with pytest.raises(OSError, match="cannot terminate") as leaving:
        job.run()
    assert isinstance(leaving.value.__context__, SystemExit)
    assert list(sections(job)) == [EXIT_TITLE, "Ombrel Report"]
    assert events[-1] == "has_errors pre_job"  # nothing of the close ran


class Broken(Exception):
    pass


def fail(*args, **kwargs):
    raise Broken


@pytest.mark.parametrize(
    "where, events_before",
    [
        # the report context, already opened, is not closed
        ("has_errors", ["pre_job", "report start"]),
        ("update_job", ["pre_job", "report start", "has_errors pre_job", "report stop"]),
    ],
)
def test_a_failing_step_passes_out_and_ends_the_run(tmp_path, caplog, where, events_before):
    events = []
    runtime = make_run_runtime(events)
    job = Job(runtime, jobfile=str(write_jobfile(tmp_path, "def main():\n    pass\n")))
    if where == "has_errors":
        runtime.plugins.has_errors = fail
    else:
        job.update_job = fail
    with caplog.at_level(logging.INFO, logger="zelkor.ombrel.job"):
        with pytest.raises(Broken):
            job.run()
    assert events == events_before  # neither post_job nor anything after it
    assert "Job finished. Wrapping up..." not in caplog.messages


def test_a_subclass_overrides_uid_details_and_roll_up(tmp_path):
    class NightlyJob(Job):
        @staticmethod
        def generate_uid(jobfile):
            return "nightly-uid"

        def details(self):
            self.runtime.events.append("own details")

        def update_job(self):
            self.runtime.events.append("own roll-up")
            super().update_job()

    events = []
    runtime = make_run_runtime(events)
    job = NightlyJob(runtime, jobfile=str(write_jobfile(tmp_path, "def main():\n    pass\n")))
    assert job.uid == "nightly-uid"
    job.run()
    assert events[-4:] == ["report stop", "own roll-up", "own details", "post_job"]


def test_stages_are_passed_as_members(tmp_path):
    seen = []
    events = []
    runtime = make_run_runtime(events)
    runtime.plugins.run = lambda obj, stage: seen.append((obj, stage))
    job = Job(runtime, jobfile=str(write_jobfile(tmp_path, "def main():\n    pass\n")))
    job.run()
    assert seen == [(job, PluginStage.pre_job), (job, PluginStage.post_job)]


# ---------------------------------------------------------------- the job's own errors


@pytest.mark.parametrize(
    "body, options, reasons",
    [
        ("def main():\n    raise ValueError('x')\n", {}, ["Caught error in jobfile: ValueError: x"]),
        ("def main():\n    raise RuntimeError\n", {}, ["Caught error in jobfile: RuntimeError"]),
        ("def main():\n    raise KeyboardInterrupt\n", {}, ["Jobfile aborted due to Ctrl+C input"]),
        ("def main():\n    pass\n", {"active": [FakeTask(1), FakeTask(2)]},
         ["Dangling tasks were terminated: Task-1, Task-2"]),
        ("def main():\n    raise ValueError('x')\n", {"active": [FakeTask(4)]},
         ["Caught error in jobfile: ValueError: x", "Dangling tasks were terminated: Task-4"]),
        # a task's error is the task's own: its result carries it
        ("def main():\n    pass\n", {"errors": [FakeTask(1, "boom")]}, []),
        ("def main():\n    pass\n", {}, []),
        # a job file that ran no task tested nothing
        ("def main():\n    pass\n", {"count": 0},
         ["Jobfile ran no task: main() returned without starting a task"]),
        ("async def main():\n    pass\n", {"count": 0},
         ["Caught error in jobfile: TypeError: Jobfile 'sample' defines main() with "
          "'async def': its main() returned a coroutine, which is never run. "
          "Each jobfile must define main() with 'def'"]),
    ],
)
def test_failures_of_the_job_itself_are_its_errors(tmp_path, body, options, reasons):
    job, _ = run_job(tmp_path, body, **options)
    assert [error.reason for error in job.errors] == reasons
    assert all(error == Errored for error in job.errors)
    # each carries the whole text of its e-mail section
    assert {error.data for error in job.errors} <= set(sections(job).values())


@pytest.mark.parametrize(
    "body, reason",
    [
        ("import sys\ndef main():\n    sys.exit(4)\n", "Jobfile requested exit with code 4"),
        ("import sys\ndef main():\n    sys.exit('stop here')\n",
         "Jobfile requested exit with code 'stop here'"),
        ("class Stop(BaseException):\n    pass\ndef main():\n    raise Stop('now')\n",
         "Jobfile was ended by Stop: now"),
    ],
)
def test_an_exit_request_is_an_error_of_the_job(tmp_path, body, reason):
    events = []
    job = Job(make_run_runtime(events), jobfile=str(write_jobfile(tmp_path, body)))
    with pytest.raises(BaseException):
        job.run()
    assert [error.reason for error in job.errors] == [reason]
    assert sections(job)[EXIT_TITLE] == reason.replace("Jobfile", f"Jobfile '{job.file}'", 1)
    assert events[-3:] == ["report stop", "details", "post_job"]


def test_a_failing_post_job_plugin_is_named_and_rolled_up_again(tmp_path):
    failed = [FakePlugin("XunitPlugin", post_job="Traceback: disk full")]
    job, events = run_job(tmp_path, "def main():\n    pass\n", failed_plugins=failed)
    # the second roll-up sees the failed plugin's context in the report
    assert events[-4:] == ["report stop", "details", "post_job", "details"]
    assert list(sections(job).items())[0] == (
        "!!! Exception in Plugin - XunitPlugin (post_job) !!!",
        "Caught error in plugin 'XunitPlugin' during post_job:\n\nTraceback: disk full")
    assert [error.reason for error in job.errors] == ["Plugin 'XunitPlugin' failed in post_job"]



@pytest.mark.parametrize(
    "task_filter, rerun_dict, left_out_by",
    [
        (True, None, "the task filter (--task-uids)"),
        (False, {"Task-9": {}}, "the rerun selection"),
        (True, {"Task-9": {}}, "the task filter (--task-uids) or the rerun selection"),
    ],
)
def test_a_job_whose_tasks_were_all_left_out_says_by_what(tmp_path, task_filter, rerun_dict,
                                                          left_out_by):
    runtime = make_run_runtime([], count=0)
    runtime.tasks.skipped_task_count = 2
    if task_filter:
        runtime.args.task_uids = lambda taskid: False
    job = Job(runtime, jobfile=str(write_jobfile(tmp_path, "def main():\n    pass\n")))
    job.rerun_dict = rerun_dict
    job.run()
    why = f"every task it made (2) was left out by {left_out_by}"
    assert [error.reason for error in job.errors] == [f"Jobfile ran no task: {why}"]
    assert sections(job)["!!! No Task Run !!!"] == f"Jobfile '{job.file}' ran no task: {why}"


@pytest.mark.parametrize("lost_at", ["the job's report context", "the roll-up"])
def test_a_job_whose_results_cannot_be_rolled_up_still_has_its_mail_texts(tmp_path, monkeypatch,
                                                                           lost_at):
    from zelkor.reporter.store import ReportError

    events = []
    runtime = make_run_runtime(events)
    lost = ReportError("the report server is not running")
    if lost_at == "the roll-up":
        def details():
            raise lost

        runtime.details = details
    else:
        class Reporter(FakeJobReporter):
            def stop(self):
                raise lost

        monkeypatch.setattr(runtime.reporter, "child", lambda: Reporter(events))
    job = Job(runtime, jobfile=str(write_jobfile(tmp_path, "def main():\n    pass\n")))
    job.run()
    # the mail shows the elapsed time: it says why there is none
    assert job.formatted_elapsedtime == "unknown: the results could not be rolled up"
    assert any("could not be" in error.reason for error in job.errors)
