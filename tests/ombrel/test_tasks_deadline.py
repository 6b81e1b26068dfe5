"""The runtime deadline: parsing the reservation end time, the guard and the wait limit."""

import logging
import math
import types
from datetime import datetime, timedelta, timezone

import pytest

from tasks_support import make_runtime
from zelkor.ombrel import tasks

UTC = timezone.utc
END = "2025-03-01T12:00:00Z"


class FrozenClock(datetime):
    """The module's date-time class with "now" fixed at `moment`.

    Date-time objects handed to the module while it is patched are made of this class.
    """

    moment = None

    @classmethod
    def now(cls, tz=None):
        return cls.moment.astimezone(tz)


NOW = FrozenClock(2025, 3, 1, 10, 0, tzinfo=UTC)


@pytest.fixture
def clock(monkeypatch):
    monkeypatch.setattr(tasks, "datetime", FrozenClock)
    monkeypatch.setattr(FrozenClock, "moment", NOW)
    return FrozenClock


@pytest.fixture
def manager(tmp_path, clock, config):
    config.unset(tasks.RUNTIME_DEADLINE_GUARD_SECONDS_CFG)
    runtime = make_runtime(tmp_path, synchro=types.SimpleNamespace())
    return runtime.tasks


def logged(caplog):
    return [(record.levelname, record.getMessage()) for record in caplog.records]


def reservation(end_time, as_mapping=False):
    custom = {"reservation_end_time": end_time}
    return {"custom": custom} if as_mapping else types.SimpleNamespace(custom=custom)


def utc(*fields):
    return datetime(*fields, tzinfo=UTC)


@pytest.mark.parametrize("value, expected", [
    ("2025-03-01T12:00:00Z", utc(2025, 3, 1, 12)),
    ("2025-03-01T12:00:00", utc(2025, 3, 1, 12)),
    ("2025-03-01T14:00:00+02:00", utc(2025, 3, 1, 12)),
    ("  2025-03-01T12:00:00Z \n", utc(2025, 3, 1, 12)),
    (datetime(2025, 3, 1, 12), utc(2025, 3, 1, 12)),
    (datetime(2025, 3, 1, 14, tzinfo=timezone(timedelta(hours=2))), utc(2025, 3, 1, 12)),
    (None, None), ("", None), ("   ", None), (0, None), (1740830400, None),
    ("not a date", None), (datetime(2025, 3, 1).date(), None),
])
def test_parse_runtime_deadline(value, expected):
    parsed = tasks._parse_runtime_deadline(value)
    assert parsed == expected
    if parsed is not None:
        assert parsed.tzinfo == UTC


@pytest.mark.parametrize("end_time, as_mapping", [
    (END, False), ("2025-03-01T12:00:00", False), ("2025-03-01T14:00:00+02:00", True),
])
def test_deadline_from_the_reservation(manager, caplog, end_time, as_mapping):
    manager.runtime.job.testbed = reservation(end_time, as_mapping)
    with caplog.at_level(logging.INFO, logger="zelkor.ombrel.tasks"):
        assert manager.set_runtime_deadline_from_testbed() is True
    assert manager.runtime_deadline == utc(2025, 3, 1, 11, 30)
    assert manager.runtime_deadline_reason == f"reservation end time {end_time}"
    assert logged(caplog) == [("INFO", "Task runtime deadline set to 2025-03-01T11:30:00+00:00 "
                                       f"(reservation end time {end_time})")]
    assert manager.runtime_deadline_timeout(None) == (5400.0, f"reservation end time {end_time}")


@pytest.mark.parametrize("configured, warnings", [
    (None, ["Runtime deadline guard seconds 1800.0 exceeds the remaining reservation "
            "runtime 900.0; capping the guard"]),
    # after a fallback the guard is the integer default
    ("abc", ["Invalid runtime deadline guard seconds 'abc'; using 1800",
             "Runtime deadline guard seconds 1800 exceeds the remaining reservation "
             "runtime 900.0; capping the guard"]),
])
def test_guard_is_capped_by_the_time_left(manager, clock, config, caplog, configured, warnings):
    if configured is not None:
        config.set(tasks.RUNTIME_DEADLINE_GUARD_SECONDS_CFG, configured)
    clock.moment = utc(2025, 3, 1, 11, 45)
    manager.runtime.job.testbed = reservation(END)
    with caplog.at_level(logging.WARNING, logger="zelkor.ombrel.tasks"):
        manager.set_runtime_deadline_from_testbed()
    assert logged(caplog) == [("WARNING", warning) for warning in warnings]
    assert manager.runtime_deadline == clock.moment


def test_end_time_in_the_past(manager, clock, caplog):
    clock.moment = utc(2025, 3, 1, 13)
    with caplog.at_level(logging.WARNING, logger="zelkor.ombrel.tasks"):
        assert manager.set_runtime_deadline(END, reason="r") is True
    assert logged(caplog) == [("WARNING", "Runtime deadline guard seconds 1800.0 exceeds the "
                                          "remaining reservation runtime 0; capping the guard")]
    assert manager.runtime_deadline == utc(2025, 3, 1, 12)
    assert manager.runtime_deadline_timeout(60) == (0, "r")


