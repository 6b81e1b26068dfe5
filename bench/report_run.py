"""A whole `zelkor run job --xunit --html-logs` whose one task reports 1,000,000
sections (one testcase, its test and that many steps less two, each step with its
log slice): the time to
report the sections, the time from the last section to the command's exit, the
job process's peak memory, the peak of every process of the run together, and
whether every report file is complete and parses strictly. BENCH_QUICK=1 makes
the task small, for a smoke run."""

import glob
import os
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

from _mode import sizes
from _whole_run import Sampler, count_sections, strict_json

SECTIONS = sizes(1_000_000, 2_000)

JOBFILE = """
import os

from zelkor.ombrel import Task

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    task = Task(testscript=os.path.join(HERE, "script.py"), taskid="Task-1")
    task.start()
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
    def steps(self):
        client = runtime.reporter.client
        with open(os.environ["BENCH_TIMES"], "w") as times:
            times.write(f"{time.time()}\\n")
            for number in range({steps}):
                client.start_section(id=str(number), type="Step", name=f"step {number}")
                client.stop_section(result=Passed, logs={"file": "TaskLog.Task-1", "begin": number * 80, "size": 80})
            client.get_section()  # every section reached the server
            times.write(f"{time.time()}\\n")
"""


def run(directory):
    with open(os.path.join(directory, "job.py"), "w") as stream:
        stream.write(JOBFILE)
    with open(os.path.join(directory, "script.py"), "w") as stream:
        stream.write(SCRIPT.replace("{steps}", str(SECTIONS - 2)))
    times = os.path.join(directory, "times")
    run_dir = os.path.join(directory, "run")
    command = [sys.executable, "-m", "zelkor", "run", "job", os.path.join(directory, "job.py"),
               "--sabrin-dir", run_dir, "--xunit", "--html-logs"]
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
        first, last = (float(line) for line in stream)

    print(f"{SECTIONS} sections reported in {last - first:.1f} s")
    print(f"from the last section to the command's exit: {ended - last:.1f} s")
    print(f"the run's guard, peak: {sampler.guard_peak / 2**20:.0f} MB; "
          f"the job process, peak: {sampler.job_peak / 2**20:.0f} MB")
    for name, peak in sorted(sampler.peaks.items()):
        print(f"  its descendant {name!r}, peak: {peak / 2**20:.0f} MB")
    resident, proportional = sampler.all_peaks()
    print(f"every process of the run together, peak: {resident / 2**20:.0f} MB resident, "
          f"{proportional / 2**20:.0f} MB proportional (shared pages once)")

    results = strict_json(os.path.join(run_dir, "results.json"))
    [testcase] = results["tasks"][0]["sections"]
    [test] = testcase["sections"]
    assert len(test["sections"]) == SECTIONS - 2
    assert count_sections(os.path.join(run_dir, "ResultsDetails.xml")) == SECTIONS
    ET.parse(os.path.join(run_dir, "ResultsSummary.xml"))
    [xunit] = glob.glob(os.path.join(run_dir, "**", "xunit.xml"), recursive=True)
    ET.parse(xunit)
    print("results.json, ResultsDetails.xml, ResultsSummary.xml and xunit.xml: complete, parsed strictly")


def main():
    with tempfile.TemporaryDirectory(prefix="zrb") as directory:
        run(directory)


if __name__ == "__main__":
    main()
