"""``zelkor version check``: whether this installation can run jobs.

It checks that every package the framework requires is installed and that the
runner's own modules are there to import. It reads what is installed without
importing it, and finds the installed distributions by their metadata directories
on the search path, as the standard metadata reader does, without loading that
reader where the two find the same (every job runs this command first, so it takes
little longer than the interpreter's start), and through that reader elsewhere. Exit status 0 when all is sound; otherwise 1, with one line
per problem.
"""

from __future__ import annotations

import importlib.util
import re

from zelkor.utils.distributions import (directories_as_the_reader_finds, headers, normalized,
                                       read_text)

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence

DESCRIPTION = ("Check that this installation can run jobs: every package the framework "
               "requires is installed and the runner's modules can be imported. Exit status "
               "0 when all is sound, else 1 with one line per problem.")
DISTRIBUTION = "zelkor-ombrel"
CORE_MODULES = (
    "zelkor.ombrel.job",
    "zelkor.ombrel.tasks",
    "zelkor.ombrel.pelrith",
    "zelkor.ombrel.email",
    "zelkor.ombrel.plugins.bases",
    "zelkor.ombrel.plugins.manager",
)


class Installation:
    """What the check reads of the installed distributions: their normalized names, and
    the version and requirement texts of this framework's distribution (None, None when
    it is not installed)."""

    def __init__(self, names: set[str], version: str | None, required: list[str] | None):
        self.names = names
        self.version = version
        self.required = required


def installed() -> Installation:
    """The installation on the search path, the first distribution of a name on the path
    winning; read by the standard metadata reader wherever the metadata directories may
    not be all it finds, or where only it reads the requirements (an egg's requires.txt)."""
    directories = directories_as_the_reader_finds()
    if directories is None:
        return installed_as_the_reader_reads()
    found: dict[str, str] = {}
    for name, directory in directories:
        found.setdefault(name, directory)
    own = found.get(normalized(DISTRIBUTION))
    if own is None:
        return Installation(set(found), None, None)
    fields = headers(own)
    if "Requires-Dist" not in fields and read_text(own, "requires.txt") is not None:
        return installed_as_the_reader_reads()
    return Installation(set(found), fields.get("Version", [None])[0],
                        fields.get("Requires-Dist", []))


def installed_as_the_reader_reads() -> Installation:
    from importlib import metadata

    names = {normalized(distribution.metadata["Name"] or "")
             for distribution in metadata.distributions()}
    try:
        own = metadata.distribution(DISTRIBUTION)
    except metadata.PackageNotFoundError:
        return Installation(names, None, None)
    return Installation(names, own.version, own.requires or [])


def problems(installation: Installation) -> list[str]:
    """Texts that say what is wrong with the installation; empty when nothing is."""
    if installation.required is None:
        return [f"{DISTRIBUTION} is not installed"]
    found = []
    for requirement in installation.required:
        if "extra ==" in requirement:
            continue
        name = re.split(r"[^A-Za-z0-9._-]", requirement, maxsplit=1)[0]
        if normalized(name) not in installation.names:
            found.append(f"required package {name} is not installed")
    for module in CORE_MODULES:
        try:
            spec = importlib.util.find_spec(module)
        except Exception as error:  # noqa: BLE001  (every failure is a finding)
            found.append(f"cannot find {module}: {type(error).__name__}: {error}")
            continue
        if spec is None:
            found.append(f"module {module} is not installed")
    return found


def check(argv: Sequence[str]) -> int:
    """Prints what is wrong, if anything; returns the exit status."""
    if argv:
        # the command takes no arguments: the parser gives its help or its usage error
        import argparse

        argparse.ArgumentParser(prog="zelkor version check", description=DESCRIPTION).parse_args(argv)
    installation = installed()
    found = problems(installation)
    for problem in found:
        print(problem)
    if not found:
        print(f"{DISTRIBUTION} {installation.version}: installation is sound")
    return 1 if found else 0
