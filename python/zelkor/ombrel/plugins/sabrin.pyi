"""Types of the compiled module zelkor.ombrel.plugins.sabrin (src/ombrel/plugins/sabrin.cpp)."""

from logging import Logger
from zelkor.ombrel.plugins.bases import BasePlugin

logger: Logger

class SabrinSymlinkPlugin(BasePlugin):
    def pre_job(self, job): ...
    def post_job(self): ...

class TaskResultsPlugin(BasePlugin):
    def pre_job(self, job): ...
    def post_job(self, job): ...
