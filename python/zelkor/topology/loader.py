"""The testbed loader: ``load(testbed_file)`` for a local YAML file or an http(s)
address, ``load(mapping)`` for a testbed configuration already in memory, and
``load(source=NAME)`` for a testbed that a named source builds.

Named sources come from the entry-point group ``zelkor.topology.sources``: the entry
point's name is the source's name and it loads a callable that takes no argument and
returns a testbed configuration mapping (or a ready `Testbed`).
"""

from __future__ import annotations

import os
import urllib.parse
from collections.abc import Mapping

import yaml

from zelkor.topology.testbed import Testbed, TopologyError
from zelkor.utils.import_utils import get_entry_points
from zelkor.utils.masking import hide_user_info
from zelkor.utils.yaml import load as yaml_load
from zelkor.utils.yaml import problem as yaml_problem

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

SOURCE_GROUP = "zelkor.topology.sources"
ADDRESS_SCHEMES = ("http", "https")


def load(testbed: str | os.PathLike[str] | Mapping[str, Any] | Testbed | None = None, *,
         source: str | None = None) -> Testbed:
    """The `Testbed` described by `testbed` (a path, an address or a mapping), or
    built by the named `source`. Raises `TopologyError` for a configuration that is
    not one, `OSError` (`urllib.error.URLError`, `TimeoutError`) or `ValueError` when it
    cannot be read."""
    if source is not None:
        if testbed is not None:
            raise TypeError("load() takes a testbed or a source, not both")
        return _from_source(source)
    if isinstance(testbed, Testbed):
        return testbed
    if isinstance(testbed, Mapping):
        return Testbed(testbed)
    if isinstance(testbed, (str, os.PathLike)):
        text = os.fspath(testbed)
        if urllib.parse.urlsplit(text).scheme.lower() in ADDRESS_SCHEMES:
            return _from_address(text)
        return _from_file(text)
    raise TypeError(f"cannot load a testbed from {type(testbed).__name__}")


def _parse(text, where):
    try:
        config = yaml_load(text)
    except yaml.YAMLError as error:
        raise TopologyError(f"{where}: not valid YAML: {yaml_problem(error)}") from None
    if not isinstance(config, Mapping):
        raise TopologyError(f"{where}: does not hold a testbed configuration mapping")
    return config


def _name_of(path):
    return os.path.splitext(os.path.basename(path))[0] or None


def _from_file(path):
    with open(path, encoding="utf-8") as stream:
        config = _parse(stream, path)
    return Testbed(config, default_name=_name_of(path))


def _from_address(address):
    from zelkor.utils import web  # loaded for an address only: most runs have none
    config = _parse(web.fetch_text(address), hide_user_info(address))
    return Testbed(config, default_name=_name_of(urllib.parse.urlsplit(address).path))


def _from_source(name):
    for entry in get_entry_points(SOURCE_GROUP):
        if entry.name == name:
            built = entry.load()()
            return built if isinstance(built, Testbed) else Testbed(built, default_name=name)
    raise TopologyError(f"no testbed source named {name!r}")
