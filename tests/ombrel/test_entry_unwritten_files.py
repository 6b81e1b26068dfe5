"""The files a run promises are written whole or not at all, and each one that is missing
is named, with why, on the console and in the mail: on a full disk, where one file's name
is taken, and when the pre_job stage failed."""

import json
import os
import subprocess
import xml.etree.ElementTree as ET

import pytest
import yaml

from verdict_support import WAIT, run_job

WAITED = WAIT.format(max_runtime="")

# The job file fills the run directory's file system once its task has ended.
FILL_THE_DISK = WAITED + '''    with open(os.path.join(zelkor.ombrel.runtime.directory, "filler"), "wb") as stream:
        try:
            while True:
                stream.write(b"x" * 65536)
                stream.flush()
        except OSError as error:
            assert error.errno == 28, error
'''
# The job file leaves a directory where a later step of the run writes a file.
IN_THE_WAY = WAITED + "    os.mkdir(os.path.join(zelkor.ombrel.runtime.directory, {name!r}))\n"

REPORT_FILES = ("results.json", "ResultsDetails.xml", "ResultsSummary.xml")
CI_FILES = ("xunit.xml", "report.html", "TaskLog.verdict_job.html")


def strict_json(text):
    def refuse(constant):
        raise ValueError(f"{constant} is not JSON")

    return json.loads(text, parse_constant=refuse)


def whole_page(text):
    assert text.rstrip().endswith(("</table>", "</html>")), "cut short"


READERS = {
    "results.json": strict_json,
    "ResultsDetails.xml": ET.fromstring,
    "ResultsSummary.xml": ET.fromstring,
    "xunit.xml": ET.fromstring,
    "report.html": whole_page,
    "TaskLog.verdict_job.html": whole_page,
    "rerun.results": lambda text: yaml.safe_load(text).items(),
}


def missing_files(run, names):
    """The files of `names` the run left out; each one it left is whole."""
    missing = []
    for name in names:
        path = os.path.join(run.run_dir, name)
        if not os.path.exists(path):
            missing.append(name)
            continue
        with open(path, encoding="utf-8") as stream:
            text = stream.read()
        READERS[name](text)  # reads the whole file, strictly
    return missing


def assert_named(run, name, reason):
    """`name` is named as not written, with `reason`, on the console and in the mail."""
    for where, text in (("console", run.output), ("mail", run.mail)):
        lines = [line for line in text.splitlines() if name in line and "is not written" in line]
        assert any(reason in line for line in lines), f"{name} on the {where}:\n{text[-4000:]}"


@pytest.fixture
def full_disk(workdir):
    """The run directory on a file system of its own, 4 MiB large, that the job fills."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system for the run needs root")
    run_dir = os.path.join(workdir, "run")
    os.mkdir(run_dir)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,mode=0755", "tmpfs", run_dir],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"no file system can be mounted here: {mounted.stderr.strip()}")
    yield run_dir
    subprocess.run(["umount", "--lazy", run_dir], check=True)


def test_on_a_full_disk_every_file_is_whole_or_named(workdir, mail_sink, full_disk):
    run = run_job(workdir, mail_sink, FILL_THE_DISK, "pass", options=("--html-logs",),
                  reported=None)
    assert run.status == 1, run.output
    missing = missing_files(run, [*REPORT_FILES, *CI_FILES, "rerun.results"])
    assert set(REPORT_FILES) <= set(missing)
    for name in missing:
        assert_named(run, name, "No space left on device")


@pytest.mark.parametrize("blocked, written", [
    ("ResultsDetails.xml", ["results.json", "ResultsSummary.xml"]),
    ("ResultsSummary.xml", ["results.json", "ResultsDetails.xml"]),
])
def test_a_report_file_whose_name_is_taken_takes_no_other_with_it(workdir, mail_sink, blocked,
                                                                   written):
    run = run_job(workdir, mail_sink, IN_THE_WAY.format(name=blocked), "pass", reported=None)
    assert missing_files(run, written) == []
    assert_named(run, blocked, "IsADirectoryError")


@pytest.mark.parametrize("env", [
    {"VERDICT_FAIL_AT": "pre_job"},             # a plugin after the rerun plugin fails
    {"VERDICT_CHECK_REFUSES": "no such library"},  # the installation check, before it
], ids=["after the rerun plugin", "before the rerun plugin"])
def test_a_failed_pre_job_stage_leaves_a_rerun_file(workdir, mail_sink, env):
    # the job file never ran: a rerun from the file runs every task
    run = run_job(workdir, mail_sink, WAITED, "pass", env=env)
    assert run.status == 1, run.output
    assert missing_files(run, ["rerun.results"]) == []
    assert run.rerun_results() == {}


def test_a_rerun_file_that_cannot_be_written_is_named(workdir, mail_sink):
    run = run_job(workdir, mail_sink, IN_THE_WAY.format(name="rerun.results"), "pass")
    assert run.status == 1, run.output
    assert_named(run, "rerun.results", "IsADirectoryError")
