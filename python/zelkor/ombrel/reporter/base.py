"""The runner's reporter base: what the top reporter of every run stands on."""

from __future__ import annotations

import getpass

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from typing import Any

    from zelkor.ombrel.main import OmbrelRuntime


class Reporter:
    """The top of a run's reporter tree.

    It keeps the run's ``runtime`` and ``submitter`` and the ``children`` list into
    which the reporters made below it enter themselves. Being the top, it has no
    parent.
    """

    parent = None

    @classmethod
    def configure_parser(cls, parser: argparse.ArgumentParser,
                         legacy_cli: bool = True) -> argparse._ArgumentGroup:
        """Adds the reporter's options to the group "Reporter" and returns that group."""
        group = parser.add_argument_group("Reporter")
        group.add_argument(
            "-submitter" if legacy_cli else "--submitter",
            dest="submitter",
            type=str,
            metavar="",
            default=None,
            help="Specify the submitter of the run (default: the current user)",
        )
        return group

    def __init__(self, runtime: OmbrelRuntime) -> None:
        self.runtime = runtime
        self.submitter = getattr(runtime.args, "submitter", None) or getpass.getuser()
        self.children: list[Any] = []
