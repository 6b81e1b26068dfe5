"""Types of the compiled module zelkor.ombrel.job (src/ombrel/job.cpp)."""

from logging import Logger
from zelkor.configuration import Configuration
from zelkor.datastructures import MetaClassFactory
from zelkor.ombrel.base import Component
from zelkor.results import TestResult
from zelkor.ombrel.main import OmbrelRuntime

__ombrel_infra__: bool  # marks the runner's own modules

cfg: Configuration
Errored: TestResult
FAILURES: frozenset[str]
logger: Logger
MODULE_PREFIX: str

class Job(Component, metaclass=MetaClassFactory):
    @property
    def report(self): ...
    @classmethod
    def configure_parser(cls, parser, legacy_cli=...): ...
    def __init__(self, runtime: OmbrelRuntime, jobfile=..., job_uid=...) -> None: ...
    @staticmethod
    def generate_uid(jobfile): ...
    def details(self): ...
    def update_job(self) -> None: ...
    def run(self) -> None: ...
