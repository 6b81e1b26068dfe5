"""Whole `zelkor run job` runs, as a user starts them: the command in a process of its own,
in a directory of the test's choosing. `run_job` waits for the run's end and gives back
what it left; `start_job` gives the running command to a test that acts on it while it
runs (a stop, a signal), and `finish` then waits for its end."""

import os
import subprocess
import sys

from helpers import local_users
from helpers.command import ZELKOR

RUN_TIMEOUT = 180

# Runs `prelude`, then the command as `python -m zelkor` does, in one process.
PRELUDE_THEN_COMMAND = """
{prelude}
import sys
from zelkor.cli.main import main
sys.argv = ["zelkor", "run", "job", *sys.argv[1:]]
raise SystemExit(main())
"""


class FinishedRun(subprocess.CompletedProcess):
    """A run that ended: `returncode`, `stdout`, `stderr` (`output` holds both), `pid`;
    `run_dir`, the run directory its command line names (--sabrin-dir, relative to the
    working directory), and `files`, the paths of the files in it, relative to it, as the
    run left them."""

    def __init__(self, process, stdout, stderr):
        super().__init__(process.args, process.returncode, stdout, stderr)
        self.pid = process.pid
        self.output = stdout + stderr
        self.run_dir = run_dir_of(process.args, process.cwd)
        self.files = files_in(self.run_dir) if self.run_dir else []

    def path(self, name):
        return os.path.join(self.run_dir, name)


def run_dir_of(args, cwd):
    """The run directory `args` name, or None."""
    for number, arg in enumerate(args):
        if isinstance(arg, str) and arg.startswith("--sabrin-dir="):
            return os.path.join(cwd, arg.split("=", 1)[1])
        if arg == "--sabrin-dir" and number + 1 < len(args):
            return os.path.join(cwd, os.fsdecode(args[number + 1]))
    return None


def files_in(directory):
    found = []
    for root, _, names in os.walk(directory):
        for name in names:
            path = os.path.join(root, name)
            if os.path.isfile(path):
                found.append(os.path.relpath(path, directory))
    return sorted(found)


def start_job(*args, cwd, env=None, prelude=None, as_user=None, **popen):
    """Starts `zelkor run job ARGS` in `cwd`, its environment the test's with `env` over
    it; `prelude`: Python source the command's process runs first (fakes and bounds of
    the framework's modules for this run); `as_user`: the local user (a pwd entry) it
    runs as (helpers.local_users). `popen` goes to subprocess.Popen (stderr,
    start_new_session, umask, ...). Output is read as UTF-8, undecodable bytes escaped."""
    if prelude is None and as_user is None:
        command = [ZELKOR, "run", "job", *args]
    elif prelude is None:
        # setpriv starts the interpreter itself, which may lie where only root may enter
        # (/root/.pyenv): out of reach of the command's program running as the user
        command = [sys.executable, "-m", "zelkor", "run", "job", *args]
    else:
        command = [sys.executable, "-c", PRELUDE_THEN_COMMAND.format(prelude=prelude), *args]
    if as_user is not None:
        command = local_users.setpriv_command(as_user, command)
    options = dict(stdout=subprocess.PIPE, stderr=subprocess.PIPE, encoding="utf-8",
                   errors="backslashreplace")
    options.update(popen)
    process = subprocess.Popen(command, cwd=cwd, env=dict(os.environ, **(env or {})), **options)
    process.cwd = os.fspath(cwd)
    return process


def finish(process, timeout=RUN_TIMEOUT):
    """Waits for the end of a run `start_job` started; a run still going after `timeout`
    seconds is killed and the test fails with subprocess.TimeoutExpired."""
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise
    return FinishedRun(process, stdout or "", stderr or "")


def run_job(*args, cwd, env=None, prelude=None, timeout=RUN_TIMEOUT, **popen):
    """`zelkor run job ARGS` in `cwd`, to its end: gives its FinishedRun."""
    return finish(start_job(*args, cwd=cwd, env=env, prelude=prelude, **popen), timeout)
