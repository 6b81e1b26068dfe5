"""Whole runs of `zelkor run job` reporting through the real report server."""

import os
import sys
import textwrap
import xml.etree.ElementTree as ET

import psutil
import pytest

from zelkor.reporter.output import read_results
from zelkor.results import Errored

from helpers import whole_run

PLUGINS = '''
import os

from zelkor.ombrel.plugins.bases import BasePlugin
from zelkor.ombrel.reporter import report_func


class FailingPreJob(BasePlugin):
    def pre_job(self, job):
        raise RuntimeError("pre_job went wrong")


class ReportedStages(BasePlugin):
    @report_func("load things")
    def pre_job(self, job, reporter):
        pass

    @report_func("collect task logs", suppress=True)
    def post_task(self, task, reporter):
        raise RuntimeError("no logs to collect")

    @report_func("archive")
    def post_job(self, job, reporter):
        pass


class FailingPreTask(BasePlugin):
    def pre_task(self, task):
        with open(os.environ["PRE_TASK_PID_FILE"], "w") as stream:
            stream.write(str(os.getpid()))
        raise RuntimeError("pre_task went wrong")
'''

JOBFILE = '''
import os

from zelkor.ombrel import run


def main():
    with open(os.environ["JOBFILE_MARKER"], "w") as stream:
        stream.write(str(os.getpid()))
    run(os.path.join(os.path.dirname(__file__), "script.py"))
'''

SCRIPT = '''
from zelkor import morvit


class Check(morvit.Testcase):
    @morvit.test
    def passes(self):
        pass
'''


@pytest.fixture
def workdir(workdir):
    """The shared short working directory, with the job, its script and plugins in it."""
    for name, text in [("e2e_plugins.py", PLUGINS), ("job.py", JOBFILE), ("script.py", SCRIPT)]:
        with open(os.path.join(workdir, name), "w") as stream:
            stream.write(textwrap.dedent(text))
    return workdir


def run_job(workdir, plugin_class, *options):
    config = os.path.join(workdir, "plugins.yaml")
    with open(config, "w") as stream:
        stream.write(f"plugins:\n  failing:\n    enabled: true\n    order: 1\n"
                     f"    class: e2e_plugins.{plugin_class}\n")
    rundir = os.path.join(workdir, "run")
    env = dict(PYTHONPATH=os.pathsep.join([workdir, *sys.path]),
               JOBFILE_MARKER=os.path.join(workdir, "jobfile-ran"),
               PRE_TASK_PID_FILE=os.path.join(workdir, "pre-task-pid"))
    done = whole_run.run_job("job.py", "--plugin-config", config, "--sabrin-dir", rundir, *options,
                             cwd=workdir, env=env)
    assert "results.json" in done.files, done.output
    assert not os.path.exists(os.path.join(rundir, "report.sock"))
    assert not [p for p in psutil.process_iter(["cmdline"])
                if rundir in " ".join(p.info["cmdline"] or ())]
    return read_results(done.path("results.json")), done.pid


def assert_plugin_error(context, message):
    result = context["result"]
    assert result == Errored and result.reason == "Caught error in Plugin"
    assert f"RuntimeError: {message}" in result.data


def test_failing_pre_job_plugin_reports_before_the_testsuite(workdir):
    details, _ = run_job(workdir, "FailingPreJob")
    (plugin,) = details["plugins"]
    assert (plugin["id"], plugin["name"], plugin["type"]) == (
        "PreJobPlugin-1", "FailingPreJob", "PreJobPlugin")
    assert plugin["job_id"] == details["id"] and "task_id" not in plugin
    assert_plugin_error(plugin, "pre_job went wrong")
    assert plugin["stoptime"] <= details["starttime"]
    assert not os.path.exists(os.path.join(workdir, "jobfile-ran"))
    assert details["tasks"] == []


def test_failing_pre_task_plugin_reports_from_the_task_process(workdir):
    details, job_pid = run_job(workdir, "FailingPreTask")
    with open(os.path.join(workdir, "pre-task-pid")) as stream:
        task_pid = int(stream.read())
    assert task_pid != job_pid
    (task,) = details["tasks"]
    (plugin,) = task["plugins"]
    assert (plugin["id"], plugin["type"], plugin["task_id"], plugin["job_id"]) == (
        "PreTaskPlugin-1", "PreTaskPlugin", "Task-1", "Task-1")
    assert_plugin_error(plugin, "pre_task went wrong")


def test_testsuite_carries_the_run_and_its_metadata(workdir):
    details, _ = run_job(workdir, "FailingPreTask", "--image", "img-1", "--release", "r1",
                         "--meta", "team=routing", "--owner", "bob")
    fields = [key for key in details if key not in ("starttime", "stoptime", "runtime")]
    assert fields[:17] == [
        "job_type", "name", "id", "suite_name", "cli", "jobfile", "jobfile_hash", "zelkorpath",
        "zelkorversion", "host", "submitter", "user", "archivefile", "image", "release",
        "owner", "meta",
    ]
    assert (details["job_type"], details["name"], details["suite_name"]) == (
        "ombrel", "job", "job")
    assert (details["image"], details["owner"], details["meta"]) == (
        "img-1", "bob", {"team": "routing"})
    assert details["num_tasks"] == 1
    assert details["extra"].keys() >= {"request_id", "backend", "suite_id"}


def test_sections_of_plugin_stages_reach_the_report_files(workdir):
    details, _ = run_job(workdir, "ReportedStages")
    job_sections = [(s["id"], str(s["result"])) for s in details["sections"]]
    assert job_sections == [("load things", "passed"), ("archive", "passed")]
    (task,) = details["tasks"]
    post_task = [s for s in task["sections"] if s["id"] == "collect task logs"]
    assert post_task[0]["result"] == Errored
    assert post_task[0]["result"].reason == "RuntimeError: no logs to collect"
    root = ET.parse(os.path.join(workdir, "run", "ResultsDetails.xml")).getroot()
    assert [s.get("id") for s in root.findall("section")] == ["load things", "archive"]
    assert "collect task logs" in [s.get("id") for s in root.find("task").findall("section")]
