"""Types of the compiled module zelkor.ombrel.plugins.testbed (src/ombrel/plugins/testbed.cpp)."""

from logging import Logger
from zelkor.ombrel.plugins.bases import BasePlugin

logger: Logger
grapher_available: bool

class TestbedPlugin(BasePlugin):
    @classmethod
    def configure_parser(cls, parser, legacy_cli=...): ...
    def pre_job(self, job): ...
    def post_job(self, job): ...
