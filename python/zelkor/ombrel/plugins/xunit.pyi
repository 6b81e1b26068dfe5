"""Types of the compiled module zelkor.ombrel.plugins.xunit (src/ombrel/plugins/xunit.cpp)."""

from logging import Logger
from zelkor.ombrel.plugins.bases import BasePlugin
from zelkor.results import TestResult

__ombrel_infra__: bool  # marks the runner's own modules

logger: Logger
Errored: TestResult
def pad_number(number): ...

class XunitPlugin(BasePlugin):
    @classmethod
    def configure_parser(cls, parser, legacy_cli=...): ...
    def post_job(self, job): ...
    def show_failed_run(self, job, reasons): ...
    def generate_xunit_report_data(self, ts, kestrum_url): ...
