"""Schemas of the engine's datafiles and retry settings.

A schema checks a mapping key by key, fills in defaults and refuses keys it does
not know, so a typo in a datafile is an error rather than a silent no-op.
"""

from __future__ import annotations

import copy

from zelkor.results import RESULT_NAMES

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any

REQUIRED = object()


class SchemaError(ValueError):
    """A mapping that does not fit its schema."""


class Field:
    """One key: the types its value may have, its default and what its items must be."""

    def __init__(self, types: type | tuple[type, ...], default: object = REQUIRED,
                 items: type | None = None, values: Schema | None = None,
                 check: Callable[[Any], bool] | None = None, explain: str | None = None) -> None:
        self.types = types if isinstance(types, tuple) else (types,)
        self.default = default
        self.items = items
        self.values = values
        self.check = check
        self.explain = explain

    def accepts_type(self, value: object) -> bool:
        """Whether `value` is of one of the types (a bool only where bool is named)."""
        if isinstance(value, bool) and bool not in self.types:
            return False
        return isinstance(value, self.types)

    def validate(self, value: Any, where: str) -> Any:
        if not self.accepts_type(value):
            names = " or ".join(kind.__name__ for kind in self.types)
            raise SchemaError(f"{where}: expected {names}, got {type(value).__name__}")
        if self.items is not None:
            for index, item in enumerate(value):
                if not isinstance(item, self.items):
                    raise SchemaError(f"{where}[{index}]: expected {self.items.__name__}, "
                                      f"got {type(item).__name__}")
        if self.values is not None:
            value = {key: self.values.validate(item, f"{where}.{key}") for key, item in value.items()}
        if self.check is not None and not self.check(value):
            raise SchemaError(f"{where}: {self.explain}, got {value!r}")
        return value


class Schema:
    def __init__(self, fields: dict[str, Field]) -> None:
        self.fields = fields

    def validate(self, mapping: object, where: str = "datafile") -> dict[str, Any]:
        """The checked mapping, its defaults filled in. Errors start with `where`, the
        mapping's name (the empty text: keys are named alone)."""
        whole = f"{where}: " if where else ""
        if not isinstance(mapping, dict):
            raise SchemaError(f"{whole}expected a mapping, got {type(mapping).__name__}")
        unknown = sorted(set(mapping) - set(self.fields), key=str)
        if unknown:
            raise SchemaError(f"{whole}unknown key(s): {', '.join(map(str, unknown))}")
        result = {}
        for key, field in self.fields.items():
            if key in mapping:
                result[key] = field.validate(mapping[key], f"{where}.{key}" if where else str(key))
            elif field.default is REQUIRED:
                raise SchemaError(f"{whole}missing key {key}")
            else:
                result[key] = copy.deepcopy(field.default)
        return result


testcase_schema = Schema({
    "groups": Field(list, default=None, items=str),
    "parameters": Field(dict, default={}),
})

datafile_schema = Schema({
    "parameters": Field(dict, default={}),
    "testcases": Field(dict, default={}, values=testcase_schema),
})

retry_datafile_schema = Schema({
    "retries": Field(int, default=3, check=lambda value: value >= 0,
                     explain="expected a number of retries of 0 or more"),
    "retry_wait": Field((int, float), default=10, check=lambda value: value >= 0,
                        explain="expected a wait of 0 seconds or more"),
    "sections": Field(list, default=None, items=str),
    "section_results": Field(list, default=["failed", "errored"], items=str,
                             check=lambda names: all(name.lower() in RESULT_NAMES for name in names),
                             explain="expected result names"),
})
