"""Loading a rerun report as the rerun plugin's reader does, against PyYAML's C safe
loader on the same file, and the pure safe loader that the reader falls back on:
seconds and peak memory of each, and whether all give the same report. The report is a
valid rerun.results file of 13,000 tasks (4 MiB), written as the runner writes it; then
the same with one test name that holds a '>', and one whose tasks share their testcases
through aliases. BENCH_QUICK=1 makes them small, for a smoke run."""

import os
import tempfile
import time
import tracemalloc

import yaml

from zelkor.utils.yaml import Loader, load

QUICK = os.environ.get("BENCH_QUICK") == "1"
TASKS = 300 if QUICK else 13_000
HEADER = ("# rerun.results file that contains the information of each task and their\n"
          "# testcases.\n# Please Check the following link for more information:\n# x\n")


def report(tasks):
    results = ("PASSED", "FAILED", "ERRORED", "SKIPPED")
    return {
        f"Task-{number}": {
            "commonSetup": {"name": "common_setup", "result": "PASSED"},
            "testcases": [{"name": f"tc_{case}", "result": results[(number + case) % 4]}
                          for case in range(4)],
            "commonCleanup": {"name": "common_cleanup", "result": "PASSED"},
            "testscript": f"/scripts/suite_{number % 100}/script_{number}.py",
        }
        for number in range(1, tasks + 1)
    }


def with_an_indicator(tasks):
    value = report(tasks)
    value["Task-1"]["testcases"][0]["name"] = "> tc_rx"  # written quoted
    return value


def with_shared_records(tasks):
    value = report(tasks)
    shared = value["Task-1"]["testcases"]
    for task in value.values():
        task["testcases"] = shared  # written once, then as an alias
    return value


REPORTS = {"as written": report, "one quoted name with '>'": with_an_indicator,
           "testcases shared by aliases": with_shared_records}


def measure(read, path):
    """The value, the seconds it took, and the peak of memory allocated on a second
    pass (tracing allocations slows the loaders, so it is kept out of the time)."""
    started = time.perf_counter()
    with open(path, encoding="utf-8") as stream:
        value = read(stream)
    seconds = time.perf_counter() - started
    tracemalloc.start()
    with open(path, encoding="utf-8") as stream:
        read(stream)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return value, seconds, peak


def compare(title, value):
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "rerun.results")
        with open(path, "w", encoding="utf-8") as stream:
            stream.write(HEADER + yaml.dump(value))
        size = os.path.getsize(path)
        ours, ours_seconds, ours_peak = measure(load, path)
        theirs, c_seconds, c_peak = measure(
            lambda stream: yaml.load(stream, Loader=yaml.CSafeLoader), path)
        pure, pure_seconds, pure_peak = measure(lambda stream: yaml.load(stream, Loader=Loader), path)
    print(f"rerun report, {title}: {TASKS} tasks, {size / 2 ** 20:.1f} MiB")
    print(f"  runner's reader     {ours_seconds:7.2f} s  peak {ours_peak / 2 ** 20:6.0f} MiB")
    print(f"  C safe loader       {c_seconds:7.2f} s  peak {c_peak / 2 ** 20:6.0f} MiB")
    print(f"  pure safe loader    {pure_seconds:7.2f} s  peak {pure_peak / 2 ** 20:6.0f} MiB"
          "  (the reader without the compiled parser)")
    print(f"  reader / C loader   {ours_seconds / c_seconds:7.2f}   (pure: {pure_seconds / c_seconds:.2f})"
          f"   same report: {ours == theirs == pure}")


def main():
    for title, make in REPORTS.items():
        compare(title, make(TASKS))


if __name__ == "__main__":
    main()
