"""Types of the compiled module zelkor.ombrel.sabrin.jenkins (src/ombrel/sabrin/jenkins.cpp)."""

from logging import Logger
from zelkor.ombrel.sabrin.base import Sabrin

logger: Logger

class JenkinsSabrin(Sabrin):
    @classmethod
    def configure_parser(cls, parser, legacy_cli=...): ...
    def __init__(self, runtime, archive_file=..., archive_dir=..., sabrin_dir=..., **kwargs) -> None: ...
    def cleanup(self): ...
