"""The installation check of whole `zelkor run job` runs. The runner starts it while it
sets the job up; the environment plugin's stage takes its answer, which is the answer of
the check run at that stage: a refusal fails the stage (no env.txt, the jobfile not run),
and a check that no stage takes is ended without a trace."""

import os
import uuid

import pytest

from entry_support import assert_no_process_left, processes_marked, write
from zelkor.reporter.output import read_results

from helpers.whole_run import run_job

# Makes the installation check of runs with this directory on the module search path
# slow, and makes it refuse when the environment says so, or while the file
# CHECK_BROKEN_BY names exists (an installation broken on disk). In the job process, it
# makes the starts of the check fail for want of a process, as many times as
# CHECK_START_FAILS says.
SITECUSTOMIZE = """
import errno, os, subprocess, sys, time

if sys.orig_argv[-2:] == ["version", "check"]:
    time.sleep(float(os.environ.get("CHECK_DELAY", "0")))
    if os.environ.get("CHECK_REFUSES"):
        print("refused: " + os.environ["CHECK_REFUSES"], flush=True)
        os._exit(1)
    broken_by = os.environ.get("CHECK_BROKEN_BY")
    if broken_by:
        broken = os.path.exists(broken_by) and open(broken_by).read()
        open(broken_by + ".read", "w").close()
        if broken:
            print("refused: " + broken, flush=True)
            os._exit(1)
elif os.environ.get("CHECK_START_FAILS"):
    failures = [None] * int(os.environ["CHECK_START_FAILS"])

    class Popen(subprocess.Popen):
        def __init__(self, args, *rest, **keywords):
            if list(args)[-2:] == ["version", "check"] and failures:
                failures.pop()
                raise BlockingIOError(errno.EAGAIN, "Resource temporarily unavailable")
            super().__init__(args, *rest, **keywords)

    subprocess.Popen = Popen
"""

EARLIER_PLUGINS = """
import os
import time

import psutil

from zelkor.ombrel.plugins.bases import BasePlugin


class Spoiler(BasePlugin):
    def pre_job(self, job):
        os.environ["CHECK_REFUSES"] = "set by an earlier stage"


def after_a_check_already_started():
    # waits until a check started before this stage has looked at the installation
    checks = [child for child in psutil.Process().children()
              if child.cmdline()[-2:] == ["version", "check"]]
    while checks and not os.path.exists(os.environ["CHECK_BROKEN_BY"] + ".read"):
        time.sleep(0.01)


class Wrecker(BasePlugin):
    def pre_job(self, job):
        after_a_check_already_started()
        with open(os.environ["CHECK_BROKEN_BY"], "w") as reason:
            reason.write("broken by an earlier stage")


class Mender(BasePlugin):
    def pre_job(self, job):
        after_a_check_already_started()
        os.remove(os.environ["CHECK_BROKEN_BY"])
"""

CONFIGURATION = """
plugins:
  earlier: {{enabled: {earlier}, order: 1, class: earlier_plugins.{plugin}}}
  environment: {{enabled: true, order: 2, class: zelkor.ombrel.plugins.debug.EnvironmentDebugPlugin}}
"""

TESTBED_FIRST = """
plugins:
  testbed: {enabled: true, order: 1, class: zelkor.ombrel.plugins.testbed.TestbedPlugin}
  environment: {enabled: true, order: 2, class: zelkor.ombrel.plugins.debug.EnvironmentDebugPlugin}
"""

JOBFILE = """
def main(runtime):
    open("jobfile-ran", "w").close()
"""

REFUSED = "zelkor.ombrel.plugins.debug.InstallationError: refused: "
LEFT_RUNNING = "left a process running"


