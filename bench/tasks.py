"""A task's cost and a job's start-up, measured through the command a user runs.

Task cost: one `zelkor run job` whose job file first starts and joins bare fork-context
Processes (the yardstick, inside the same job process), then runs N sequential tasks,
each a test script with one passing testcase, and records the time of every task. The
run is made with the runner's default plugins and with none. Printed: the yardstick,
the mean time per task over the first tasks, around the hundredth and the last ones,
and each as a multiple of the yardstick.

Start-up: the median wall time of `zelkor run job` on an empty job file, against
`python -c pass` timed alternately in the same loop.

Prints figures; asserts nothing.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

from _mode import sizes

TASKS = sizes(1000, 20)
BARE_FORKS = sizes(200, 20)
WINDOW = 10
STARTS = sizes(15, 3)

TESTSCRIPT = '''
from zelkor import morvit


class Passes(morvit.Testcase):
    @morvit.test
    def passes(self):
        pass
'''

TASK_JOB = '''
import json, multiprocessing, os, time

def main(runtime):
    fork = multiprocessing.get_context("fork")
    begin = time.perf_counter()
    for _ in range({forks}):
        process = fork.Process(target=int)
        process.start()
        process.join()
    bare = (time.perf_counter() - begin) / {forks}
    times = []
    for _ in range({tasks}):
        begin = time.perf_counter()
        runtime.tasks.run({script!r})
        times.append(time.perf_counter() - begin)
    with open({out!r}, "w") as stream:
        json.dump({{"bare": bare, "times": times, "result": str(runtime.tasks.result)}}, stream)
'''

EMPTY_JOB = "def main(runtime):\n    pass\n"
NO_PLUGINS = "plugins: {}\n"


def zelkor_run_job(directory, jobfile, *options):
    command = [os.path.join(os.path.dirname(sys.executable), "zelkor"), "run", "job", jobfile,
               *options]
    return subprocess.run(command, cwd=directory,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)


def task_times(directory, *options):
    script = os.path.join(directory, "passes.py")
    out = os.path.join(directory, "times.json")
    jobfile = os.path.join(directory, "tasks_job.py")
    with open(jobfile, "w") as stream:
        stream.write(TASK_JOB.format(forks=BARE_FORKS, tasks=TASKS, script=script, out=out))
    if os.path.exists(out):
        os.remove(out)
    finished = zelkor_run_job(directory, jobfile, *options)
    if finished.returncode != 0 or not os.path.exists(out):
        sys.stderr.write(finished.stdout[-4000:] + finished.stderr[-4000:])
        raise SystemExit(f"the task job failed with status {finished.returncode}")
    with open(out) as stream:
        figures = json.load(stream)
    if figures["result"] != "passed":
        raise SystemExit(f"the tasks did not pass: {figures['result']}")
    return figures["bare"], figures["times"]


def windows(times):
    """(label, mean seconds) of the first tasks, those from the hundredth and the last."""
    chosen = [("tasks 1-%d" % WINDOW, times[:WINDOW])]
    if len(times) >= 100 + WINDOW:
        chosen.append(("tasks 100-%d" % (99 + WINDOW), times[99:99 + WINDOW]))
    last = len(times)
    chosen.append(("tasks %d-%d" % (last - WINDOW + 1, last), times[-WINDOW:]))
    chosen.append(("all %d tasks" % last, times))
    return [(label, statistics.mean(part)) for label, part in chosen]


def print_task_cost(directory):
    with open(os.path.join(directory, "passes.py"), "w") as stream:
        stream.write(TESTSCRIPT)
    with open(os.path.join(directory, "no_plugins.yaml"), "w") as stream:
        stream.write(NO_PLUGINS)
    print(f"task cost, {TASKS} sequential tasks of one passing testcase:")
    for label, options in (("default plugins", ()),
                           ("no plugins", ("--plugin-config", "no_plugins.yaml"))):
        bare, times = task_times(directory, *options)
        print(f"  {label}: bare fork-context Process start and join in the job process "
              f"{bare * 1e3:.2f} ms")
        for window, seconds in windows(times):
            print(f"    {window:>16}: {seconds * 1e3:7.2f} ms per task, "
                  f"{seconds / bare:5.1f} x the bare fork")


def timed(command, directory, statuses=(0,)):
    """Wall seconds of `command`, which must end with one of `statuses` and without
    an error in its output."""
    begin = time.perf_counter()
    finished = subprocess.run(command, cwd=directory,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
    seconds = time.perf_counter() - begin
    output = finished.stdout + finished.stderr
    if finished.returncode not in statuses or "Traceback" in output or "Caught error" in output:
        sys.stderr.write(output[-4000:])
        raise SystemExit(f"{command} failed with status {finished.returncode}")
    return seconds


def print_start_up(directory):
    jobfile = os.path.join(directory, "empty_job.py")
    with open(jobfile, "w") as stream:
        stream.write(EMPTY_JOB)
    zelkor = os.path.join(os.path.dirname(sys.executable), "zelkor")
    job, bare = [], []
    for _ in range(STARTS):
        # a job without tasks has no passing result: its status is 1
        job.append(timed([zelkor, "run", "job", jobfile], directory, statuses=(1,)))
        bare.append(timed([sys.executable, "-c", "pass"], directory))
    job, bare = statistics.median(job), statistics.median(bare)
    print(f"start-up, median of {STARTS}: empty job {job * 1e3:.0f} ms, "
          f"python -c pass {bare * 1e3:.1f} ms, ratio {job / bare:.1f}")


def main():
    with tempfile.TemporaryDirectory() as directory:
        print_start_up(directory)
        print_task_cost(directory)
    return 0


if __name__ == "__main__":
    sys.exit(main())
