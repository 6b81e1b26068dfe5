"""Whole `zelkor run job` runs that bring a logical testbed up, clean it and hand the
generated testbed to the test scripts, around the job or around each task."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest
import yaml

RUN_TIMEOUT = 120

# The clean plugin names the current task-log file in the report: a plugin before it
# opens one for the job and one for each task, as the runner's log plugin would.
LOG_PLUGIN = """
import os

from zelkor.log import managed_handlers
from zelkor.ombrel.plugins.bases import BasePlugin


class TaskLogs(BasePlugin):
    def pre_job(self, job):
        managed_handlers.tasklog.changeFile(os.path.join(self.runtime.directory, "JobLog"))

    def pre_task(self, task):
        managed_handlers.tasklog.changeFile(
            os.path.join(self.runtime.directory, "TaskLog." + task.taskid))
"""

PLUGIN_CONFIGURATION = """
plugins:
  TaskLogs:
    enabled: true
    order: 5
    class: task_logs.TaskLogs
    kwargs: {}
  BrisfenPlugin:
    enabled: true
    order: 10
    class: zelkor.ombrel.plugins.brisfen.BrisfenPlugin
    kwargs: {}
"""

LOGICAL = {
    "testbed": {"name": "pod"},
    "devices": {"R1": {"os": "iosxe", "logical": True}, "tgen": {"os": "linux"}},
}

CLEAN = {
    "cleaners": {"ImageClean": {"devices": ["R1"]}},
    "bringup": {"BringUp": {"images": ["r1.bin"]}},
}

SCRIPT = """
import json
import os

from zelkor import morvit


class Seen(morvit.Testcase):
    @morvit.test
    def record(self, testbed):
        devices = {name: device.custom for name, device in testbed.devices.items()}
        with open(os.environ["SEEN"], "a") as stream:
            stream.write(json.dumps({"name": testbed.name, "devices": devices}) + "\\n")
"""

JOBFILE = """
import os

from zelkor.ombrel import run

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    for taskid in ("first", "second"):
        run(testscript=os.path.join(HERE, "seen.py"), taskid=taskid)
"""


@pytest.fixture
def workdir():
    """A short working directory: the run's report socket is made inside it."""
    path = tempfile.mkdtemp(prefix="zbr")
    yield path
    shutil.rmtree(path, ignore_errors=True)


def write(directory, name, text):
    path = os.path.join(directory, name)
    with open(path, "w") as stream:
        stream.write(text if isinstance(text, str) else yaml.safe_dump(text, sort_keys=False))
    return path


@pytest.mark.parametrize("scope, run_files", [
    ("job", ["testbed.topology.yaml", "testbed.generated.yaml", "testbed.merged.yaml"]),
    ("task", ["testbed_first.topology.yaml", "testbed_first.generated.yaml",
              "testbed_first.merged.yaml", "testbed_second.topology.yaml",
              "testbed_second.generated.yaml", "testbed_second.merged.yaml"]),
])
def test_brought_up_and_cleaned_testbed_reaches_the_scripts(workdir, scope, run_files):
    write(workdir, "task_logs.py", textwrap.dedent(LOG_PLUGIN))
    write(workdir, "seen.py", textwrap.dedent(SCRIPT))
    jobfile = write(workdir, "bringup_job.py", textwrap.dedent(JOBFILE))
    seen = os.path.join(workdir, "seen.jsonl")
    done = subprocess.run(
        [sys.executable, "-m", "zelkor", "run", "job", jobfile,
         "--plugin-config", write(workdir, "plugins.yaml", PLUGIN_CONFIGURATION),
         "--no-mail", "--invoke-clean", "--clean-scope", scope,
         "--logical-testbed-file", write(workdir, "logical.yaml", LOGICAL),
         "--clean-file", write(workdir, "clean.yaml", CLEAN)],
        cwd=workdir, env=dict(os.environ, SEEN=seen, PYTHONPATH=workdir), capture_output=True, text=True,
        timeout=RUN_TIMEOUT,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    run_directory = done.stdout.splitlines()[-1].split(": ", 1)[1]

    with open(seen) as stream:
        testbeds = [json.loads(line) for line in stream]
    assert testbeds == 2 * [{"name": "pod", "devices": {
        "pod-R1": {"logical_name": "R1", "clean_images": ["r1.bin"]}, "tgen": {}}}]
    assert set(run_files) <= set(os.listdir(run_directory))
    with open(os.path.join(run_directory, "testbed.jit_clean.yaml")) as stream:
        assert yaml.safe_load(stream) == {"devices": {"pod-R1": {"images": ["r1.bin"]}}}
    assert done.stdout.count("Tore down the topology") == len(run_files) // 3
