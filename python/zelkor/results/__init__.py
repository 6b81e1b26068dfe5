"""Test results.

A result is one of seven codes, optionally with a reason and data. Results add up
to the worst of them, so a task's result is the sum of its sections' results;
``0 + result`` is the result itself, so ``sum()`` works from its default start.
"""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable, Mapping
    from typing import Any, Self

_SEVERITY = ("skipped", "passed", "passx", "failed", "blocked", "aborted", "errored")


class TestResult:
    __slots__ = ("name", "reason", "data")

    def __init__(self, name: str, reason: str | None = None, data: object = None) -> None:
        if name not in _SEVERITY:
            raise ValueError(f"unknown result {name!r}")
        self.name = name
        self.reason = reason
        self.data = data

    @property
    def code(self) -> int:
        return _SEVERITY.index(self.name)

    def clone(self, reason: str | None = None, data: object = None) -> TestResult:
        return TestResult(self.name, reason=reason, data=data)

    def __add__(self, other):
        if isinstance(other, int) and other == 0:
            return self
        if not isinstance(other, TestResult):
            return NotImplemented
        return self if self.code >= other.code else other

    __radd__ = __add__

    def __eq__(self, other):
        if isinstance(other, TestResult):
            return self.name == other.name
        if isinstance(other, str):
            return self.name == other.lower()
        return NotImplemented

    def __hash__(self):
        return hash(self.name)

    def __str__(self):
        return self.name

    def __repr__(self):
        return f"TestResult({self.name!r}, reason={self.reason!r})"

    @classmethod
    def from_str(cls, text: object) -> Self:
        return cls(str(text).lower())


Skipped = TestResult("skipped")
Passed = TestResult("passed")
Passx = TestResult("passx")
Failed = TestResult("failed")
Blocked = TestResult("blocked")
Aborted = TestResult("aborted")
Errored = TestResult("errored")

RESULT_NAMES = _SEVERITY
# The results that fail a run.
FAILURES = frozenset(("failed", "blocked", "aborted", "errored"))


class ResultCounter(dict):
    """Counts by result name, with the total and the success rate derived."""

    def __init__(self) -> None:
        super().__init__((name, 0) for name in _SEVERITY)

    # Counts by result name only, where a dict takes any key and value.
    def update(self, counts: Mapping[str, int] | Iterable[tuple[str, int]] = (),  # type: ignore[override]
               **kwargs: int) -> None:
        for name, value in dict(counts, **kwargs).items():
            if name in _SEVERITY:
                self[name] = int(value)

    def __getitem__(self, key):
        if key == "total":
            return sum(dict.__getitem__(self, name) for name in _SEVERITY)
        if key == "success_rate":
            total = self["total"]
            passed = dict.__getitem__(self, "passed") + dict.__getitem__(self, "passx")
            return round(passed * 100 / total, 2) if total else 0
        return super().__getitem__(key)

    def get(self, key: str, default: object = None) -> Any:
        try:
            return self[key]
        except KeyError:
            return default

