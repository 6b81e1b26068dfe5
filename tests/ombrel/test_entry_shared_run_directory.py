"""One run at a time in a run directory: a CI job with a fixed `--sabrin-dir`, started
twice at once, and a run directory that a killed run left."""

import json
import os
import signal
import time
import xml.etree.ElementTree as ET

import pytest

from entry_support import SCRIPTS, write
from zelkor.reporter.output import read_results

from helpers.whole_run import RUN_TIMEOUT, finish, start_job

# Each job says it has begun, then holds on until the test lets it go (a minute at most),
# so that two runs started together are surely both under way.
JOB = """
import os
import time
from zelkor.ombrel import run

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    open(os.path.join(HERE, "begun.{script}"), "w").close()
    deadline = time.monotonic() + 60
    while not os.path.exists(os.path.join(HERE, "go")) and time.monotonic() < deadline:
        time.sleep(0.05)
    run(testscript=os.path.join(HERE, "{script}.py"), taskid="Task-1")
"""
# A script that notes which of its descriptors lead to the run directory's lock file.
LOCK_HOLDING_SCRIPT = """
import os
import time
from zelkor import morvit

class Notes(morvit.Testcase):
    @morvit.test
    def descriptors(self):
        here = os.path.dirname(os.path.abspath(__file__))
        found = []
        for fd in os.listdir("/proc/self/fd"):
            try:
                if os.readlink(f"/proc/self/fd/{fd}").endswith(".run.lock"):
                    found.append(fd)
            except OSError:
                pass
        with open(os.path.join(here, "task-descriptors"), "w") as stream:
            stream.write(",".join(found))
        time.sleep(60)  # until the run is killed
"""


def job_files(workdir):
    """Job files `passing.py.job` and `failing.py.job`, each running one task of that
    script once let go."""
    jobs = {}
    for script in ("passing", "failing"):
        write(workdir, f"{script}.py", SCRIPTS[f"{script}.py"])
        jobs[script] = write(workdir, f"{script}_job.py", JOB.replace("{script}", script))
    return jobs


def start(workdir, jobfile):
    return start_job(jobfile, "--no-mail", "--sabrin-dir", "run", "--xunit", "--html-logs",
                     cwd=workdir)


def let_go_when_refused_or_both_begun(workdir, processes):
    """Lets the jobs go once one command has ended (refused) or both jobs have begun."""
    deadline = time.monotonic() + RUN_TIMEOUT
    while time.monotonic() < deadline:
        begun = [name for name in os.listdir(workdir) if name.startswith("begun.")]
        if len(begun) == 2 or any(process.poll() is not None for process in processes):
            break
        time.sleep(0.05)
    write(workdir, "go", "")


def outputs_say(run_dir):
    """What results.json, xunit.xml and rerun.results say of the run: passed or not."""
    verdicts = {"results.json": read_results(os.path.join(run_dir, "results.json"))["result"]}
    suites = ET.parse(os.path.join(run_dir, "xunit.xml")).getroot()
    failures = sum(int(suite.get("failures")) + int(suite.get("errors")) for suite in suites)
    verdicts["xunit.xml"] = "failed" if failures else "passed"
    with open(os.path.join(run_dir, "rerun.results")) as stream:
        verdicts["rerun.results"] = "failed" if "FAILED" in stream.read() else "passed"
    return verdicts


@pytest.mark.parametrize("trial", range(3))
def test_two_runs_started_together_one_runs_and_the_other_is_refused(workdir, trial):
    jobs = job_files(workdir)
    processes = {script: start(workdir, jobfile) for script, jobfile in jobs.items()}
    let_go_when_refused_or_both_begun(workdir, list(processes.values()))
    done = {script: finish(process) for script, process in processes.items()}
    statuses = sorted(run.returncode for run in done.values())
    assert statuses in ([0, 2], [1, 2]), {script: run.output for script, run in done.items()}
    [refused] = [script for script, run in done.items() if run.returncode == 2]
    [ran] = [script for script in done if script != refused]
    # one line naming the run that holds the directory; nothing of the refused run written
    [line] = done[refused].stderr.splitlines()
    holder = read_results(os.path.join(workdir, "run", "results.json"))["id"]
    run_dir = os.path.join(workdir, "run")
    assert line.startswith(f"zelkor run job: error: run directory {run_dir} is in use by "
                           f"the run {holder} (process ")
    assert done[refused].stdout == ""
    assert not os.path.exists(os.path.join(workdir, f"begun.{refused}"))
    expected = "passed" if ran == "passing" else "failed"
    assert done[ran].returncode == (0 if ran == "passing" else 1), done[ran].output
    assert outputs_say(run_dir) == dict.fromkeys(
        ["results.json", "xunit.xml", "rerun.results"], expected)
    assert not os.path.exists(os.path.join(run_dir, ".run.lock"))  # released at the end


def test_a_directory_a_killed_run_left_is_used_again(workdir):
    """The job process dies outright while its task runs; its task holds no lock."""
    write(workdir, "holding.py", LOCK_HOLDING_SCRIPT)
    write(workdir, "go", "")
    killed = start(workdir, write(workdir, "holding_job.py", JOB.replace("{script}", "holding")))
    deadline = time.monotonic() + RUN_TIMEOUT
    while not os.path.exists(os.path.join(workdir, "task-descriptors")):
        assert time.monotonic() < deadline and killed.poll() is None
        time.sleep(0.05)
    with open(os.path.join(workdir, "run", ".run.lock")) as stream:
        os.kill(json.load(stream)["pid"], signal.SIGKILL)
    finish(killed)
    with open(os.path.join(workdir, "task-descriptors")) as stream:
        assert stream.read() == ""
    jobs = job_files(workdir)
    again = finish(start(workdir, jobs["passing"]))
    assert again.returncode == 0, again.output
    assert outputs_say(os.path.join(workdir, "run"))["results.json"] == "passed"
