"""Types of the compiled module zelkor.ombrel.plugins.replay (src/ombrel/plugins/replay.cpp)."""

from logging import Logger
from zelkor.ombrel.plugins.bases import BasePlugin

logger: Logger

class ReplayPlugin(BasePlugin):
    def post_job(self, job, reporter): ...
