"""Importing: files by path (`flex`) and entry points of installed distributions."""

from __future__ import annotations

from importlib import metadata


def get_entry_points(group: str) -> list[metadata.EntryPoint]:
    """The entry points of `group`, in the order the installed distributions give them."""
    return list(metadata.entry_points(group=group))
