"""Libraries a run may need late or never are loaded on first use, not when the runner
starts; what the runner's modules bind stays the same objects."""

import os
import subprocess
import sys

import pytest

# Loaded only through the libraries that the runner defers.
DEFERRED = ("jinja2", "asyncio", "unittest.case", "urllib.request", "http.client",
            "psutil._pslinux", "cryptography", "xml.etree.ElementPath", "html.entities",
            "mimetypes", "importlib.metadata", "zelkor.utils.web", "typing")


def run_python(code):
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout.split()


def test_starting_the_runner_loads_none_of_them():
    code = ("import sys\n"
            "import zelkor.ombrel.entry, zelkor.ombrel.plugins.quilvex\n"
            "import zelkor.ombrel.plugins.debug, zelkor.ombrel.plugins.xunit, zelkor.ombrel.tasks\n"
            "import zelkor.ombrel.plugins.tips, zelkor.ombrel.reporter.mv, zelkor.ombrel.plugins.brisfen\n"
            "import zelkor.ombrel.plugins.testbed, zelkor.cli.utils\n"
            f"print(*[name for name in {DEFERRED!r} if name in sys.modules] or ['none'])\n")
    assert run_python(code) == ["none"]


@pytest.mark.parametrize("use, expected", [
    # the mock module the global reset's runtime uses, by every way of reaching it
    ("from zelkor.ombrel import pelrith\n"
     "import unittest.mock\n"
     "print(pelrith.mock is unittest.mock, callable(pelrith.mock.Mock),\n"
     "      unittest.mock.Mock is pelrith.mock.Mock, 'asyncio' in sys.modules)\n",
     ["True", "True", "True", "True"]),
    ("from zelkor.ombrel import pelrith\n"
     "from unittest import mock\n"
     "print(mock.Mock is pelrith.mock.Mock)\n",
     ["True"]),
    # the process library of task stopping and the run's leftovers, the XML and HTML
    # helpers of the global reset and the xunit report
    ("import psutil, xml.etree.ElementTree, html\n"
     "from zelkor.ombrel import pelrith, tasks\n"
     "from zelkor.ombrel.plugins import xunit\n"
     "print(tasks.psutil is psutil, callable(tasks.psutil.Process), pelrith.ET is xml.etree.ElementTree,\n"
     "      callable(pelrith.ET.parse), xunit.html is html, xunit.html.escape('<') == '&lt;')\n",
     ["True"] * 6),
    # the annotation names of the clean plugin's module
    ("from zelkor.ombrel.plugins import brisfen\n"
     "import typing\n"
     "print(brisfen.Any is typing.Any, brisfen.Optional is typing.Optional)\n",
     ["True", "True"]),
    # the template classes of the e-mail report and the HTML log view
    ("import jinja2\n"
     "from zelkor.ombrel import email\n"
     "from zelkor.ombrel.plugins import quilvex\n"
     "print(email.Environment is jinja2.Environment, email.ChoiceLoader is jinja2.ChoiceLoader,\n"
     "      email.FileSystemLoader is jinja2.FileSystemLoader,\n"
     "      quilvex.PackageLoader is jinja2.PackageLoader, 'Environment' in vars(email))\n",
     ["True", "True", "True", "True", "True"]),
    # the loggers and the timeout error of the manifest runner and supervisor
    ("import logging, subprocess\n"
     "from zelkor.ombrel.manifest import _sentrel, holdane\n"
     "print(holdane.logger is logging.getLogger('zelkor.ombrel.manifest.holdane'),\n"
     "      _sentrel.logger is logging.getLogger('zelkor.ombrel.manifest._sentrel'),\n"
     "      _sentrel.TimeoutExpired is subprocess.TimeoutExpired, 'logger' in vars(holdane))\n",
     ["True"] * 4),
    ("from zelkor.ombrel.manifest import _sentrel\n"
     "try:\n"
     "    _sentrel.NoSuchName\n"
     "except AttributeError as error:\n"
     "    print(error)\n",
     ["module", "'zelkor.ombrel.manifest._sentrel'", "has", "no", "attribute", "'NoSuchName'"]),
    ("from zelkor.ombrel.email import ChoiceLoader\n"
     "print(ChoiceLoader.__module__.split('.')[0])\n",
     ["jinja2"]),
    ("from zelkor.ombrel import email\n"
     "try:\n"
     "    email.NoSuchName\n"
     "except AttributeError as error:\n"
     "    print(type(error).__name__, 'NoSuchName' in str(error))\n",
     ["AttributeError", "True"]),
])
def test_first_use_loads_the_library(use, expected):
    assert run_python("import sys\n" + use) == expected


