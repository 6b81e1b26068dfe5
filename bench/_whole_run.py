"""What the whole-run benchmarks share: the peak memory of a run's processes, sampled
while it lasts, and the strict reading of its report files."""

import json
import threading
import time
import xml.etree.ElementTree as ET

import psutil

SAMPLE_INTERVAL = 0.2


class Sampler:
    """Peak resident memory of a run's processes, sampled while it lasts: the command's
    own process (the run's guard), the job (the guard's child), each of the job's
    descendants by name (the report server; the tasks, by the job's name), and all of
    them together. All together twice: the sum of their resident sizes, which counts
    the pages a forked process shares with the job once for each, and the sum of their
    proportional sizes, which counts each page once; `all_peaks(moment)` splits those
    at a moment (the last section's end: the run, then its close)."""

    def __init__(self, pid):
        self.process = psutil.Process(pid)
        self.guard_peak = self.job_peak = 0
        self.peaks = {}  # the name of a descendant of the job -> its peak
        self.samples = []  # (time, resident sum, proportional sum)
        self._job = None
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._sample)
        self._thread.start()

    def _sample(self):
        while not self._done.wait(SAMPLE_INTERVAL):
            try:
                if self._job is None:
                    self._job = next(iter(self.process.children()), None)
                processes = [self.process, *self.process.children(recursive=True)]
                memory = [process.memory_full_info() for process in processes]
                names = [process.name() for process in processes]
            except psutil.Error:
                continue
            sizes = [used.rss for used in memory]
            self.samples.append((time.time(), sum(sizes), sum(used.pss for used in memory)))
            self.guard_peak = max(self.guard_peak, sizes[0])
            for process, name, size in zip(processes[1:], names[1:], sizes[1:]):
                if process == self._job:
                    self.job_peak = max(self.job_peak, size)
                else:
                    self.peaks[name] = max(self.peaks.get(name, 0), size)

    def all_peaks(self, since=0.0, until=float("inf")):
        """The peaks of all processes together (resident, proportional) between two moments."""
        within = [(rss, pss) for moment, rss, pss in self.samples if since <= moment < until]
        return max((rss for rss, _ in within), default=0), max((pss for _, pss in within), default=0)

    def stop(self):
        self._done.set()
        self._thread.join()


def strict_json(path):
    def refuse(constant):
        raise ValueError(f"{constant} is not JSON")

    with open(path, encoding="utf-8") as stream:
        return json.load(stream, parse_constant=refuse)


def count_sections(path):
    count = 0
    for _, element in ET.iterparse(path):
        if element.tag == "section":
            count += 1
            element.clear()
    return count
