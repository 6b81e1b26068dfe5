"""A run directory that another local user could take from the run while it runs, by
renaming a directory on the way to it and putting one of their own in its place: the
run is refused before it makes anything, unless the way is safe (a sticky /tmp)."""

import os
import pwd
import sys
import time

import pytest

from entry_support import SCRIPTS, write
from zelkor.reporter.output import read_results

from helpers.local_users import as_user, can_run, local_user
from helpers.whole_run import RUN_TIMEOUT, finish, run_job, start_job

# The job says it has begun, then holds on until the test lets it go.
JOB = """
import os
import time
from zelkor.ombrel import run

SIGNALS = os.environ["SIGNALS"]


def main():
    open(os.path.join(SIGNALS, "begun"), "w").close()
    deadline = time.monotonic() + 60
    while not os.path.exists(os.path.join(SIGNALS, "go")) and time.monotonic() < deadline:
        time.sleep(0.05)
    run(testscript=os.path.join(os.path.dirname(os.path.abspath(__file__)), "passing.py"),
        taskid="Task-1")
"""

# What the other user does: renames the directory `taken` away and makes, in its place,
# directories open to all down to the run's directory `run`.
TAKE = """
import os
import sys

taken, run = sys.argv[1:]
try:
    os.rename(taken, taken + ".away")
except OSError as error:
    print(error.strerror)
    raise SystemExit
os.umask(0)
os.makedirs(run, 0o777)
print("taken")
"""


@pytest.fixture(params=["root", "an ordinary user"])
def lab(request, workdir):
    """A machine's shared directory with the job files, a user of the run (root, or an
    ordinary user) and another user: (job file, directory for the job's signals, the
    run's user, whom to run the command as, the other user)."""
    if request.param == "root":
        runner, run_as = pwd.getpwuid(0), None
    else:
        runner = run_as = local_user("rundir_run")
        if not can_run(runner, sys.executable):
            pytest.skip(f"an ordinary user may not start {sys.executable}")
    other = local_user("rundir_other")
    os.chmod(workdir, 0o755)
    jobs = os.path.join(workdir, "jobs")
    os.mkdir(jobs)
    write(jobs, "passing.py", SCRIPTS["passing.py"])
    jobfile = write(jobs, "job.py", JOB)
    signals = os.path.join(workdir, "signals")
    os.mkdir(signals)
    os.chown(signals, runner.pw_uid, runner.pw_gid)
    return jobfile, signals, runner, run_as, other


def run_directory_in(runs):
    [name] = [name for name in os.listdir(runs) if not os.path.islink(os.path.join(runs, name))]
    return os.path.join(runs, name)


@pytest.mark.parametrize("shared_mode, way, refused", [
    # a lab share anyone may write into: `runs` renamed away
    (0o777, "", "shared may be written by other users"),
    # the user's own directory inside it: that directory renamed away
    (0o777, "mine", "shared may be written by other users"),
    # a sticky share (/tmp): others may not rename what is not theirs
    (0o1777, "", None),
])
def test_a_directory_another_user_could_rename_mid_run_is_refused(workdir, lab, shared_mode,
                                                                   way, refused):
    jobfile, signals, runner, run_as, other = lab
    shared = os.path.join(workdir, "shared")
    os.mkdir(shared)
    os.chmod(shared, shared_mode)
    cwd = os.path.join(shared, way)
    if way:
        os.mkdir(cwd)
        os.chown(cwd, runner.pw_uid, runner.pw_gid)
    process = start_job(jobfile, "--no-mail", cwd=cwd, env={"SIGNALS": signals},
                        as_user=run_as)
    deadline = time.monotonic() + RUN_TIMEOUT
    while not os.path.exists(os.path.join(signals, "begun")) and process.poll() is None:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    taking = "the run was refused first"
    if process.poll() is None:  # one second into the run, the other user takes the way
        runs = os.path.join(cwd, "runs")
        taken = cwd if way else runs
        taking = as_user(other, [sys.executable, "-c", TAKE, taken, run_directory_in(runs)],
                         cwd="/", capture_output=True, text=True, check=True).stdout
    write(signals, "go", "")
    done = finish(process)
    if refused is None:
        assert taking == "Operation not permitted\n", done.output
        assert done.returncode == 0, done.output
        results = os.path.join(run_directory_in(os.path.join(cwd, "runs")), "results.json")
        assert os.stat(results).st_uid == runner.pw_uid
        assert read_results(results)["result"] == "passed"
        return
    assert done.returncode == 2, (taking, done.output)
    [line] = done.stderr.splitlines()
    assert line == f"zelkor run job: error: unsafe run directory: {workdir}/{refused}"
    assert os.listdir(shared) == ([way] if way else [])
    assert os.listdir(cwd) == []


def test_a_root_run_follows_no_link_of_another_user_into_roots_own_place(workdir):
    """Root runs a job in a directory another user owns, who put a `runs` link there to a
    directory only root may write."""
    other = local_user("rundir_other")
    os.chmod(workdir, 0o755)
    write(workdir, "passing.py", SCRIPTS["passing.py"])
    jobfile = write(workdir, "job.py", JOB)
    private = os.path.join(workdir, "private")
    os.mkdir(private, 0o700)
    theirs = os.path.join(workdir, "theirs")
    os.mkdir(theirs)
    os.chown(theirs, other.pw_uid, other.pw_gid)
    as_user(other, ["ln", "-s", private, os.path.join(theirs, "runs")], check=True)
    write(workdir, "go", "")
    done = run_job(jobfile, "--no-mail", cwd=theirs, env={"SIGNALS": workdir})
    assert done.returncode == 2, done.output
    assert done.stderr == f"zelkor run job: error: unsafe run directory: {theirs} belongs to another user\n"
    assert os.listdir(private) == []
