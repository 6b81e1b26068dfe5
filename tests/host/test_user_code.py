"""Where a stop may interrupt the job process: the user's code and the libraries it
waits in, never the runner's own code, a finalizer or an at-fork hook. Each case runs
real nested calls, each as the code of a module at a place of its own, and asks at
the innermost one."""

import functools
import os
import subprocess
import sys
import textwrap

import pytest

from zelkor.morvit import script
from zelkor.utils import user_code

LIBRARY_DIRECTORY = user_code.installed_libraries()[0]


def code(module, filename, source):
    namespace = {"__name__": module, "sys": sys, "user_code": user_code}
    exec(compile(source, filename, "exec"), namespace)
    return namespace


# Who runs a frame: the module it belongs to and its file.
USER = ("nightly_helpers", "/home/user/jobs/nightly_helpers.py")
JOB_FILE = ("zelkor.ombrel.jobs.nightly", os.path.join(LIBRARY_DIRECTORY, "nightly.py"))
TEST_SCRIPT = (script.MODULE_PREFIX + "interfaces_up",
               os.path.join(LIBRARY_DIRECTORY, "interfaces_up.py"))
RUNNER = ("zelkor.ombrel.tasks", "<zelkor.ombrel.tasks>")
LIBRARY = ("threading", os.path.join(LIBRARY_DIRECTORY, "threading.py"))
INSTALLED_PLUGIN = ("vendor_lab.plugin", os.path.join(LIBRARY_DIRECTORY, "vendor_lab/plugin.py"))

CALLS = {
    "call": "def call(inner):\n    return inner()\n",
    # a runner's frame that hands control to the user's code
    "hand over": ("def hand_over(inner):\n    token = user_code.enter()\n    try:\n"
                  "        return inner()\n    finally:\n        user_code.leave(token)\n"),
    "finalizer": "def __del__(inner):\n    return inner()\n",
}
ASK = "def ask():\n    return user_code.interrupts(sys._getframe())\n"


def asked_through(*frames):
    """Whether a stop may interrupt the innermost of nested calls made from the
    runner's code: `frames` are (who, how) from the outermost on, how being one of
    CALLS; the last one is where the stop lands."""
    *outer, (who, _) = frames
    call = code(*who, ASK)["ask"]
    for who, how in reversed([(RUNNER, "call"), *outer]):
        namespace = code(*who, CALLS[how])
        call = functools.partial(namespace[how.replace(" ", "_") if how != "finalizer"
                                           else "__del__"], call)
    return call()


@pytest.mark.parametrize("frames, interrupts", [
    ([(USER, "call")], True),
    ([(USER, "call"), (LIBRARY, "call"), (LIBRARY, "call")], True),
    ([(JOB_FILE, "call"), (LIBRARY, "call")], True),
    ([(RUNNER, "call"), (TEST_SCRIPT, "call"), (LIBRARY, "call")], True),
    ([(USER, "call"), (RUNNER, "call"), (LIBRARY, "call")], False),
    ([(RUNNER, "call"), (LIBRARY, "call")], False),
    ([(RUNNER, "hand over"), (INSTALLED_PLUGIN, "call"), (LIBRARY, "call")], True),
    ([(RUNNER, "call"), (INSTALLED_PLUGIN, "call"), (LIBRARY, "call")], False),
    ([(USER, "hand over"), (RUNNER, "hand over")], False),
    ([(USER, "call"), (USER, "finalizer"), (LIBRARY, "call")], False),
    ([(USER, "call"), (LIBRARY, "finalizer"), (LIBRARY, "call")], False),
], ids=[
    "user code",
    "a library that user code waits in",
    "a job file wherever its file is",
    "a test script wherever its file is",
    "a library that the runner calls for user code",
    "a library that the runner calls",
    "an installed plugin the runner handed control to",
    "an installed library the runner calls",
    "the runner's frame that hands over",
    "a finalizer of the user's",
    "a library's finalizer in user code",
])
def test_a_stop_interrupts_the_users_code_and_what_it_calls_and_nothing_else(frames,
                                                                              interrupts):
    assert asked_through(*frames) is interrupts


AT_FORK = textwrap.dedent('''
    import os, signal, sys

    # a hook of the user's device library that runs before every fork, and the stop
    # that comes meanwhile
    exec(compile("def hook():\\n    os.kill(os.getpid(), signal.SIGTERM)\\n",
                 sys.argv[1], "exec"))
    os.register_at_fork(before=hook)

    from zelkor.utils import sig_handlers

    sig_handlers.install_stop_handlers()
    exec(compile("def main():\\n"
                 "    pid = os.fork()\\n"
                 "    if pid == 0:\\n"
                 "        os._exit(0)\\n"
                 "    os.waitpid(pid, 0)\\n"
                 "    print('the fork is done')\\n", sys.argv[2], "exec"))
    main()
    print("stop requested:", sig_handlers.stop_requested())
''')


def test_a_stop_in_an_at_fork_hook_is_kept_for_the_runs_next_safe_point(tmp_path):
    """Python drops what an at-fork hook raises: the stop is not raised there, and the
    fork and the user's code after it go on to the run's next safe point."""
    done = subprocess.run([sys.executable, "-c", AT_FORK, str(tmp_path / "device_lib.py"),
                           str(tmp_path / "job.py")], capture_output=True, text=True,
                          timeout=60)
    assert "Exception ignored" not in done.stderr, done.stderr
    assert done.stdout.splitlines() == ["the fork is done", "stop requested: SIGTERM"]
