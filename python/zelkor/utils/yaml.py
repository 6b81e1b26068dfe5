"""The framework's YAML reader, for every YAML file that comes from outside: clean
files, testbed files, datafiles and retry settings, manifests, configurations, rerun
reports.

`load` is the one way to read such a file. It gives what PyYAML's safe loader gives,
with a bound on aliases (`Loader`, described in `zelkor.utils._safe_yaml`): a file
never builds arbitrary objects, and all the aliases of one document together may stand
for only so many nodes, a number that grows with the document's own.

Most files are simple: block mappings and sequences of one-line scalars. A compiled
reader takes those, and builds the same value without importing PyYAML, which costs a
short command (a manifest run) more than its own work. Every text it does not take,
or might read otherwise than the safe loader, goes to the safe loader, whose errors
are the ones reported.
"""

from __future__ import annotations

from zelkor.utils import _simple_yaml

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO, Any


def load(source: str | bytes | IO[str] | IO[bytes]) -> Any:
    """The value of the one YAML document in `source`: a text, bytes or a stream.
    Raises `yaml.YAMLError` for a document that is not YAML, holds more than one
    document, or whose aliases stand for too many nodes."""
    name = None
    if hasattr(source, "read"):
        name = getattr(source, "name", None)
        source = source.read()
    text = source.decode("ascii") if isinstance(source, bytes) and source.isascii() else source
    read = _simple_yaml.read(text)
    if read is not None:
        return read[0]
    from zelkor.utils import _safe_yaml

    return _safe_yaml.load(source, name)


def error_type() -> type[Exception]:
    """`yaml.YAMLError`, the class of `load`'s errors. PyYAML is loaded on the call: a
    file that the compiled reader takes raises none."""
    import yaml

    return yaml.YAMLError


def problem(error: Exception) -> str:
    """What a `yaml.YAMLError` from `load` says is wrong, in one line, with the line and
    column where the reader found it."""
    mark = getattr(error, "problem_mark", None)
    where = f" (line {mark.line + 1}, column {mark.column + 1})" if mark else ""
    text = getattr(error, "problem", None) or " ".join(str(error).split())
    return f"{text}{where}"


def __getattr__(name: str) -> Any:
    # The safe loader's class needs PyYAML: imported when it is first asked for.
    if name == "Loader":
        from zelkor.utils._safe_yaml import Loader

        return Loader
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