@pytest.mark.parametrize("guard, used, warning", [
    ("600", 600, None),
    (0, 0, None),
    ("abc", 1800, "Invalid runtime deadline guard seconds 'abc'; using 1800"),
    ([5], 1800, "Invalid runtime deadline guard seconds [5]; using 1800"),
    (math.inf, 1800, "Invalid runtime deadline guard seconds inf; using 1800"),
    ("nan", 1800, "Invalid runtime deadline guard seconds nan; using 1800"),
    (-5, 1800, "Invalid runtime deadline guard seconds -5.0; using 1800"),
])
def test_configured_guard(manager, config, caplog, guard, used, warning):
    config.set(tasks.RUNTIME_DEADLINE_GUARD_SECONDS_CFG, guard)
    with caplog.at_level(logging.WARNING, logger="zelkor.ombrel.tasks"):
        manager.set_runtime_deadline(END)
    assert logged(caplog) == ([("WARNING", warning)] if warning else [])
    deadline = utc(2025, 3, 1, 12) - timedelta(seconds=used)
    assert manager.runtime_deadline == deadline
    assert manager.runtime_deadline_reason == f"runtime deadline {deadline.isoformat()}"


def test_guard_given_by_the_caller(manager, config, caplog):
    config.set(tasks.RUNTIME_DEADLINE_GUARD_SECONDS_CFG, 60)
    with caplog.at_level(logging.WARNING, logger="zelkor.ombrel.tasks"):
        manager.set_runtime_deadline(END, reason="", guard_seconds=0)
    assert caplog.messages == [] and manager.runtime_deadline == utc(2025, 3, 1, 12)
    assert manager.runtime_deadline_reason == "runtime deadline 2025-03-01T12:00:00+00:00"


@pytest.mark.parametrize("end_time", ["", "   ", 12, "tomorrow"])
def test_unusable_end_time_given_directly(manager, caplog, end_time):
    manager.set_runtime_deadline(END, reason="kept")
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="zelkor.ombrel.tasks"):
        assert manager.set_runtime_deadline(end_time) is False
    assert logged(caplog) == [("WARNING", f"Could not set task runtime deadline from {end_time!r}")]
    assert manager.runtime_deadline_reason == "kept"


@pytest.mark.parametrize("end_time, warned", [("", False), ("   ", True), (12, True),
                                              ("tomorrow", True)])
def test_unusable_end_time_in_the_testbed(manager, caplog, end_time, warned):
    manager.runtime.job.testbed = reservation(end_time)
    with caplog.at_level(logging.WARNING, logger="zelkor.ombrel.tasks"):
        assert manager.set_runtime_deadline_from_testbed() is False
    assert bool(caplog.messages) == warned and manager.runtime_deadline is None


@pytest.mark.parametrize("job", [
    None,
    types.SimpleNamespace(),
    types.SimpleNamespace(testbed=None),
    types.SimpleNamespace(testbed=types.SimpleNamespace()),
    types.SimpleNamespace(testbed={"name": "tb"}),
    types.SimpleNamespace(testbed=types.SimpleNamespace(custom={"other": 1})),
    types.SimpleNamespace(testbed=types.SimpleNamespace(custom=["not", "a", "mapping"])),
])
def test_no_deadline_without_an_end_time(manager, caplog, job):
    manager.runtime.job = job
    with caplog.at_level(logging.DEBUG, logger="zelkor.ombrel.tasks"):
        assert manager.set_runtime_deadline_from_testbed() is False
        assert manager.runtime_deadline_timeout(30) == (30, None)
        manager.log_runtime_deadline_before_task_start("Task-1")
    assert caplog.messages == []


def test_a_deadline_once_set_is_not_moved(manager):
    manager.runtime.job.testbed = reservation(END)
    manager.set_runtime_deadline_from_testbed()
    manager.runtime.job.testbed = reservation("2025-03-02T12:00:00Z")
    assert manager.set_runtime_deadline_from_testbed() is False
    assert manager.runtime_deadline == utc(2025, 3, 1, 11, 30)
    manager.clear_runtime_deadline()
    assert (manager.runtime_deadline, manager.runtime_deadline_reason) == (None, None)
    assert manager.set_runtime_deadline_from_testbed() is True
    assert manager.runtime_deadline == utc(2025, 3, 2, 11, 30)


@pytest.mark.parametrize("left, max_runtime, expected", [
    (30, 60, (30.0, "r")),
    (600, 60, (60, None)),
    (60, 60, (60, None)),
    (600, None, (600.0, "r")),
    (-5, 60, (0, "r")),
])
def test_runtime_deadline_timeout(manager, clock, left, max_runtime, expected):
    manager.set_runtime_deadline(clock.moment + timedelta(seconds=left), reason="r",
                                 guard_seconds=0)
    assert manager.runtime_deadline_timeout(max_runtime) == expected


def test_deadline_logged_before_task_start(manager, caplog):
    manager.runtime.job.testbed = reservation(END)
    with caplog.at_level(logging.INFO, logger="zelkor.ombrel.tasks"):
        manager.log_runtime_deadline_before_task_start("Task-3")
    assert logged(caplog)[-1] == ("INFO", f"Task 'Task-3' runtime deadline before start: "
                                          f"reservation end time {END} "
                                          "(effective deadline 2025-03-01T11:30:00+00:00)")
