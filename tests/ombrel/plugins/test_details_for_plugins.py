"""What `job.details()` hands a plugin of a whole run: the report as plain data, which the
plugin serialises, copies and pickles, and whose task lists are lists."""

import json
import os
import sys

from helpers.whole_run import run_job
from zelkor.reporter.output import read_results

from entry_support import SCRIPTS, write

PLUGIN = """
import copy
import json
import os
import pickle

from zelkor.ombrel.plugins.bases import BasePlugin


class KeepsTheDetails(BasePlugin):
    def post_job(self, job):
        details = job.details()
        tasks = details["tasks"]
        kept = {
            "json": json.loads(json.dumps(details, default=str)),
            "deepcopy": json.loads(json.dumps(copy.deepcopy(details), default=str)),
            "pickle": json.loads(json.dumps(pickle.loads(pickle.dumps(details)), default=str)),
            "tasks": [type(tasks).__name__, sorted(task["id"] for task in tasks + [])],
        }
        with open(os.environ["KEPT"], "w") as stream:
            json.dump(kept, stream)
"""

PLUGINS = """
plugins:
  keeps:
    enabled: true
    order: 1
    class: keeps.KeepsTheDetails
"""

JOB = """
import os

from zelkor.ombrel import run

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    run(os.path.join(HERE, "passing.py"), taskid="first")
    run(os.path.join(HERE, "failing.py"), taskid="second")
"""


def outline(context):
    """The ids of `context`'s sections, nested as they are."""
    return [[section["id"], outline(section)] for section in context.get("sections", [])]


def test_a_plugin_keeps_the_details_as_plain_data(workdir):
    for name, text in [("keeps.py", PLUGIN), ("plugins.yaml", PLUGINS), ("job.py", JOB),
                       ("passing.py", SCRIPTS["passing.py"]), ("failing.py", SCRIPTS["failing.py"])]:
        write(workdir, name, text)
    kept_path = os.path.join(workdir, "kept.json")
    done = run_job("job.py", "--plugin-config", "plugins.yaml", "--sabrin-dir", "run", "--no-mail",
                   cwd=workdir, env={"KEPT": kept_path,
                                     "PYTHONPATH": os.pathsep.join([workdir, *sys.path])})
    assert done.returncode == 1, done.output  # the failing script
    with open(kept_path) as stream:
        kept = json.load(stream)
    assert kept["tasks"] == ["list", ["first", "second"]]
    results = read_results(done.path("results.json"))
    expected = [[task["id"], str(task["result"]), outline(task)] for task in results["tasks"]]
    for way in ("json", "deepcopy", "pickle"):
        tasks = kept[way]["tasks"]
        assert [[task["id"], task["result"], outline(task)] for task in tasks] == expected, way
        assert kept[way]["name"] == results["name"]
