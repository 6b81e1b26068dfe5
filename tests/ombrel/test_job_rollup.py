"""Job.update_job: results, times and section counts rolled up from the report details."""

import logging

import pytest

from zelkor.datastructures import NestedAttrDict
from zelkor.ombrel.job import Job
from zelkor.results import Errored, Failed, Passed, Passx, Skipped

from job_fakes import make_runtime, write_jobfile


class RecordingCounter:
    def __init__(self):
        self.updates = []

    def update(self, mapping):
        self.updates.append(dict(mapping))


def section(type_, result):
    return {"type": type_, "result": result, "fullid": "x", "logs": {}}


def make_details(runtime=1, results=(Passed,), nested=()):
    """Report details: one task record per result, the nested sections in the first."""
    tasks = [{"id": f"Task-{n}", "result": r, "sections": []} for n, r in enumerate(results, 1)]
    if tasks:
        tasks[0]["sections"] = [{"type": "Testcase", "sections": list(nested)}]
    return NestedAttrDict(
        summary={"passed": 2, "failed": 1, "success_rate": 66.67},
        starttime="start", stoptime="stop", runtime=runtime, tasks=tasks,
    )


@pytest.fixture
def job(tmp_path):
    runtime = make_runtime()
    runtime.details = lambda: runtime.report_details
    return Job(runtime, jobfile=str(write_jobfile(tmp_path, "")))


def roll_up(job, details):
    job.runtime.report_details = details
    assert job.update_job() is None
    return job


@pytest.mark.parametrize(
    "seconds, text",
    [
        (125.2, "0:02:06"),
        (59.01, "0:01:00"),
        (0.2, "0:00:01"),
        (0, "0:00:00"),
        (2 * 3600 - 0.1, "2:00:00"),
        (86400, "1 day, 0:00:00"),
        (2 * 86400 + 0.5, "2 days, 0:00:01"),
        ("  12.5  ", "0:00:13"),
    ],
)
def test_elapsed_time_is_rounded_up_to_whole_seconds(job, seconds, text):
    roll_up(job, make_details(runtime=seconds))
    assert (job.elapsedtime, job.formatted_elapsedtime) == (seconds, text)
    assert (job.starttime, job.stoptime) == ("start", "stop")
    assert (job.results["passed"], job.results["failed"]) == (2, 1)


@pytest.mark.parametrize(
    "results, job_result",
    [
        ((Passed, None, Failed), "FAILED"),
        ((Passed, Passx), "PASSX"),
        ((Skipped, Errored, Passed), "ERRORED"),
        ((None,), "0"),
        ((), "0"),
    ],
)
def test_job_result_sums_the_task_results(job, results, job_result):
    assert roll_up(job, make_details(results=results)).job_result == job_result


@pytest.mark.parametrize(
    "tasks, testsuite, plugins, job_result",
    [
        # a job file or plugin that failed fails the job even when every task passed
        ((Passed,), Errored, (), "ERRORED"),
        ((Passed,), None, (Passed, Errored), "ERRORED"),
        ((), None, (None, Errored), "ERRORED"),
        ((Failed,), Passed, (Passed,), "FAILED"),
        ((Passed,), None, (None,), "PASSED"),
        ((), None, (), "0"),
    ],
)
def test_job_result_counts_the_testsuite_and_job_plugins(job, tasks, testsuite, plugins, job_result):
    details = make_details(results=tasks)
    details.result = testsuite
    details.plugins = [{"id": f"PreJobPlugin-{n}", "result": r} for n, r in enumerate(plugins, 1)]
    assert roll_up(job, details).job_result == job_result


# The nested sections of a task that was killed in its last one: that section has no
# result, and counts with its task's.
NESTED = [
    section("TestCase", Passed),
    section("CommonSetup", Passed),
    section("Testcase", Failed),
    section("CommonCleanup", Errored),
    section("Testcase", None),
]
KILLED_TASK = (Failed.clone(reason="killed"),)


@pytest.mark.parametrize(
    "configured, names, counts",
    [
        (None, [], {"passed": 2, "failed": 2, "errored": 1}),
        ("", [], {"passed": 2, "failed": 2, "errored": 1}),
        ("   ", [], {"passed": 2, "failed": 2, "errored": 1}),
        ("Testcase  commonSetup", ["testcase", "commonsetup"], {"passed": 2, "failed": 2}),
        ("commoncleanup", ["commoncleanup"], {"errored": 1}),
        ("Setup", ["setup"], {}),
    ],
)
def test_section_counts_follow_report_sections(job, config, caplog, configured, names, counts):
    if configured is None:
        config.unset("report.sections")
    else:
        config.set("report.sections", configured)
    job.section_results = RecordingCounter()
    with caplog.at_level(logging.DEBUG, logger="zelkor.ombrel.job"):
        roll_up(job, make_details(results=KILLED_TASK, nested=NESTED))
    assert job.section_results.updates == [counts]
    assert {(record.name, record.levelno) for record in caplog.records} == {
        ("zelkor.ombrel.job", logging.DEBUG)
    }
    assert caplog.messages[0] == f"Reporting section names: {names}"
    assert caplog.messages[1:] == [
        f"Section type: {s['type']}, section result: {s['result']}" for s in NESTED
    ]


def test_section_counts_reach_the_counter(job, config):
    config.unset("report.sections")
    roll_up(job, make_details(results=KILLED_TASK, nested=NESTED))
    assert (job.section_results["passed"], job.section_results["total"]) == (2, 5)


@pytest.mark.parametrize("details", [None, {}])
def test_no_details_change_nothing(job, details):
    roll_up(job, details)
    assert (job.starttime, job.elapsedtime, job.job_result) == (None, None, None)
    assert job.results["total"] == 0
    assert not hasattr(job, "formatted_elapsedtime")


@pytest.mark.parametrize("runtime, error", [(None, TypeError), ("soon", ValueError)])
def test_a_bad_runtime_fails_after_the_times_are_written(job, runtime, error):
    with pytest.raises(error):
        roll_up(job, make_details(runtime=runtime))
    assert (job.stoptime, job.elapsedtime, job.job_result) == ("stop", runtime, None)
