"""What the whole-run benchmarks share: the peak memory of a run's processes, sampled
while it lasts, and the strict reading of its report files."""

import json
import threading
import xml.etree.ElementTree as ET

import psutil

SAMPLE_INTERVAL = 0.2


class Sampler:
    """Peak resident memory of the job process, of each of its descendants by name
    (the report server, the task), and of all of them together, sampled while the
    run lasts. All together twice: the sum of their resident sizes, which counts the
    pages a forked process shares with the job once for each, and the sum of their
    proportional sizes, which counts each page once."""

    def __init__(self, pid):
        self.process = psutil.Process(pid)
        self.job_peak = self.all_peak = self.all_proportional_peak = 0
        self.peaks = {}  # the name of a descendant -> its peak
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._sample)
        self._thread.start()

    def _sample(self):
        while not self._done.wait(SAMPLE_INTERVAL):
            try:
                processes = [self.process, *self.process.children(recursive=True)]
                memory = [process.memory_full_info() for process in processes]
                names = [process.name() for process in processes[1:]]
            except psutil.Error:
                continue
            sizes = [used.rss for used in memory]
            self.job_peak = max(self.job_peak, sizes[0])
            self.all_peak = max(self.all_peak, sum(sizes))
            self.all_proportional_peak = max(self.all_proportional_peak,
                                             sum(used.pss for used in memory))
            for name, size in zip(names, sizes[1:]):
                self.peaks[name] = max(self.peaks.get(name, 0), size)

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
