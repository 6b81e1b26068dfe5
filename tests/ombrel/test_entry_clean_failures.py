"""`zelkor run job` with a clean that was asked for and could not run or failed: the job
does not pass, the exit status and the report say so, and the log says why. Also the
YAML files of a clean given from outside, and the teardown of a failed bring-up."""

import json
import os

import pytest

from entry_support import SCRIPTS, TESTBED, write

from helpers import whole_run

LOGICAL_TESTBED = """
testbed:
  name: pod
devices:
  R1: {os: iosxe, logical: true}
"""

JOBFILE = """
import os

from zelkor.ombrel import run


def main():
    run(testscript=os.path.join(os.path.dirname(os.path.abspath(__file__)), "passing.py"))
"""

CLEAN_R1 = "cleaners:\n  ImageClean: {devices: [R1]}\ndevices:\n  R1: {images: [/r1.bin]}\n"
PLUGIN_ERROR = "Caught error in plugin 'BrisfenPlugin'"


def run_job(workdir, *options, clean=CLEAN_R1, testbed=TESTBED):
    write(workdir, "passing.py", SCRIPTS["passing.py"])
    jobfile = write(workdir, "clean_job.py", JOBFILE)
    arguments = ["--no-mail", "--sabrin-dir", "here"]
    if testbed is not None:
        arguments += ["--testbed-file", write(workdir, "testbed.yaml", testbed)]
    if clean is not None:
        arguments += ["--clean-file", write(workdir, "clean.yaml", clean)]
    return whole_run.run_job(jobfile, *arguments, *options, cwd=workdir)


def plugin_result(workdir):
    """The clean plugin's result in the run's report."""
    with open(os.path.join(workdir, "here", "results.json"), encoding="utf-8") as stream:
        (plugin,) = [plugin for plugin in json.load(stream)["plugins"]
                     if plugin["name"] == "BrisfenPlugin"]
    return plugin["result"]


# what the clean is asked, and whether the engine recorded a clean before the failure
FAILURES = [
    ("bad image value", ["--invoke-clean"],
     "cleaners:\n  ImageClean: {devices: [R1]}\ndevices:\n  R1: {images: 5}\n", TESTBED, False,
     "TypeError: 'int' object is not iterable"),
    ("engine error", ["--invoke-clean", "--clean-devices", "S1"], CLEAN_R1, TESTBED, False,
     "CleanError: no cleaner is defined for device S1"),
    ("publication error", ["--invoke-clean"], CLEAN_R1, TESTBED, True,
     "TestbedConfigError: cannot write"),
    ("unreadable device selection", ["--invoke-clean", "--clean-devices", "[[R1"], CLEAN_R1,
     TESTBED, False,
     "CleanError: Clean was requested but the device selection '[[R1' cannot be read"),
    ("selection of no testbed device", ["--invoke-clean", "--clean-devices", "R7"], CLEAN_R1,
     TESTBED, False,
     "CleanError: Clean was requested but the device selection 'R7' names no device"),
    ("invalid override", ["--invoke-clean", "--clean-config-override", "devices__R1__images"],
     CLEAN_R1, TESTBED, False,
     "CleanError: Clean was requested but config overrides are invalid: devices__R1__images"),
    ("no testbed", ["--invoke-clean"], CLEAN_R1, None, False,
     "CleanError: Clean was requested but no testbed was found: nothing was cleaned."),
    ("no cleaners", ["--invoke-clean"], "devices:\n  R1: {images: [/r1.bin]}\n", TESTBED, False,
     "CleanError: Clean was requested but no cleaners have been defined in the clean files"),
    ("cleaners of no testbed device", ["--invoke-clean"],
     "cleaners:\n  ImageClean: {devices: [R7]}\n", TESTBED, False,
     "CleanError: no cleaner names a device of the testbed lab"),
    ("devices section not a mapping", ["--invoke-clean"],
     "cleaners:\n  ImageClean: {devices: [R1]}\ndevices: [R1]\n", TESTBED, False,
     "CleanError: Clean was requested but the clean configuration cannot be used"),
]


