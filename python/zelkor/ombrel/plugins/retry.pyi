"""Types of the compiled module zelkor.ombrel.plugins.retry (src/ombrel/plugins/retry.cpp)."""

from logging import Logger
from zelkor.morvit.datafile.schema import Schema
from zelkor.ombrel.plugins.bases import BasePlugin

retry_datafile_schema: Schema
log: Logger
def format_value(value): ...

class RetryPlugin(BasePlugin):
    def configure_parser(cls, parser, legacy_cli=...): ...
    def pre_job(self, job): ...
