from __future__ import annotations

import ast
import email.parser
from datetime import datetime
from importlib import metadata

import yaml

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
    for dist in metadata.distributions():
        fields = metadata_fields(dist)
        packages.append({"name": fields["Name"], "version": fields["Version"],
                         "path": str(dist.locate_file(""))})
    return sorted(packages, key=lambda package: (package["name"] or "").lower())


def metadata_fields(dist: metadata.Distribution) -> Message:
    """The header fields of a distribution's metadata, as its ``metadata`` gives them,
    read without parsing the long description that follows them."""
    text = dist.read_text("METADATA") or dist.read_text("PKG-INFO") or dist.read_text("") or ""
    return email.parser.HeaderParser().parsestr(text.partition("\n\n")[0] + "\n")
