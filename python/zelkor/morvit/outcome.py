"""How a section's own result is decided: explicit calls, assertions, exceptions."""

from __future__ import annotations

import logging
import traceback

from zelkor.results import Aborted, Blocked, Errored, Failed, Passed, Passx, Skipped

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable
    from typing import NoReturn

    from zelkor.results import TestResult

log = logging.getLogger("zelkor.morvit")

# Results after which a common setup or a testcase setup lets the rest run.
GOING_ON = ("passed", "passx", "skipped")
# Results that pass a section.
PASSING = ("passed", "passx")


class ResultSignal(Exception):
    """Raised by ``passed()``, ``failed()`` and the like: ends the section with `result`."""

    def __init__(self, result: TestResult) -> None:
        super().__init__(result.reason)
        self.result = result


class StepAbort(Exception):
    """A step that may not be continued from ended badly: ends its section too."""

    def __init__(self, result: TestResult) -> None:
        super().__init__(result.reason)
        self.result = result


class ResultCalls:
    """``self.passed(reason)``, ``self.failed(reason)`` … end the running section
    (or step) at once with that result."""

    @staticmethod
    def _end(result: TestResult, reason: str | None, data: object) -> NoReturn:
        raise ResultSignal(result.clone(reason=reason, data=data))

    def passed(self, reason: str | None = None, data: object = None) -> NoReturn:
        self._end(Passed, reason, data)

    def passx(self, reason: str | None = None, data: object = None) -> NoReturn:
        self._end(Passx, reason, data)

    def failed(self, reason: str | None = None, data: object = None) -> NoReturn:
        self._end(Failed, reason, data)

    def errored(self, reason: str | None = None, data: object = None) -> NoReturn:
        self._end(Errored, reason, data)

    def skipped(self, reason: str | None = None, data: object = None) -> NoReturn:
        self._end(Skipped, reason, data)

    def blocked(self, reason: str | None = None, data: object = None) -> NoReturn:
        self._end(Blocked, reason, data)

    def aborted(self, reason: str | None = None, data: object = None) -> NoReturn:
        self._end(Aborted, reason, data)


def result_of(error: BaseException, where: str) -> TestResult:
    """The result an exception that ended `where` gives it; logs why."""
    if isinstance(error, (ResultSignal, StepAbort)):
        result = error.result
        if result.reason:
            log.info("%s: %s", where, result.reason)
        return result
    text = "".join(traceback.format_exception(error)).rstrip("\n")
    if isinstance(error, AssertionError):
        log.error("%s failed:\n%s", where, text)
        return Failed.clone(reason=str(error) or "assertion failed", data=text)
    log.error("%s caught an exception:\n%s", where, text)
    return Errored.clone(reason=f"{type(error).__name__}: {error}", data=text)


def combine(own: TestResult | None, children: Iterable[TestResult]) -> TestResult:
    """A section's result: the worst of its own outcome and its children's results;
    Passed when it has neither."""
    total = own
    for result in children:
        total = result if total is None else total + result
    return Passed if total is None else total
