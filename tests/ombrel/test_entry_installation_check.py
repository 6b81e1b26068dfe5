"""The installation check of whole `zelkor run job` runs. The runner starts it while it
sets the job up; the environment plugin's stage takes its answer, which is the answer of
the check run at that stage: a refusal fails the stage (no env.txt, the jobfile not run),
and a check that no stage takes is ended without a trace."""

import os
import uuid

import pytest

from entry_support import assert_no_process_left, processes_marked, write, zelkor_run_job

# Makes the installation check of runs with this directory on the module search path
# slow, and makes it refuse when the environment says so.
SITECUSTOMIZE = """
import os, sys, time

if sys.orig_argv[-2:] == ["version", "check"]:
    time.sleep(float(os.environ.get("CHECK_DELAY", "0")))
    if os.environ.get("CHECK_REFUSES"):
        print("refused: " + os.environ["CHECK_REFUSES"], flush=True)
        os._exit(1)
"""

EARLIER_PLUGINS = """
import os

from zelkor.ombrel.plugins.bases import BasePlugin


class Spoiler(BasePlugin):
    def pre_job(self, job):
        os.environ["CHECK_REFUSES"] = "set by an earlier stage"


class Breaker(BasePlugin):
    def pre_job(self, job):
        raise RuntimeError("an earlier stage fails")
"""

CONFIGURATION = """
plugins:
  earlier: {{enabled: {earlier}, order: 1, class: earlier_plugins.{plugin}}}
  environment: {{enabled: true, order: 2, class: zelkor.ombrel.plugins.debug.EnvironmentDebugPlugin}}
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
    # the environment changed before the stage: the check is the one run then
    ("0", "", "Spoiler", "set by an earlier stage"),
])
def test_the_stage_takes_the_answer_of_the_check_run_then(workdir, delay, refuses, plugin, refusal):
    write(workdir, "sitecustomize.py", SITECUSTOMIZE)
    write(workdir, "earlier_plugins.py", EARLIER_PLUGINS)
    configuration = write(workdir, "plugins.yaml", CONFIGURATION.format(
        earlier="true" if plugin else "false", plugin=plugin or "Spoiler"))
    jobfile = write(workdir, "job.py", JOBFILE)
    marker = uuid.uuid4().hex
    done = zelkor_run_job(jobfile, "--plugin-config", configuration, "--no-mail",
                          "--sabrin-dir", "here", cwd=workdir,
                          env=dict(PYTHONPATH=workdir, CHECK_DELAY=delay, CHECK_REFUSES=refuses,
                                   ZRJ_MARKER=marker))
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
    write(workdir, "sitecustomize.py", SITECUSTOMIZE)
    write(workdir, "earlier_plugins.py", EARLIER_PLUGINS)
    configuration = write(workdir, "plugins.yaml", CONFIGURATION.format(earlier="true", plugin="Breaker"))
    jobfile = write(workdir, "job.py", JOBFILE)
    marker = uuid.uuid4().hex
    done = zelkor_run_job(jobfile, "--plugin-config", configuration, "--no-mail",
                          "--sabrin-dir", "here", cwd=workdir,
                          env=dict(PYTHONPATH=workdir, CHECK_DELAY="60", ZRJ_MARKER=marker))
    output = done.stdout + done.stderr
    assert done.returncode == 1, output
    assert "RuntimeError: an earlier stage fails" in output
    assert not os.path.exists(os.path.join(workdir, "jobfile-ran"))
    assert LEFT_RUNNING not in output
    assert processes_marked(marker) == []
