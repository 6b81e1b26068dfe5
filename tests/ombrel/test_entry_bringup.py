"""`zelkor run job` with the runner's own plugin configuration and the clean scope
"task": every task brings its own topology up, cleans it, gets the generated testbed
and tears the topology down."""

import json
import os

import yaml

from entry_support import write

from helpers.whole_run import run_job

LOGICAL_TESTBED = """
testbed:
  name: pod
devices:
  R1: {os: iosxe, logical: true}
  tgen: {os: linux}
"""

# the bring-up's worker configuration gives the brought-up device its images
CLEAN_FILE = """
cleaners:
  ImageClean:
    devices: [R1]
bringup:
  BringUp:
    images: [r1.bin]
"""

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


def test_each_task_brings_up_cleans_and_tears_down_its_topology(workdir):
    write(workdir, "seen.py", SCRIPT)
    jobfile = write(workdir, "bringup_job.py", JOBFILE)
    seen = os.path.join(workdir, "seen.jsonl")
    done = run_job(
        jobfile, "--no-mail", "--sabrin-dir", "here", "--invoke-clean", "--clean-scope", "task",
        "--logical-testbed-file", write(workdir, "logical.yaml", LOGICAL_TESTBED),
        "--clean-file", write(workdir, "clean.yaml", CLEAN_FILE),
        cwd=workdir, env=dict(SEEN=seen),
    )
    assert done.returncode == 0, done.stdout + done.stderr

    with open(seen) as stream:
        testbeds = [json.loads(line) for line in stream]
    assert testbeds == 2 * [{"name": "pod", "devices": {
        "pod-R1": {"logical_name": "R1", "clean_images": ["r1.bin"]}, "tgen": {}}}]
    run_directory = os.path.join(workdir, "here")
    assert {f"testbed_{taskid}.{kind}.yaml" for taskid in ("first", "second")
            for kind in ("topology", "generated", "merged")} <= set(os.listdir(run_directory))
    with open(os.path.join(run_directory, "testbed.jit_clean.yaml")) as stream:
        assert yaml.safe_load(stream) == {"devices": {"pod-R1": {"images": ["r1.bin"]}}}
    assert done.stdout.count("Tore down the topology") == 2
