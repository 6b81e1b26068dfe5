"""Loading datafiles: a YAML file, or a mapping, checked against a schema."""

from __future__ import annotations

import os

from zelkor.morvit.datafile.schema import datafile_schema
from zelkor.utils.yaml import load as yaml_load

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from zelkor.morvit.datafile.schema import Schema
    from zelkor.topology.testbed import Testbed


class DatafileLoader:
    """Reads datafiles against `schema` (the engine's datafile schema unless given),
    for the job's `testbed`, which the engine's datafiles do not refer to."""

    def __init__(self, schema: Schema = datafile_schema, testbed: Testbed | None = None) -> None:
        self.schema = schema
        self.testbed = testbed

    def load(self, source: str | os.PathLike[str] | dict[str, Any],
             where: str = "datafile") -> dict[str, Any]:
        """The checked content of `source`: a mapping, or the path of a YAML file.
        Errors name the file, or, for a mapping, start with `where` (the empty text:
        with the key alone)."""
        if isinstance(source, (str, os.PathLike)):
            with open(source, encoding="utf-8") as stream:
                content = yaml_load(stream)
            where = os.fspath(source)
            content = {} if content is None else content
        else:
            content = source
        return self.schema.validate(content, where)