# Libraries that a manifest run whose job exits at once does without. (The job directory
# is tempfile's and shutil's, which need re, and the launcher in it is quoted by shlex.)
MANIFEST_RUN_DEFERRED = ("yaml", "argparse", "logging", "subprocess", "pathlib")


def test_a_plain_manifest_run_loads_none_of_its_deferred_libraries(tmp_path):
    (tmp_path / "quick.tem").write_text("command: 'exit 0 #'\nprofiles:\n  lab: {}\n")
    code = ("import sys\nfrom zelkor.cli.main import main\n"
            "status = main(['run', 'manifest', 'quick.tem', '--profile=lab'])\n"
            f"print(status, *[name for name in {MANIFEST_RUN_DEFERRED!r}\n"
            "                 if name in sys.modules])\n")
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)
    assert (done.stdout, done.stderr) == ("0\n", "Executing: exit 0 # quick.py \n")


# A stand-in for the process library that takes a while to load, so that other readers
# come while it loads; a broken one fails its import.
SLOW_LIBRARY = '''
import time
time.sleep(0.3)
class NoSuchProcess(Exception):
    pass
'''
BROKEN_LIBRARY = "raise ImportError('no native part for this platform')\n"

READERS = {
    # what reads the deferred library while it first loads
    "four threads at once": (
        "import threading\n"
        "barrier = threading.Barrier(4)\n"
        "found = []\n"
        "def read():\n"
        "    barrier.wait()\n"
        "    found.append(tasks.psutil.NoSuchProcess.__name__)\n"
        "threads = [threading.Thread(target=read) for _ in range(4)]\n"
        "for thread in threads: thread.start()\n"
        "for thread in threads: thread.join()\n"
        "print(*found)\n",
        ["NoSuchProcess"] * 4),
    "a signal handler while a thread loads it": (
        "import signal, threading, time\n"
        "found = []\n"
        "signal.signal(signal.SIGALRM,\n"
        "              lambda *_: found.append(tasks.psutil.NoSuchProcess.__name__))\n"
        "loader = threading.Thread(target=lambda: tasks.psutil.NoSuchProcess)\n"
        "loader.start()\n"
        "signal.setitimer(signal.ITIMER_REAL, 0.1)\n"
        "loader.join()\n"
        "time.sleep(0.3)\n"
        "print(*found)\n",
        ["NoSuchProcess"]),
    "a library that fails to import, read twice": (
        "def read():\n"
        "    try:\n"
        "        tasks.psutil.NoSuchProcess\n"
        "    except Exception as error:\n"
        "        return type(error).__name__\n"
        "first, second = read(), read()\n"
        "try:\n"
        "    import psutil\n"
        "    later = 'imported'\n"
        "except ImportError:\n"
        "    later = 'ImportError'\n"
        "print(first, second, later)\n",
        ["ImportError", "ImportError", "ImportError"]),
}


@pytest.mark.parametrize("reader", READERS)
def test_a_deferred_library_is_whole_for_every_reader(tmp_path, reader):
    code, expected = READERS[reader]
    library = BROKEN_LIBRARY if "fails" in reader else SLOW_LIBRARY
    (tmp_path / "psutil.py").write_text(library)
    done = subprocess.run([sys.executable, "-c", "from zelkor.ombrel import tasks\n" + code],
                          cwd=tmp_path, env={**os.environ, "PYTHONPATH": str(tmp_path)},
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.split() == expected, done.stderr
