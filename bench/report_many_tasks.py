"""A whole `zelkor run job --xunit --html-logs` of 10,000 tasks of 100 sections each (one
testcase, its test and 98 steps, each step with its log slice), 16 tasks at a time: the
time to run them, the time from the last section to the command's exit, the job
process's peak memory, the peak of every process of the run together, and whether every
report file is complete and parses strictly. Beside it, as its yardstick, the same
number of sections in one task, run right after. BENCH_QUICK=1 makes both small, for a
smoke run."""

import glob
import os
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
from html.parser import HTMLParser

import yaml

from _mode import sizes
from _whole_run import Sampler, count_sections, strict_json

TASKS = sizes(10_000, 40)
SECTIONS_PER_TASK = 100
AT_ONCE = 16

JOBFILE = """
import os

from zelkor.ombrel import Task

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    running = []
    for number in range({tasks}):
        if len(running) == {at_once}:
            running.pop(0).wait()
        task = Task(testscript=os.path.join(HERE, "script.py"), taskid=f"Task-{{number + 1}}",
                    step_count={steps})
        task.start()
        running.append(task)
    for task in running:
        task.wait()
"""

SCRIPT = """
import os
import time

from zelkor import morvit
from zelkor.ombrel import runtime
from zelkor.results import Passed


class Many(morvit.Testcase):
    @morvit.test
    def steps(self, step_count):
        client = runtime.reporter.client
        for number in range(step_count):
            client.start_section(id=str(number), type="Step", name=f"step {number}")
            client.stop_section(result=Passed, logs={"file": "JobLog.job", "begin": number * 80, "size": 80})
        client.get_section()  # every section reached the server
        with open(os.environ["BENCH_TIMES"], "a") as times:
            times.write(f"{time.time()}\\n")
"""


class StrictHTML(HTMLParser):
    """Reads a page whole; fails on a tag closed that was never opened."""

    VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source",
            "track", "wbr"}

    def __init__(self):
        super().__init__()
        self.open = []

    def handle_starttag(self, tag, attrs):
        if tag not in self.VOID:
            self.open.append(tag)

    def handle_endtag(self, tag):
        if tag in self.VOID:
            return
        assert self.open and self.open[-1] == tag, f"</{tag}> closes <{self.open[-1:]}>"
        self.open.pop()


def strict_html(path):
    parser = StrictHTML()
    with open(path, encoding="utf-8") as stream:
        parser.feed(stream.read())
    parser.close()
    assert parser.open == [], f"left open: {parser.open}"


def run_shape(directory, tasks, steps):
    """One run of `tasks` tasks of `steps` steps each; prints its figures and checks its
    files."""
    with open(os.path.join(directory, "job.py"), "w") as stream:
        stream.write(JOBFILE.format(tasks=tasks, at_once=AT_ONCE, steps=steps))
    with open(os.path.join(directory, "script.py"), "w") as stream:
        stream.write(SCRIPT)
    times = os.path.join(directory, "times")
    run_dir = os.path.join(directory, "run")
    command = [sys.executable, "-m", "zelkor", "run", "job", os.path.join(directory, "job.py"),
               "--sabrin-dir", run_dir, "--xunit", "--html-logs"]
    began = time.time()
    process = subprocess.Popen(command, cwd=directory, env=dict(os.environ, BENCH_TIMES=times),
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    sampler = Sampler(process.pid)
    _, stderr = process.communicate()
    ended = time.time()
    sampler.stop()
    if process.returncode != 0:
        sys.stderr.write(stderr.decode(errors="replace")[-5000:])
        raise SystemExit(f"the run ended with exit status {process.returncode}")
    with open(times) as stream:
        last = max(float(line) for line in stream)

    sections = tasks * (steps + 2)
    print(f"{tasks} task(s) of {steps + 2} sections ({sections} sections), run in {last - began:.1f} s")
    print(f"  from the last section to the command's exit: {ended - last:.1f} s")
    print(f"  the run's guard, peak: {sampler.guard_peak / 2**20:.0f} MB; "
          f"the job process, peak: {sampler.job_peak / 2**20:.0f} MB")
    for name, peak in sorted(sampler.peaks.items()):
        print(f"    its descendant {name!r}, peak: {peak / 2**20:.0f} MB")
    for what, since, until in (("while the tasks ran", 0.0, last), ("in the close", last, ended)):
        resident, proportional = sampler.all_peaks(since, until)
        if not resident:
            print(f"  every process of the run together, {what}: no sample (too short)")
            continue
        print(f"  every process of the run together, peak {what}: {resident / 2**20:.0f} MB "
              f"resident, {proportional / 2**20:.0f} MB proportional (shared pages once)")

    results = strict_json(os.path.join(run_dir, "results.json"))
    assert len(results["tasks"]) == tasks
    for task in results["tasks"]:
        [testcase] = task["sections"]
        [test] = testcase["sections"]
        assert len(test["sections"]) == steps
    assert count_sections(os.path.join(run_dir, "ResultsDetails.xml")) == sections
    ET.parse(os.path.join(run_dir, "ResultsSummary.xml"))
    [xunit] = glob.glob(os.path.join(run_dir, "**", "xunit.xml"), recursive=True)
    assert len(ET.parse(xunit).getroot().findall("testsuite")) == tasks
    [summary] = glob.glob(os.path.join(run_dir, "**", "report.html"), recursive=True)
    strict_html(summary)
    [view] = [path for path in glob.glob(os.path.join(run_dir, "*.html")) if path != summary]
    strict_html(view)
    with open(os.path.join(run_dir, "rerun.results"), encoding="utf-8") as stream:
        assert len(yaml.safe_load(stream)) == tasks
    print("  results.json, the XML files, report.html, the HTML view and rerun.results: "
          "complete, parsed strictly")


def main():
    for tasks, steps in [(TASKS, SECTIONS_PER_TASK - 2), (1, TASKS * SECTIONS_PER_TASK - 2)]:
        with tempfile.TemporaryDirectory(prefix="zrm") as directory:
            run_shape(directory, tasks, steps)


if __name__ == "__main__":
    main()
