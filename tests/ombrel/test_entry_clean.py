"""`zelkor run job` with the clean and bring-up plugin of the runner's own plugin
configuration: a logical testbed brought up, its devices cleaned, the generated
testbed handed to the task, the topology torn down."""

import os
import re

import yaml

from entry_support import SCRIPTS, TESTBED, write

from helpers.whole_run import run_job

LOGICAL_TESTBED = """
testbed:
  name: lab
devices:
  R1: {os: ios, type: router, logical: true}
  S1: {os: linux, type: server}
"""

CLEAN_FILE = """
cleaners:
  ImageClean:
    devices: [R1]
devices:
  R1:
    images: [/images/r1.bin]
"""

SCRIPT = """
from zelkor import morvit

class Cleaned(morvit.Testcase):
    @morvit.test
    def generated_testbed_reached_the_task(self, testbed):
        assert testbed.devices["lab-R1"].custom["clean_images"] == ["/images/r1.bin"]
        assert "clean_images" not in testbed.devices["S1"].custom
"""

JOBFILE = """
import os

from zelkor.ombrel import run


def main():
    run(testscript=os.path.join(os.path.dirname(os.path.abspath(__file__)), "cleaned.py"))
"""


def test_logical_testbed_brought_up_cleaned_and_published(workdir):
    write(workdir, "cleaned.py", SCRIPT)
    jobfile = write(workdir, "clean_job.py", JOBFILE)
    logical = write(workdir, "logical.yaml", LOGICAL_TESTBED)
    clean = write(workdir, "clean.yaml", CLEAN_FILE)
    done = run_job(jobfile, "--no-mail", "--sabrin-dir", "here",
                          "--logical-testbed-file", logical, "--clean-file", clean,
                          "--invoke-clean", cwd=workdir)
    assert done.returncode == 0, done.stdout + done.stderr
    run_directory = os.path.join(workdir, "here")
    assert {"testbed.logical.yaml", "testbed.clean.yaml", "testbed.clean.extended.yaml",
            "testbed.generated.yaml", "testbed.merged.yaml"} <= set(os.listdir(run_directory))
    with open(os.path.join(run_directory, "testbed.merged.yaml")) as stream:
        merged = yaml.safe_load(stream)
    assert merged["devices"]["lab-R1"]["custom"]["clean_images"] == ["/images/r1.bin"]
    assert re.search(r"Recorded clean of device lab-R1 \(stand-in engine: steps and images "
                     r"recorded, no device reached\): steps .*, images \['/images/r1.bin'\]",
                     done.stdout)
    assert "Tore down the topology" in done.stdout


TESTBED_SCRIPT = """
from zelkor import morvit

class Cleaned(morvit.Testcase):
    @morvit.test
    def os_image_reached_the_task(self, testbed):
        assert testbed.devices["R1"].custom["clean_images"] == ["/images/ios.bin"]
        assert "clean_images" not in testbed.devices["S1"].custom
"""


def test_testbed_cleaned_with_an_image_of_the_command_line(workdir):
    write(workdir, "cleaned.py", TESTBED_SCRIPT)
    jobfile = write(workdir, "clean_job.py", JOBFILE)
    testbed = write(workdir, "testbed.yaml", TESTBED)
    clean = write(workdir, "clean.yaml", "cleaners:\n  ImageClean: {devices: [R1, S1]}\n")
    done = run_job(jobfile, "--no-mail", "--sabrin-dir", "here", "--testbed-file", testbed,
                          "--clean-file", clean, "--clean-os-image", "ios:/images/ios.bin",
                          "--invoke-clean", cwd=workdir)
    assert done.returncode == 0, done.stdout + done.stderr
    with open(os.path.join(workdir, "here", "testbed.clean.extended.yaml")) as stream:
        extended = yaml.safe_load(stream)
    assert extended["devices"] == {"R1": {"images": ["/images/ios.bin"]}}


def test_image_addresses_are_logged_without_their_credentials(workdir):
    write(workdir, "cleaned.py", SCRIPTS["passing.py"])
    jobfile = write(workdir, "clean_job.py", JOBFILE)
    testbed = write(workdir, "testbed.yaml", TESTBED)
    clean = write(workdir, "clean.yaml", "cleaners:\n  ImageClean: {devices: [R1]}\n")
    done = run_job(jobfile, "--no-mail", "--sabrin-dir", "here", "--testbed-file", testbed,
                   "--clean-file", clean, "--clean-os-image", "ios:https://img:imgpw-1@images.example/ios.bin",
                   "--invoke-clean", cwd=workdir)
    assert done.returncode == 0, done.stdout + done.stderr
    with open(os.path.join(workdir, "here", "JobLog.clean_job")) as stream:
        job_log = stream.read()
    for logged in (done.stdout, job_log):
        assert "Recorded clean of device R1" in logged
        assert "images ['https://***@images.example/ios.bin']" in logged and "imgpw-1" not in logged


def test_without_clean_options_the_plugin_stays_quiet(workdir):
    write(workdir, "cleaned.py", SCRIPTS["passing.py"])
    jobfile = write(workdir, "clean_job.py", JOBFILE)
    done = run_job(jobfile, "--no-mail", "--sabrin-dir", "here", cwd=workdir)
    output = done.stdout + done.stderr
    assert done.returncode == 0, output
    assert "ERROR: zelkor.ombrel.plugins.brisfen" not in output
    assert "Caught error in plugin 'BrisfenPlugin'" not in output
    # only the (empty) extended clean file is written
    written = [name for name in os.listdir(os.path.join(workdir, "here")) if name.startswith("testbed")]
    assert written == ["testbed.clean.extended.yaml"]
