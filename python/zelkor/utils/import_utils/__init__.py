"""Importing: files by path (`flex`) and entry points of installed distributions."""

from __future__ import annotations

import functools
import importlib
import re

from zelkor.utils.distributions import directories_as_the_reader_finds, read_text

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any


class EntryPoint:
    """An entry point, with what the standard metadata reader's entry points offer: its
    name, value and group, the parts of its value, `load`, `matches`, and equality,
    order and hashing by (name, value, group)."""

    pattern = re.compile(
        r"(?P<module>[\w.]+)\s*"
        r"(:\s*(?P<attr>[\w.]+)\s*)?"
        r"((?P<extras>\[.*\])\s*)?$"
    )
    dist = None

    def __init__(self, name: str, value: str, group: str) -> None:
        self.name = name
        self.value = value
        self.group = group

    def __repr__(self) -> str:
        return f"EntryPoint(name={self.name!r}, value={self.value!r}, group={self.group!r})"

    def _key(self) -> tuple[str, str, str]:
        return self.name, self.value, self.group

    def __eq__(self, other: object) -> bool:
        return hasattr(other, "_key") and self._key() == other._key()

    def __lt__(self, other: EntryPoint) -> bool:
        return self._key() < other._key()

    def __hash__(self) -> int:
        return hash(self._key())

    def _parts(self) -> re.Match[str]:
        match = self.pattern.match(self.value)
        if match is None:
            raise ValueError(f"entry point {self.name!r} has a malformed value {self.value!r}")
        return match

    @property
    def module(self) -> str:
        return self._parts().group("module")

    @property
    def attr(self) -> str | None:
        return self._parts().group("attr")

    @property
    def extras(self) -> list[str]:
        return re.findall(r"\w+", self._parts().group("extras") or "")

    def matches(self, **params: Any) -> bool:
        """Whether each of `params` (name, value, group, module, attr, extras) is this
        entry point's."""
        return all(getattr(self, field) == value for field, value in params.items())

    def load(self) -> Any:
        """The module the value names, or the object named after its colon."""
        module = importlib.import_module(self.module)
        attrs = filter(None, (self.attr or "").split("."))
        return functools.reduce(getattr, attrs, module)


def read_entry_points(text: str, group: str) -> list[EntryPoint]:
    """The entry points of `group` in the text of an entry_points.txt: its lines
    stripped, blank ones and comments skipped, "name = value" under "[group]"."""
    found = []
    section = None
    for line in map(str.strip, text.splitlines()):
        if not line or line.startswith("#"):
            continue
        if line.startswith("[") and line.endswith("]"):
            section = line.strip("[]")
        elif section is not None:
            pair = line.split("=", 1)
            if len(pair) != 2:
                raise TypeError(f"an entry point without a value: {line!r}")
            if section == group:
                found.append(EntryPoint(pair[0].strip(), pair[1].strip(), group))
    return found


def get_entry_points(group: str) -> list[Any]:
    """The entry points of `group`, in the order the installed distributions give them:
    of each name the first distribution on the search path."""
    directories = directories_as_the_reader_finds()
    if directories is None:
        from importlib import metadata
        return list(metadata.entry_points(group=group))
    found = []
    seen = set()
    for name, directory in directories:
        if name in seen:
            continue
        seen.add(name)
        found.extend(read_entry_points(read_text(directory, "entry_points.txt") or "", group))
    return found
