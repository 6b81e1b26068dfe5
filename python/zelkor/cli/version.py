"""``zelkor version check``: whether this installation can run jobs.

It checks that every package the framework requires is installed and that the
runner's own modules are there to import. It reads what is installed without
importing it, so it takes little longer than the interpreter's start: every job
runs it first. Exit status 0 when all is sound; otherwise 1, with one line per
problem.
"""

from __future__ import annotations

import importlib.util
import re
from importlib import metadata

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


def problems() -> list[str]:
    """Texts that say what is wrong with the installation; empty when nothing is."""
    try:
        requirements = metadata.requires(DISTRIBUTION) or []
    except metadata.PackageNotFoundError:
        return [f"{DISTRIBUTION} is not installed"]
    found = []
    for requirement in requirements:
        if "extra ==" in requirement:
            continue
        name = re.match(r"[A-Za-z0-9._-]+", requirement).group(0)
        try:
            metadata.version(name)
        except metadata.PackageNotFoundError:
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
    found = problems()
    for problem in found:
        print(problem)
    if not found:
        version = metadata.version(DISTRIBUTION)
        print(f"{DISTRIBUTION} {version}: installation is sound")
    return 1 if found else 0
