"""A kill campaign: whole `zelkor run job --xunit` runs of a few tasks, each of many
testcases, whose report server is killed (SIGKILL) zero to two times at random
moments. After every run: the report files are complete and parse strictly, every
testcase of every task is in them, no death is recorded twice, a
run with a recorded death exits 1 and one without exits 0, the post_job stage wrote
rerun.results, and no journal is left.

Prints the figures and each run that broke a rule; exits 1 when one did.
BENCH_QUICK=1 makes it three runs, for a smoke run; BENCH_KILLS_SEED fixes the
random moments.
"""

import glob
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

import psutil
import yaml

from _mode import sizes
from zelkor.reporter.output import read_results

RUNS = sizes(60, 3)
TASKS = 3
TESTCASES = 40
# Seconds into a run the kills fall in: about the length of a run.
KILL_WINDOW = 4.0
RUN_LIMIT = 300

JOBFILE = """
import os

from zelkor.ombrel import Task

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    tasks = [Task(testscript=os.path.join(HERE, "script.py"), taskid=f"Task-{number}")
             for number in range(1, {tasks} + 1)]
    for task in tasks:
        task.start()
    for task in tasks:
        task.wait()
"""

SCRIPT = """
import time

from zelkor import morvit

for number in range({testcases}):
    exec(f'''
class Check{number:03}(morvit.Testcase):
    @morvit.test
    def check(self):
        time.sleep(0.05)
''')
"""


def report_servers(pid):
    try:
        return [process for process in psutil.Process(pid).children(recursive=True)
                if process.name() == "zelkor-report"]
    except psutil.Error:
        return []


def killer(pid, moments, sent):
    """Kills the run's report server at each of `moments` (seconds from now) when
    there is one; counts the kills in `sent`."""
    start = time.monotonic()
    for moment in moments:
        time.sleep(max(0.0, start + moment - time.monotonic()))
        for server in report_servers(pid):
            try:
                server.send_signal(signal.SIGKILL)
                sent.append(moment)
            except psutil.Error:
                pass


def strict_json(path):
    def refuse(constant):
        raise ValueError(f"{constant} is not JSON")

    with open(path, encoding="utf-8") as stream:
        return json.load(stream, parse_constant=refuse)


def broken_rules(run_dir, status):
    """What the run left that breaks a rule; its recorded deaths."""
    broken = []
    try:
        strict_json(os.path.join(run_dir, "results.json"))
        results = read_results(os.path.join(run_dir, "results.json"))
        for name in ("ResultsDetails.xml", "ResultsSummary.xml", "xunit.xml"):
            ET.parse(os.path.join(run_dir, name))
        with open(os.path.join(run_dir, "rerun.results"), encoding="utf-8") as stream:
            rerun = yaml.safe_load(stream)
    except (OSError, ValueError, ET.ParseError, yaml.YAMLError) as error:
        return [f"a report file is missing or broken: {error}"], 0
    deaths = [detail for detail in results.get("details", []) if "The report server" in detail]
    tasks = sorted(results["tasks"], key=lambda task: task["id"])
    if [task["id"] for task in tasks] != [f"Task-{number}" for number in range(1, TASKS + 1)]:
        broken.append(f"tasks {[task['id'] for task in tasks]}")
    for task in tasks:
        done = [section["id"] for section in task["sections"] if str(section["result"]) == "passed"]
        if len(done) != TESTCASES:
            broken.append(f"{task['id']}: {len(done)} of {TESTCASES} testcases passed, "
                          f"result {task['result']}")
    if len(deaths) != len(set(deaths)):
        broken.append("a death recorded twice")
    if status != (1 if deaths else 0):
        broken.append(f"exit status {status} with {len(deaths)} deaths recorded")
    if set(rerun) != {task["id"] for task in tasks}:
        broken.append(f"rerun.results names {sorted(rerun)}")
    if glob.glob(os.path.join(run_dir, ".report-*.journal")):
        broken.append("the journal was left")
    return broken, len(deaths)


def one_run(directory, number, chance):
    workdir = os.path.join(directory, f"run-{number}")
    os.makedirs(workdir)
    with open(os.path.join(workdir, "job.py"), "w") as stream:
        stream.write(JOBFILE.replace("{tasks}", str(TASKS)))
    with open(os.path.join(workdir, "script.py"), "w") as stream:
        stream.write(SCRIPT.replace("{testcases}", str(TESTCASES)))
    run_dir = os.path.join(workdir, "run")
    moments = sorted(chance.uniform(0, KILL_WINDOW) for _ in range(chance.choice((0, 1, 1, 2))))
    command = [sys.executable, "-m", "zelkor", "run", "job", os.path.join(workdir, "job.py"),
               "--sabrin-dir", run_dir, "--xunit"]
    started = time.monotonic()
    process = subprocess.Popen(command, cwd=workdir, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    sent = []
    thread = threading.Thread(target=killer, args=(process.pid, moments, sent))
    thread.start()
    try:
        process.communicate(timeout=RUN_LIMIT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
    thread.join()
    seconds = time.monotonic() - started
    broken, deaths = broken_rules(run_dir, process.returncode)
    if deaths > len(sent):
        broken.append(f"{deaths} deaths recorded for {len(sent)} kills")
    return len(sent), deaths, broken, seconds


def main():
    chance = random.Random(int(os.environ.get("BENCH_KILLS_SEED", time.time_ns())))
    kills = deaths = 0
    durations = []
    failures = []
    with tempfile.TemporaryDirectory(prefix="zelkor-kills-") as directory:
        for number in range(RUNS):
            sent, recorded, broken, seconds = one_run(directory, number, chance)
            kills += sent
            deaths += recorded
            durations.append(seconds)
            if broken:
                failures.append((number, sent, recorded, broken))
    print(f"{RUNS} runs of {TASKS} tasks x {TESTCASES} testcases, {kills} kills of the report "
          f"server, {deaths} deaths recorded (a kill after the last report call records none)")
    print(f"runs from start to exit: {min(durations):.1f} to {max(durations):.1f} s")
    print(f"runs that broke a rule: {len(failures)}")
    for number, sent, recorded, broken in failures:
        print(f"  run {number} ({sent} kills, {recorded} deaths recorded): " + "; ".join(broken))
    if failures:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
