"""The engine's datafiles and their schemas."""

from zelkor.morvit.datafile.loader import DatafileLoader  # noqa: F401
