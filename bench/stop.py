"""Cost of stopping stubborn tasks: tasks that ignore SIGTERM and have a grandchild
that ignores it too.

For N such tasks, three figures:
- each task's own forced stop, one task after the other;
- the job's clean-up (the task manager's terminate), which stops them together;
- a whole `zelkor run job` from one SIGINT to its process group until the command
  has ended.
Prints figures; asserts nothing.
"""

import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

from _mode import sizes
from _runtime import start_run

COUNTS = sizes((1, 5), (1,))
# Seconds the benchmark waits for tasks to be ready, or for a whole run to end after
# its Ctrl+C, before it gives up.
WHOLE_RUN_LIMIT = 60

STUBBORN = textwrap.dedent("""
    import os, signal, subprocess, time

    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    subprocess.Popen(["bash", "-c", "trap '' INT TERM; while :; do sleep 0.2; done"])
    open(os.path.join(os.environ["READY_DIR"], str(os.getpid())), "w").close()
    time.sleep(300)
""")

JOB = textwrap.dedent("""
    import os

    from zelkor.ombrel import Task


    def main():
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stubborn.py")
        tasks = [Task(script) for _ in range(int(os.environ["TASKS"]))]
        for task in tasks:
            task.start()
        for task in tasks:
            task.wait()
""")

PLUGINS = textwrap.dedent("""
    plugins:
      JobLogPlugin: {enabled: true, order: 1, class: zelkor.ombrel.plugins.logs.JobLogPlugin}
      TaskLogPlugin: {enabled: true, order: 2, class: zelkor.ombrel.plugins.logs.TaskLogPlugin}
""")


def write(directory, name, text):
    path = os.path.join(directory, name)
    with open(path, "w", encoding="utf-8") as stream:
        stream.write(text)
    return path


def wait_ready(ready_dir, count):
    deadline = time.monotonic() + WHOLE_RUN_LIMIT
    while len(os.listdir(ready_dir)) < count:
        if time.monotonic() > deadline:
            raise RuntimeError(f"{count} tasks were not ready after {WHOLE_RUN_LIMIT} s")
        time.sleep(0.02)


def started_tasks(runtime, directory, count):
    ready_dir = os.path.join(directory, f"ready{time.monotonic_ns()}")
    os.mkdir(ready_dir)
    os.environ["READY_DIR"] = ready_dir
    script = write(directory, "stubborn.py", STUBBORN)
    tasks = [runtime.tasks.Task(script) for _ in range(count)]
    for task in tasks:
        task.start()
    wait_ready(ready_dir, count)
    return tasks


def stop_seconds(count):
    """(one after the other, together) for `count` stubborn tasks."""
    with tempfile.TemporaryDirectory() as directory:
        runtime = start_run(directory)
        try:
            tasks = started_tasks(runtime, directory, count)
            begin = time.perf_counter()
            for task in tasks:
                task._force_terminate()
            one_by_one = time.perf_counter() - begin
            started_tasks(runtime, directory, count)
            begin = time.perf_counter()
            runtime.tasks.terminate()
            together = time.perf_counter() - begin
            return one_by_one, together
        finally:
            runtime.reporter.stop()
            runtime.synchro.shutdown()


def as_from_a_terminal():
    """A benchmark started in the background of a script inherits Ctrl+C ignored; the
    job it starts stands for a user's run at a terminal, where it has its default."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGHUP, signal.SIG_DFL)


def whole_run_seconds(count):
    with tempfile.TemporaryDirectory() as directory:
        write(directory, "stubborn.py", STUBBORN)
        write(directory, "job.py", JOB)
        write(directory, "plugins.yaml", PLUGINS)
        ready_dir = os.path.join(directory, "ready")
        os.mkdir(ready_dir)
        process = subprocess.Popen(
            [sys.executable, "-m", "zelkor", "run", "job", "job.py", "--no-mail",
             "--plugin-config", "plugins.yaml"],
            cwd=directory, env=dict(os.environ, READY_DIR=ready_dir, TASKS=str(count)),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
            preexec_fn=as_from_a_terminal)
        wait_ready(ready_dir, count)
        begin = time.perf_counter()
        os.killpg(process.pid, signal.SIGINT)
        try:
            process.wait(WHOLE_RUN_LIMIT)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            raise RuntimeError(f"the run did not end {WHOLE_RUN_LIMIT} s after its Ctrl+C")
        return time.perf_counter() - begin


def main():
    for count in COUNTS:
        one_by_one, together = stop_seconds(count)
        whole = whole_run_seconds(count)
        print(f"N = {count}: one after the other {one_by_one:5.2f} s, together "
              f"{together:5.2f} s, whole run after one Ctrl+C {whole:5.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
