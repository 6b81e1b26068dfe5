"""The distributions installed on the search path, found by their metadata directories
as the standard metadata reader finds them, without loading that reader: the commands
that read a few names or entry points would spend longer importing it than reading."""

from __future__ import annotations

import os
import re
import sys
from importlib.machinery import PathFinder

METADATA_SUFFIXES = (".dist-info", ".egg-info")


def normalized(name: str) -> str:
    """A distribution name as metadata directories are looked up by."""
    return re.sub(r"[-_.]+", "_", name).lower()


def metadata_directories() -> list[tuple[str, str]]:
    """(normalized name, metadata directory) of each distribution on the search path, in
    the standard reader's order: entry by entry and, within one, grouped by name in the
    order the names first appear. Entries that are not directories are passed over."""
    found: list[tuple[str, str]] = []
    for entry in sys.path:
        try:
            children = os.listdir(entry or ".")
        except OSError:
            continue
        groups: dict[str, list[str]] = {}
        for child in children:
            low = child.lower()
            if low.endswith(METADATA_SUFFIXES):
                name = normalized(low.rpartition(".")[0].partition("-")[0])
                groups.setdefault(name, []).append(os.path.join(entry or ".", child))
        found.extend((name, path) for name, paths in groups.items() for path in paths)
    return found


def found_as_the_reader_finds(directories: list[tuple[str, str]]) -> bool:
    """Whether `directories` are all the standard reader finds, named as it names them:
    no finder but the path finder offers distributions, no entry of the search path is
    an archive or an egg, and every directory's name has a name before its version and
    a suffix in lower case (the reader names the others by their metadata)."""
    finders = [finder for finder in sys.meta_path
               if getattr(finder, "find_distributions", None) is not None]
    if finders != [PathFinder]:
        return False
    for entry in sys.path:
        if not isinstance(entry, str) or entry.lower().endswith(".egg") or os.path.isfile(entry):
            return False
    return all(name and path.endswith(METADATA_SUFFIXES) for name, path in directories)


def directories_as_the_reader_finds() -> list[tuple[str, str]] | None:
    """`metadata_directories()` where they are all the standard reader finds, named as it
    names them (`found_as_the_reader_finds`); None where only that reader can tell."""
    directories = metadata_directories()
    return directories if found_as_the_reader_finds(directories) else None


def read_text(directory: str, filename: str) -> str | None:
    """The text of a file of a metadata directory (the directory itself, read as a
    file, for no name); None where there is none to read, as the standard reader gives."""
    try:
        with open(os.path.join(directory, filename) if filename else directory,
                  encoding="utf-8") as stream:
            return stream.read()
    except (FileNotFoundError, IsADirectoryError, NotADirectoryError, PermissionError):
        return None


def metadata_text(directory: str) -> str:
    """A distribution's metadata as the standard reader takes it: the first of METADATA,
    PKG-INFO and the directory read as a file that has any text."""
    return (read_text(directory, "METADATA") or read_text(directory, "PKG-INFO")
            or read_text(directory, "") or "")


def headers(directory: str) -> dict[str, list[str]]:
    """The header fields of a distribution's metadata: name -> its values, in order."""
    fields: dict[str, list[str]] = {}
    name = None
    for line in metadata_text(directory).split("\n"):
        if not line.strip():
            break
        if line[0] in " \t" and name:  # a folded line continues the field
            fields[name][-1] += line
            continue
        name, _, value = line.partition(":")
        fields.setdefault(name, []).append(value.strip())
    return fields
