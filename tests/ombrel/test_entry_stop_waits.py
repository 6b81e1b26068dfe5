"""A stop reaches the job file wherever it waits: in the standard library's waits it
calls (a thread, an event, a queue, a child process, a sleep), a whole `zelkor run job`
run ends within a few seconds, as stopped."""

import os
import signal
import time
import uuid

import pytest

from entry_support import assert_no_process_left, write

from helpers.whole_run import RUN_TIMEOUT, finish, start_job

# Seconds within which a stopped run ends: far less than any of the waits below.
STOPPED_RUN_SECONDS = 15
WAIT_SECONDS = 120

JOBFILE = """
import os
import queue
import subprocess
import threading
import time

WAIT_SECONDS = {seconds}


def started():
    open(os.environ["STARTED"], "w").close()


def main():
    {wait}
"""

WAITS = {
    "Thread.join": (signal.SIGINT, "thread = threading.Thread(target=time.sleep, "
                    "args=(WAIT_SECONDS,), daemon=True); thread.start(); started(); "
                    "thread.join()"),
    "Event.wait": (signal.SIGINT, "event = threading.Event(); started(); event.wait()"),
    "Queue.get": (signal.SIGINT, "waiting = queue.Queue(); started(); waiting.get()"),
    "subprocess.run": (signal.SIGTERM, "started(); subprocess.run(['sleep', str(WAIT_SECONDS)])"),
    "time.sleep": (signal.SIGTERM, "started(); time.sleep(WAIT_SECONDS)"),
}


@pytest.mark.parametrize("wait", WAITS)
def test_a_stop_ends_a_job_file_waiting_in_the_standard_library(tmp_path, wait):
    stop_signal, code = WAITS[wait]
    write(tmp_path, "job.py", JOBFILE.format(seconds=WAIT_SECONDS, wait=code))
    marker = uuid.uuid4().hex
    started = tmp_path / "started"
    process = start_job("job.py", "--no-mail", "--sabrin-dir", "run", cwd=tmp_path,
                        env={"ZRJ_MARKER": marker, "STARTED": str(started)},
                        start_new_session=True)
    deadline = time.monotonic() + RUN_TIMEOUT
    while not started.exists() and time.monotonic() < deadline:
        assert process.poll() is None
        time.sleep(0.05)
    stopped_at = time.monotonic()
    if stop_signal == signal.SIGINT:
        os.killpg(process.pid, stop_signal)  # Ctrl+C at a terminal: the whole group
    else:
        os.kill(process.pid, stop_signal)  # a build server's abort: the command alone
    done = finish(process)
    assert time.monotonic() - stopped_at < STOPPED_RUN_SECONDS, done.output
    assert done.returncode == 1, done.output
    assert "Jobfile aborted due to Ctrl+C input" in done.output
    assert_no_process_left(marker)


SLOW_SCRIPT = """
import os
import time

from zelkor import morvit


class Slow(morvit.Testcase):
    @morvit.test
    def waits(self):
        open(os.environ["STARTED"], "w").close()
        time.sleep(WAIT_SECONDS)
""".replace("WAIT_SECONDS", str(WAIT_SECONDS))

TASK_JOBFILE = """
import os

from zelkor.ombrel import run


def main():
    run(os.path.join(os.path.dirname(os.path.abspath(__file__)), "slow.py"))
"""


def test_ctrl_c_in_a_task_says_in_one_line_that_the_task_was_stopped(tmp_path):
    write(tmp_path, "slow.py", SLOW_SCRIPT)
    write(tmp_path, "job.py", TASK_JOBFILE)
    started = tmp_path / "started"
    process = start_job("job.py", "--no-mail", "--sabrin-dir", "run", cwd=tmp_path,
                        env={"STARTED": str(started)}, start_new_session=True)
    deadline = time.monotonic() + RUN_TIMEOUT
    while not started.exists() and time.monotonic() < deadline:
        assert process.poll() is None
        time.sleep(0.05)
    os.killpg(process.pid, signal.SIGINT)
    done = finish(process)
    assert done.returncode == 1, done.output
    assert "Task 'Task-1' was stopped (Ctrl+C)" in done.output
    assert "Traceback" not in done.output