@pytest.mark.parametrize("delay, refuses, plugin, refusal", [
    # the answer comes after the set-up: the stage waits for it
    ("0.5", "", None, None),
    ("0.5", "from the start", None, "from the start"),
    # an earlier stage changed the environment or the installation: the answer is the
    # one of a check run at the stage
    ("0", "", "Spoiler", "set by an earlier stage"),
    ("0", "", "Wrecker", "broken by an earlier stage"),
    ("0", "", "Mender", None),
])
def test_the_stage_takes_the_answer_of_the_check_run_then(workdir, delay, refuses, plugin, refusal):
    write(workdir, "sitecustomize.py", SITECUSTOMIZE)
    write(workdir, "earlier_plugins.py", EARLIER_PLUGINS)
    configuration = write(workdir, "plugins.yaml", CONFIGURATION.format(
        earlier="true" if plugin else "false", plugin=plugin or "Spoiler"))
    jobfile = write(workdir, "job.py", JOBFILE)
    broken_by = os.path.join(workdir, "broken")
    if plugin == "Mender":
        write(workdir, "broken", "broken until an earlier stage mends it")
    marker = uuid.uuid4().hex
    done = run_job(jobfile, "--plugin-config", configuration, "--no-mail",
                          "--sabrin-dir", "here", cwd=workdir,
                          env=dict(PYTHONPATH=workdir, CHECK_DELAY=delay, CHECK_REFUSES=refuses,
                                   CHECK_BROKEN_BY=broken_by, ZRJ_MARKER=marker))
    output = done.stdout + done.stderr
    assert done.returncode == 1, output  # a job without tasks does not pass
    env_txt = os.path.join(workdir, "here", "env.txt")
    if refusal is None:
        assert REFUSED not in output
        assert os.path.exists(env_txt) and os.path.exists(os.path.join(workdir, "jobfile-ran"))
    else:
        assert f"\n{REFUSED}{refusal}\n" in output
        assert not os.path.exists(env_txt) and not os.path.exists(os.path.join(workdir, "jobfile-ran"))
    assert LEFT_RUNNING not in output
    assert_no_process_left(marker)


def test_a_check_no_stage_takes_is_ended_with_the_run(workdir):
    # the testbed plugin, one of the runner's own, comes first and fails
    write(workdir, "sitecustomize.py", SITECUSTOMIZE)
    configuration = write(workdir, "plugins.yaml", TESTBED_FIRST)
    jobfile = write(workdir, "job.py", JOBFILE)
    marker = uuid.uuid4().hex
    done = run_job(jobfile, "--plugin-config", configuration, "--no-mail",
                          "--sabrin-dir", "here", "--testbed-file", "nowhere.yaml", cwd=workdir,
                          env=dict(PYTHONPATH=workdir, CHECK_DELAY="60", ZRJ_MARKER=marker))
    output = done.stdout + done.stderr
    assert done.returncode == 1, output
    assert "nowhere.yaml" in output
    assert not os.path.exists(os.path.join(workdir, "jobfile-ran"))
    assert LEFT_RUNNING not in output
    assert processes_marked(marker) == []


@pytest.mark.parametrize("start_failures, refusal", [
    (1, None),  # the stage runs the check itself
    (2, "BlockingIOError: [Errno 11] Resource temporarily unavailable"),
])
def test_a_check_that_cannot_start_early_is_left_to_its_stage(workdir, start_failures, refusal):
    write(workdir, "sitecustomize.py", SITECUSTOMIZE)
    configuration = write(workdir, "plugins.yaml", CONFIGURATION.format(earlier="false",
                                                                         plugin="Spoiler"))
    jobfile = write(workdir, "job.py", JOBFILE)
    done = run_job(jobfile, "--plugin-config", configuration, "--no-mail",
                          "--sabrin-dir", "here", cwd=workdir,
                          env=dict(PYTHONPATH=workdir, CHECK_START_FAILS=str(start_failures)))
    output = done.stdout + done.stderr
    assert done.returncode == 1, output  # a job without tasks does not pass
    ran = os.path.exists(os.path.join(workdir, "jobfile-ran"))
    if refusal is None:
        assert ran and os.path.exists(os.path.join(workdir, "here", "env.txt")), output
    else:
        # a failure of the stage, recorded in the report like any other
        assert not ran
        assert refusal in output
        results = read_results(os.path.join(workdir, "here", "results.json"))
        assert str(results["result"]) not in ("passed", "passx")
