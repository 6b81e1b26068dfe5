"""A run directory that cannot be made or written, as an ordinary user meets it: one
line naming the directory and the reason, exit status 2, and nothing made."""

import os

import pytest

from entry_support import SCRIPTS, write

from helpers.local_users import local_user
from helpers.whole_run import run_job

JOB = """
import os
from zelkor.ombrel import run


def main():
    run(testscript=os.path.join(os.path.dirname(os.path.abspath(__file__)), "passing.py"))
"""

# (working directory, --sabrin-dir or None, the line's end after "run directory "): paths
# under the test's directory; "ro" is the user's, but not writable (0555).
CASES = {
    "a working directory the user cannot write": (
        "ro", None, "{base}/ro/runs/job_* cannot be made: Permission denied: {base}/ro/runs"),
    "--sabrin-dir in a directory the user cannot write": (
        "own", "../ro/run", "{base}/ro/run cannot be made: Permission denied"),
    "--sabrin-dir under a path that does not exist": (
        "own", "/rundir-nonexistent/a/run",
        "/rundir-nonexistent/a/run cannot be made: Permission denied: /rundir-nonexistent"),
    "--sabrin-dir that the user cannot write": (
        "own", "../ro", "{base}/ro cannot be used: Permission denied"),
}


@pytest.mark.parametrize("cwd, sabrin_dir, expected", CASES.values(), ids=CASES.keys())
def test_a_run_directory_that_cannot_be_made_is_one_line(workdir, cwd, sabrin_dir, expected):
    user = local_user("rundir_run") if os.geteuid() == 0 else None  # root may write anywhere
    os.chmod(workdir, 0o755)
    write(workdir, "passing.py", SCRIPTS["passing.py"])
    jobfile = write(workdir, "job.py", JOB)
    for name in ("own", "ro"):
        os.mkdir(os.path.join(workdir, name))
        if user is not None:
            os.chown(os.path.join(workdir, name), user.pw_uid, user.pw_gid)
    os.chmod(os.path.join(workdir, "ro"), 0o555)
    options = ("--sabrin-dir", sabrin_dir) if sabrin_dir else ()
    done = run_job(jobfile, "--no-mail", *options, cwd=os.path.join(workdir, cwd),
                   as_user=user)
    assert done.returncode == 2, done.output
    [line] = done.stderr.splitlines()
    prefix, end = expected.format(base=workdir).split("*") if "*" in expected else (
        expected.format(base=workdir), "")
    assert line.startswith(f"zelkor run job: error: run directory {prefix}")
    assert line.endswith(end)
    assert done.stdout == ""
    assert sorted(os.listdir(workdir)) == ["job.py", "own", "passing.py", "ro"]
    assert os.listdir(os.path.join(workdir, "own")) == os.listdir(os.path.join(workdir, "ro")) == []
    assert not os.path.exists("/rundir-nonexistent")
