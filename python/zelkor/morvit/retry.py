"""Retrying testcases whose result asks for it, as the run's retry settings say."""

from __future__ import annotations

import re
import time

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from zelkor.results import TestResult

# The suffix a retried testcase's id carries: the id of its first attempt, then
# this suffix with the number of the retry.
RETRY_SUFFIX = "__retry{}"
RETRY_PATTERN = re.compile(r"__retry\d+$")


class RetryPolicy:
    """Validated retry settings (see ``retry_datafile_schema``)."""

    def __init__(self, settings: dict[str, Any]) -> None:
        self.retries = settings["retries"]
        self.retry_wait = settings["retry_wait"]
        self.sections = settings["sections"]
        self.section_results = {name.lower() for name in settings["section_results"]}

    def applies_to(self, section_type: str, uid: str) -> bool:
        return self.sections is None or section_type in self.sections or uid in self.sections

    def wants_retry(self, result: TestResult | None) -> bool:
        return result is not None and str(result) in self.section_results

    def wait(self) -> None:
        time.sleep(self.retry_wait)

    @staticmethod
    def retry_uid(uid: str, attempt: int) -> str:
        return uid + RETRY_SUFFIX.format(attempt)
