from __future__ import annotations

import ast
import email.parser
import pathlib
from datetime import datetime

import yaml

from zelkor.utils.distributions import directories_as_the_reader_finds, metadata_text, normalized
from zelkor.utils.yaml import load as yaml_load

TYPE_CHECKING = False
if TYPE_CHECKING:
    from email.message import Message
    from typing import Any


def get_time() -> datetime:
    """The current local time."""
    return datetime.now()


def smart_convert(text: str) -> Any:
    """The typed value of a command-line text: a Python literal (number, string,
    list, mapping, True/False/None) or, failing that, a YAML scalar or collection.
    Raises ValueError when the text is neither."""
    try:
        return ast.literal_eval(text)
    except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
        pass
    try:
        return yaml_load(text)
    except yaml.YAMLError as error:
        raise ValueError(f"cannot convert {text!r}: {error}") from None


def get_pip_pkgs() -> list[dict[str, str]]:
    """The distributions installed for this interpreter, sorted by name: mappings with
    their ``name``, ``version`` and ``path`` (where the distribution is installed)."""
    packages = []
    for path, text in metadata_texts():
        fields = metadata_fields(text)
        packages.append({"name": fields["Name"], "version": fields["Version"], "path": path})
    return sorted(packages, key=lambda package: (package["name"] or "").lower())


def distribution_version(name: str) -> str | None:
    """The version of the distribution `name` that the standard metadata reader finds
    first on the search path; raises its PackageNotFoundError where there is none."""
    directories = directories_as_the_reader_finds()
    if directories is not None:
        for found, directory in directories:
            if found == normalized(name):
                return metadata_fields(metadata_text(directory))["Version"]
    from importlib import metadata
    return metadata.version(name)


def metadata_texts() -> list[tuple[str, str]]:
    """(where it is installed, its metadata text) of every distribution that the standard
    metadata reader finds, in its order; found without that reader where it can be."""
    directories = directories_as_the_reader_finds()
    if directories is not None:
        return [(str(pathlib.Path(directory).parent), metadata_text(directory))
                for _, directory in directories]
    from importlib import metadata
    return [(str(dist.locate_file("")),
             dist.read_text("METADATA") or dist.read_text("PKG-INFO") or dist.read_text("") or "")
            for dist in metadata.distributions()]


def metadata_fields(text: str) -> Message:
    """The header fields of a distribution's metadata text, as its ``metadata`` gives
    them, read without parsing the long description that follows them."""
    return email.parser.HeaderParser().parsestr(text.partition("\n\n")[0] + "\n")