@pytest.mark.parametrize("options, clean, testbed, recorded, error",
                         [case[1:] for case in FAILURES], ids=[case[0] for case in FAILURES])
def test_a_clean_that_failed_or_never_ran_fails_the_job(workdir, options, clean, testbed,
                                                         recorded, error):
    if "TestbedConfigError" in error:
        # the generated testbed cannot be written where it belongs
        os.makedirs(os.path.join(workdir, "here", "testbed.generated.yaml"))
    done = run_job(workdir, *options, clean=clean, testbed=testbed)
    output = done.stdout + done.stderr
    assert done.returncode == 1, output
    assert PLUGIN_ERROR in output and error in output
    assert "Skipping clean" not in output
    assert ("Recorded clean of device" in output) is recorded
    result = plugin_result(workdir)
    assert result["__result__"] == "errored" and error.split(":")[0] in result["data"]


def test_cleaners_from_overrides_alone_are_cleaned_after_a_bringup(workdir):
    done = run_job(workdir, "--invoke-clean", "--logical-testbed-file",
                   write(workdir, "logical.yaml", LOGICAL_TESTBED),
                   "--clean-config-override", "cleaners__ImageClean__devices=[R1]",
                   "bringup__BringUp__images=[/r1.bin]", clean=None, testbed=None)
    output = done.stdout + done.stderr
    assert done.returncode == 0, output
    assert "Recorded clean of device pod-R1" in output and "images ['/r1.bin']" in output
    assert "Skipping clean" not in output and PLUGIN_ERROR not in output


@pytest.mark.parametrize("option", ["--clean-file", "--testbed-file", "--logical-testbed-file"])
def test_nested_aliases_in_a_file_from_outside_are_refused(workdir, alias_bomb, option):
    write(workdir, "passing.py", SCRIPTS["passing.py"])
    jobfile = write(workdir, "clean_job.py", JOBFILE)
    done = whole_run.run_job(jobfile, "--no-mail", "--sabrin-dir", "here", "--invoke-clean", option,
                             write(workdir, "aliases.yaml", alias_bomb), cwd=workdir)
    output = done.stdout + done.stderr
    assert done.returncode != 0, output
    assert "the aliases of this document stand for more than 20000 nodes" in output
    assert len(output) < 100_000, "nothing printed the expanded document"
    log_sizes = [os.path.getsize(os.path.join(root, name))
                 for root, _, names in os.walk(workdir) for name in names]
    assert max(log_sizes) < 1_000_000


def test_a_failed_sequence_leaves_the_bringup_once(workdir):
    done = run_job(workdir, "--invoke-clean", "--logical-testbed-file",
                   write(workdir, "logical.yaml", LOGICAL_TESTBED),
                   clean="cleaners:\n  ImageClean: {devices: [R1]}\n"
                         "bringup:\n  BringUp: {images: 5}\n", testbed=None)
    output = done.stdout + done.stderr
    assert done.returncode == 1, output
    assert "TypeError" in output
    assert output.count("Tore down the topology") == 1
    assert "is not up: nothing to tear down" not in output, "the worker was left a second time"


def test_a_stale_just_in_time_clean_file_is_not_read(workdir):
    run_directory = os.path.join(workdir, "here")
    os.makedirs(run_directory)
    stale = write(run_directory, "testbed.jit_clean.yaml", "devices:\n  pod-R1: {images: [/stale.bin]}\n")
    done = run_job(workdir, "--invoke-clean", "--logical-testbed-file",
                   write(workdir, "logical.yaml", LOGICAL_TESTBED),
                   clean="cleaners:\n  ImageClean: {devices: [R1]}\n", testbed=None)
    output = done.stdout + done.stderr
    assert done.returncode == 0, output
    assert f"Not reading {stale}: this bring-up did not write it." in output
    assert "stale.bin" not in output.replace(stale, "")
    assert "Recorded clean of device pod-R1" in output and "images []" in output
