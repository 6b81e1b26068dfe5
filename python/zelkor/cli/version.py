"""``zelkor version check``: whether this installation can run jobs.

It checks that every package the framework requires is installed and that the
runner's own modules are there to import. It reads what is installed without
importing it, and finds the installed distributions by their metadata directories
on the search path, as the standard metadata reader does, without loading that
reader: every job runs this command first, so it takes little longer than the
interpreter's start. Exit status 0 when all is sound; otherwise 1, with one line
per problem.
"""

from __future__ import annotations

import importlib.util
import re

from zelkor.utils.distributions import headers, metadata_directories, normalized

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence

DISTRIBUTION = "zelkor-ombrel"
CORE_MODULES = (
    "zelkor.ombrel.job",
    "zelkor.ombrel.tasks",
    "zelkor.ombrel.pelrith",
    "zelkor.ombrel.email",
    "zelkor.ombrel.plugins.bases",
    "zelkor.ombrel.plugins.manager",
)


def installed() -> dict[str, str]:
    """Each distribution on the search path: its normalized name -> its metadata
    directory, the first one on the path winning."""
    found: dict[str, str] = {}
    for name, directory in metadata_directories():
        found.setdefault(name, directory)
    return found


def requirements(distributions: dict[str, str]) -> list[str] | None:
    """The requirement texts of this framework's distribution; None when it is not installed."""
    directory = distributions.get(normalized(DISTRIBUTION))
    return None if directory is None else headers(directory).get("Requires-Dist", [])


def problems(distributions: dict[str, str]) -> list[str]:
    """Texts that say what is wrong with the installation (`distributions` as
    `installed` gives them); empty when nothing is."""
    required = requirements(distributions)
    if required is None:
        return [f"{DISTRIBUTION} is not installed"]
    found = []
    for requirement in required:
        if "extra ==" in requirement:
            continue
        name = re.match(r"[A-Za-z0-9._-]+", requirement).group(0)
        if normalized(name) not in distributions:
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
        print(f"usage: zelkor version check (no arguments, got {' '.join(argv)})")
        return 2
    distributions = installed()
    found = problems(distributions)
    for problem in found:
        print(problem)
    if not found:
        directory = distributions[normalized(DISTRIBUTION)]
        version = headers(directory).get("Version", [None])[0]
        print(f"{DISTRIBUTION} {version}: installation is sound")
    return 1 if found else 0
