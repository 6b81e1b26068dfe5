import getpass
import logging
import sys
import types

import pytest

from reporter_fakes import RecordingClient
from zelkor.info import __version__

METADATA = {"image": "img", "release": "r1", "branch": "main", "product": "router",
            "component": "bgp", "feature": "gr", "owner": "bob", "label": "nightly",
            "meta": {"k": "v"}}


def make_job(**fields):
    job = types.SimpleNamespace(job_type="ombrel", name="basic", uid="basic.uid",
                                suite_name=None, file="/jobs/basic.py", testbed=None,
                                testbed_file=None, image=None, release=None, branch=None,
                                meta=None)
    vars(job).update(fields)
    return job


@pytest.fixture
def reporting(mv, runtime, monkeypatch):
    """A top reporter whose client records, with fixed hash and git lookups."""
    lookups = []
    monkeypatch.setattr(mv, "source_hash", lambda path: f"hash-of-{path}")
    monkeypatch.setattr(mv, "get_git_info",
                        lambda path, digest: lookups.append((path, digest)) or {"commit": "abc"})
    monkeypatch.setattr(mv, "get_request_id", lambda: ("req-1", "alpha"))
    monkeypatch.setattr(mv, "get_suite_id", lambda *, jobfile, runtime: f"suite-of-{jobfile}")

    def make(**metadata):
        top = mv.MVReporter(runtime, **metadata)
        top.client = RecordingClient()
        return top, lookups

    return make


def test_start_copies_the_metadata_and_opens_the_testsuite(reporting, runtime):
    top, lookups = reporting(source_id="src@example.com", **METADATA)
    job = make_job(suite_name="nightly-suite", testbed_file="tb.yaml")
    reporter = top.child()
    reporter.start(job)
    assert reporter.job is job
    for name, value in METADATA.items():
        assert getattr(job, name) == value
    assert job.file_hash == "hash-of-/jobs/basic.py"
    assert lookups == [("/jobs/basic.py", "hash-of-/jobs/basic.py")]
    ((name, fields),) = top.client.calls
    assert name == "start_testsuite"
    assert list(fields.items()) == [
        ("job_type", "ombrel"), ("name", "basic"), ("id", "basic.uid"),
        ("suite_name", "nightly-suite"), ("cli", "zelkor run job job.py"),
        ("jobfile", "/jobs/basic.py"), ("jobfile_hash", "hash-of-/jobs/basic.py"),
        ("zelkorpath", sys.prefix), ("zelkorversion", __version__), ("host", "lab-host"),
        ("submitter", "alice"), ("user", getpass.getuser()), ("archivefile", "/archive/job.zip"),
        ("testbed", "tb.yaml"), *METADATA.items(), ("source_id", "src@example.com"),
        ("xref", {"commit": "abc"}),
    ]


def test_without_metadata_only_the_fixed_fields_go(reporting, config):
    config.set("report.git_info", False)
    top, lookups = reporting()
    job = make_job(suite_name="")
    top.child().start(job)
    fields = top.client.calls[0][1]
    assert len(fields) == 13 and fields["suite_name"] == "basic"
    assert lookups == []
    assert all(getattr(job, name) is None for name in METADATA)


def test_empty_git_information_sends_no_xref(reporting, mv, monkeypatch):
    top, _ = reporting()
    monkeypatch.setattr(mv, "get_git_info", lambda path, digest: {})
    top.child().start(make_job())
    assert "xref" not in top.client.calls[0][1]


@pytest.mark.parametrize(
    "metadata, testbed, expected",
    [
        ({}, None, {"name": "basic", "num_tasks": 3}),
        ({"image": "img", "meta": {"k": "v"}}, types.SimpleNamespace(name="T"),
         {"name": "basic", "num_tasks": 3, "image": "img", "meta": {"k": "v"}, "testbed": "T"}),
        ({}, types.SimpleNamespace(name=""), {"name": "basic", "num_tasks": 3}),
    ],
)
def test_stop_closes_the_testsuite(reporting, runtime, metadata, testbed, expected):
    top, _ = reporting(**metadata)
    runtime.tasks.count = 3
    job = make_job(testbed=testbed, testbed_file="F")
    reporter = top.child()
    reporter.start(job)
    reporter.stop()
    assert top.client.calls[0][1]["testbed"] == "F"
    assert top.client.calls[1:] == [
        ("add_testsuite_extra", {"request_id": "req-1", "backend": "alpha"}),
        ("add_testsuite_extra", {"suite_id": "suite-of-/jobs/basic.py"}),
        ("stop_testsuite", expected),
    ]
    assert list(top.client.calls[-1][1]) == list(expected)
    assert reporter.job is None


def test_the_jobs_own_errors_go_to_the_testsuite_before_it_closes(reporting):
    from zelkor.results import Errored

    top, _ = reporting()
    errors = [Errored.clone(reason="Caught error in jobfile: ValueError: x", data="Traceback 1"),
              Errored.clone(reason="Dangling tasks were terminated: Task-2", data="dangling text")]
    reporter = top.child()
    reporter.start(make_job(errors=errors))
    reporter.stop()
    assert top.client.calls[-3:] == [
        ("add_testsuite_detail", {"detail": "Traceback 1", "result": errors[0]}),
        ("add_testsuite_detail", {"detail": "dangling text", "result": errors[1]}),
        ("stop_testsuite", {"name": "basic", "num_tasks": 0}),
    ]
    assert top.client.calls[-3][1]["result"].reason == "Caught error in jobfile: ValueError: x"


def test_failing_stop_testsuite_stops_all_open_contexts(reporting, caplog):
    top, _ = reporting()
    reporter = top.child()
    reporter.start(make_job())

    def refuse(**fields):
        top.client.calls.append(("stop_testsuite", fields))
        raise KeyboardInterrupt

    top.client.stop_testsuite = refuse
    with caplog.at_level(logging.ERROR, logger="zelkor.ombrel.reporter.mv"):
        reporter.stop()
    assert top.client.names()[-2:] == ["stop_testsuite", "stop_open_contexts"]
    assert reporter.job is None
    (record,) = caplog.records
    assert record.getMessage() == "Problem stopping testsuite... Stopping all contexts."
    assert record.exc_info[0] is KeyboardInterrupt


def refuse(**_):
    raise RuntimeError("no identifiers")


@pytest.mark.parametrize(
    "lookup, answer, error",
    [
        ("get_request_id", refuse, RuntimeError),
        ("get_request_id", lambda: ("only one",), ValueError),
        ("get_request_id", lambda: None, TypeError),
        ("get_suite_id", refuse, RuntimeError),
    ],
)
def test_failing_identifier_lookup_still_closes_the_testsuite(reporting, mv, monkeypatch,
                                                              lookup, answer, error):
    top, _ = reporting()
    reporter = top.child()
    reporter.start(make_job())
    monkeypatch.setattr(mv, lookup, answer)
    with pytest.raises(error):
        reporter.stop()
    assert top.client.names()[-1] == "stop_testsuite"
    assert reporter.job is None
