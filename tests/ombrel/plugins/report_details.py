"""Report details in the form the report's read view hands them out (mappings read by
key or by attribute), and the job whose `details()` returns them."""

import datetime

from zelkor.datastructures import NestedAttrDict
from zelkor.reporter.store import SUMMARY_COUNTERS

STOPTIME = datetime.datetime(2026, 3, 7, 9, 5, 2, 250000)


def summary(success_rate=0, **counts):
    values = dict.fromkeys(SUMMARY_COUNTERS, 0)
    values.update(counts, success_rate=success_rate)
    return values


def details(tasks=(), name="nightly", **fields):
    """A details view; `summary` and `stoptime` have defaults."""
    fields.setdefault("summary", summary())
    fields.setdefault("stoptime", STOPTIME)
    return NestedAttrDict(name=name, tasks=list(tasks), runtime=12.5, **fields)


class Job:
    """The run's job as the report-file plugins see it: a name and the details."""

    def __init__(self, name, view):
        self.name = name
        self.view = view
        self.details_calls = 0

    def details(self):
        self.details_calls += 1
        return self.view
