"""Mappings: nested merges, and mappings read from a YAML file or a key=value text."""

from __future__ import annotations

from collections.abc import Mapping

from zelkor.utils.yaml import load as yaml_load

TYPE_CHECKING = False
if TYPE_CHECKING:
    import os
    from collections.abc import Callable, Iterable, MutableMapping
    from typing import Any, TypeVar

    Merged = TypeVar("Merged", bound=MutableMapping[Any, Any])


def recursive_update(first: Merged, second: Mapping[Any, Any]) -> Merged:
    """Merge `second` into `first`, mapping into mapping at every depth, and return
    `first`. Where both hold a mapping under one key the two are merged; otherwise the
    value of `second` wins."""
    for key, value in second.items():
        current = first.get(key)
        if isinstance(current, Mapping) and isinstance(value, Mapping):
            first[key] = recursive_update(dict(current), value)
        else:
            first[key] = value
    return first


def load_dict_from_yaml(loadable: str | os.PathLike[str]) -> dict[Any, Any]:
    """The mapping in the YAML file at the path `loadable`; an empty file gives an
    empty mapping. Raises OSError when the file cannot be read, yaml.YAMLError when it
    is not YAML and ValueError when it holds something other than a mapping."""
    with open(loadable, encoding="utf-8") as stream:
        content = yaml_load(stream)
    if content is None:
        return {}
    if not isinstance(content, dict):
        raise ValueError(f"{loadable}: expected a mapping, got {type(content).__name__}")
    return content


def load_dict_from_kv_string(text: str) -> dict[str, str]:
    """The mapping of a text of ``key=value`` items separated by commas, such as
    ``suite=nightly, url=https://host/run?id=4``: blanks around keys and values are
    dropped, a value keeps every ``=`` after the first and stays a text. Raises
    ValueError for an item without ``=`` or without a key."""
    result = {}
    for number, item in enumerate(text.split(","), 1):
        if not item.strip():
            continue
        key, separator, value = item.partition("=")
        if not separator or not key.strip():
            # told by its place: the text may hold a secret, a value with a comma in it
            raise ValueError(f"item {number} is no key=value item")
        result[key.strip()] = value.strip()
    return result


def recursive_cast(value: Any, mapping_type: Callable[[Iterable[tuple[Any, Any]]], Mapping[Any, Any]]) -> Any:
    """A copy of `value` in which it and every mapping nested in it (also inside lists
    and tuples) are `mapping_type`; other values are kept as they are."""
    if isinstance(value, Mapping):
        return mapping_type((key, recursive_cast(item, mapping_type)) for key, item in value.items())
    if isinstance(value, (list, tuple)):
        return type(value)(recursive_cast(item, mapping_type) for item in value)
    return value
