"""Types of the compiled module zelkor.ombrel.plugins.quilvex (src/ombrel/plugins/quilvex.cpp)."""

from logging import Logger
from zelkor.ombrel.plugins.bases import BasePlugin
from zelkor.results import TestResult

__ombrel_infra__: bool  # marks the runner's own modules

Passed: TestResult
Failed: TestResult
Errored: TestResult
Aborted: TestResult
Blocked: TestResult
Skipped: TestResult
logger: Logger
def get_overall_result(summary): ...
def convert_seconds_to_hhmmss(seconds): ...

class QuilvexPlugin(BasePlugin):
    @classmethod
    def configure_parser(cls, parser, legacy_cli=...): ...
    def post_job(self, job): ...
    def show_failed_run(self, job, reasons): ...
