"""Example job: runs each example test script as a task of its own, one after another.

    zelkor run job examples/jobs/example_job.py
"""

import pathlib

from zelkor.ombrel import run

SCRIPTS = pathlib.Path(__file__).resolve().parent.parent / "scripts"
TESTSCRIPTS = ("interfaces_up.py", "routes_present.py", "ospf_neighbors.py")


def main(runtime):
    for name in TESTSCRIPTS:
        run(testscript=str(SCRIPTS / name), taskid=pathlib.Path(name).stem)
