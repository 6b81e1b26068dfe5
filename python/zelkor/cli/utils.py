"""Helpers for the framework's command lines."""

from __future__ import annotations

import base64
import binascii
import json
import os

import yaml

from zelkor.utils.utils import smart_convert
from zelkor.utils.yaml import load as yaml_load

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable
    from typing import Any


def load_dict_from_cli(values: Iterable[str | Iterable[str]] | None,
                       process_values: bool = False) -> dict[Any, Any]:
    """One mapping from the values of a repeatable dictionary option.

    `values` is a list of texts, or a list of lists of texts (an option taking
    several values that can be given several times). Each text is a JSON object,
    a Base64-encoded JSON or YAML mapping, an http(s) address or a file path of a
    JSON or YAML mapping, or a single ``key=value`` pair. Later texts override
    earlier keys. With `process_values`, the value of a ``key=value`` pair is
    taken for its type (``retries=2`` gives the number 2) instead of as a text.
    """
    result = {}
    for value in values or ():
        for text in [value] if isinstance(value, str) else value:
            result.update(_load_one(text, process_values))
    return result


def _load_one(text, process_values):
    loaders = (_from_json, _from_url, _from_file, _from_base64)
    for loader in loaders:
        loaded = loader(text)
        if isinstance(loaded, dict):
            return loaded
    pair = _from_pair(text)
    if pair is None:
        raise ValueError(f"Cannot read a dictionary from {text!r}")
    if process_values:
        return {key: smart_convert(value) for key, value in pair.items()}
    return pair


def _from_json(text):
    try:
        return json.loads(text)
    except ValueError:
        return None


def _from_url(text):
    if not text.startswith(("http://", "https://")):
        return None
    from zelkor.utils import web  # loaded for an address only: most runs have none
    return yaml_load(web.fetch_text(text))


def _from_file(text):
    if not os.path.isfile(text):
        return None
    with open(text, encoding="utf-8") as stream:
        return yaml_load(stream)


def _from_base64(text):
    try:
        decoded = base64.b64decode(text, validate=True).decode("utf-8")
        return yaml_load(decoded)
    except (binascii.Error, UnicodeDecodeError, yaml.YAMLError):
        return None


def _from_pair(text):
    key, separator, value = text.partition("=")
    if not separator or not key:
        return None
    return {key: value}
