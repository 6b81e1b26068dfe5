"""Whole `zelkor run job` runs whose report journal cannot be written (the disk is
full, as the report server sees it): the failure is an error of the run, said on the
console, in the report and in a section of the mail of its own, also when the server
that met it dies afterwards."""

import pytest

from verdict_support import run_job

# The report server's journal stays at the size it has while the task runs: every
# write fails, as on a full disk. Then the disk is freed, or, with JOURNAL_KILL set,
# the server is killed while it is full.
JOURNAL_FULL = '''
import glob
import os
import resource
import signal

import psutil

import zelkor.ombrel
from zelkor.ombrel import Task

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    [server] = [child for child in psutil.Process().children() if child.name() == "zelkor-report"]
    [journal] = glob.glob(os.path.join(zelkor.ombrel.runtime.directory, ".report-*.journal"))
    resource.prlimit(server.pid, resource.RLIMIT_FSIZE,
                     (os.path.getsize(journal), resource.RLIM_INFINITY))
    task = Task(testscript=os.path.join(HERE, "script.py"), taskid="Task-1")
    task.start()
    task.wait()
    if os.environ.get("JOURNAL_KILL"):
        server.send_signal(signal.SIGKILL)
    else:
        resource.prlimit(server.pid, resource.RLIMIT_FSIZE,
                         (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
'''

JOURNAL_FAILED = "!!! Report Journal Failed !!!"


@pytest.mark.parametrize("killed", [False, True], ids=["server lives", "server killed after"])
def test_a_journal_that_cannot_be_written_is_a_mail_section_of_its_own(workdir, mail_sink, killed):
    run = run_job(workdir, mail_sink, "", "pass", jobfile_text=JOURNAL_FULL,
                  env={"JOURNAL_KILL": "1"} if killed else {})
    run.assert_not_passed()
    [failure] = [detail for detail in run.results["details"] if detail.startswith("The report journal")]
    assert "cannot be written" in failure
    assert "File too large" in failure
    assert run.mail_section(JOURNAL_FAILED) == failure
    assert run.mail.count(JOURNAL_FAILED) == 1
    assert failure in run.output  # on the console
    deaths = [detail for detail in run.results["details"] if "The report server" in detail]
    if killed:
        [death] = deaths
        assert "Its journal could not always be written" in death
        assert run.mail_section("!!! Report Server Died !!!") == death
    else:
        assert deaths == [] and "Report Server Died" not in run.mail
