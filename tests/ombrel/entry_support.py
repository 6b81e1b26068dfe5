"""What the tests of whole `zelkor run job` runs share besides the run itself
(helpers.whole_run): files written into its working directory, the sample test scripts
and testbed, and the process table by the marker every process of a run inherits."""

import os
import textwrap
import time

import psutil

SCRIPTS = {
    "passing.py": """
        from zelkor import morvit

        class Holds(morvit.Testcase):
            @morvit.test
            def check(self):
                assert 1 + 1 == 2
    """,
    "failing.py": """
        from zelkor import morvit

        class Breaks(morvit.Testcase):
            @morvit.test
            def check(self):
                assert 1 + 1 == 3, "arithmetic is off"
    """,
    "raising.py": """
        raise RuntimeError("this script cannot even load")
    """,
}

# A testbed of a router and a server, for the clean runs.
TESTBED = """
testbed:
  name: lab
devices:
  R1: {os: ios, type: router}
  S1: {os: linux, type: server}
"""


def write(directory, name, text):
    """Writes `text`, dedented, to `directory`/`name`; gives the path."""
    path = os.path.join(directory, name)
    with open(path, "w") as stream:
        stream.write(textwrap.dedent(text))
    return path


def processes_marked(marker):
    """The processes whose environment holds ZRJ_MARKER=`marker`."""
    found = []
    for process in psutil.process_iter():
        try:
            if process.environ().get("ZRJ_MARKER") == marker:
                found.append(process)
        except (psutil.NoSuchProcess, psutil.AccessDenied, psutil.ZombieProcess):
            pass
    return found


def assert_no_process_left(marker):
    """No process started by the run (they all inherit its marker) outlives it."""
    deadline = time.monotonic() + 10
    while processes_marked(marker) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert processes_marked(marker) == []
