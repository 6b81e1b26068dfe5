"""Fork hooks that the user's modules register: they run around the forks of the
user's code (a task, the job file's own fork), and not around the runner's own (the
report server), which they could break. A whole `zelkor run job` run whose plugin
module registers hooks that note each process they run in."""

import os
import textwrap

from helpers.whole_run import run_job

# A plugin module of the user's, as a device library registers its hooks on import.
PLUGINS_MODULE = """
import os

from zelkor.ombrel.plugins.bases import BasePlugin


def note(stage):
    with open(os.environ["HOOKS_RAN"], "a") as stream:
        stream.write(f"{stage} {os.getpid()}\\n")


os.register_at_fork(before=lambda: note("before"),
                    after_in_child=lambda: note("child"),
                    after_in_parent=lambda: note("parent"))


class Quiet(BasePlugin):
    pass
"""

PLUGINS = """
plugins:
  Quiet: {enabled: true, order: 1, class: user_plugins.Quiet}
"""

SCRIPT = """
import os

from zelkor import morvit


class Notes(morvit.Testcase):
    @morvit.test
    def note(self):
        with open(os.environ["PIDS"], "a") as stream:
            stream.write(f"task {os.getpid()}\\n")
"""

JOB = """
import os

from zelkor.ombrel import run, runtime


def main():
    with open(os.environ["PIDS"], "a") as stream:
        stream.write(f"report-server {runtime.reporter.server._process.pid}\\n")
    run(os.path.join(os.path.dirname(os.path.abspath(__file__)), "script.py"))
    pid = os.fork()
    if pid == 0:
        with open(os.environ["PIDS"], "a") as stream:
            stream.write(f"job-fork {os.getpid()}\\n")
        os._exit(0)
    os.waitpid(pid, 0)
"""


def read_pairs(path):
    with open(path) as stream:
        return [tuple(line.split()) for line in stream]


def test_the_users_fork_hooks_run_in_the_users_forks_and_not_in_the_runners(tmp_path):
    for name, text in [("user_plugins.py", PLUGINS_MODULE), ("plugins.yaml", PLUGINS),
                       ("script.py", SCRIPT), ("job.py", JOB)]:
        (tmp_path / name).write_text(textwrap.dedent(text))
    hooks_ran, pids = tmp_path / "hooks-ran", tmp_path / "pids"
    done = run_job("job.py", "--no-mail", "--sabrin-dir", "run", "--plugin-config",
                   "plugins.yaml", cwd=tmp_path,
                   env={"PYTHONPATH": str(tmp_path), "HOOKS_RAN": str(hooks_ran),
                        "PIDS": str(pids)})
    assert done.returncode == 0, done.output
    forked = {who: int(pid) for who, pid in read_pairs(pids)}
    children = {int(pid) for stage, pid in read_pairs(hooks_ran) if stage == "child"}
    assert {forked["task"], forked["job-fork"]} <= children
    assert forked["report-server"] not in children
    # the hooks before and after a fork in the job process come in pairs
    stages = [stage for stage, _ in read_pairs(hooks_ran)]
    assert stages.count("before") == stages.count("parent") == len(children)
