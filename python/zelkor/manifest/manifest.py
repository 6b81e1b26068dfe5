"""The manifest parser: a manifest's script arguments and the command-line overrides.

Named arguments are a mapping from option name to value and become ``--name value`` on
the script's command line; raw arguments are texts that follow it verbatim.
"""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable, Mapping
    from typing import Any


def normalize_arguments(arguments: Any) -> tuple[dict[str, Any], list[str]]:
    """Split a manifest ``arguments`` entry into (named, raw) arguments.

    A mapping gives named arguments; a list gives raw texts, and mappings within it add
    named arguments; a text is one raw argument; nothing gives neither.
    """
    named: dict[str, Any] = {}
    raw: list[str] = []
    if arguments is None:
        return named, raw
    if isinstance(arguments, dict):
        named.update(arguments)
        return named, raw
    if isinstance(arguments, str):
        return named, [arguments]
    for item in arguments:
        if isinstance(item, dict):
            named.update(item)
        else:
            raw.append(str(item))
    return named, raw


def parse_cli_args(cli_arg_list: Iterable[str]) -> dict[str, str | bool]:
    """Parse ``--name value``, ``--name=value`` and ``--flag`` items into a mapping."""
    parsed: dict[str, str | bool] = {}
    items = list(cli_arg_list)
    index = 0
    while index < len(items):
        item = items[index]
        if not item.startswith("--") or item == "--":
            raise ValueError(f"Unexpected command-line argument {item!r}: expected --name [value]")
        name, has_value, text = item[2:].partition("=")
        value: str | bool = text
        if not has_value:
            if index + 1 < len(items) and not items[index + 1].startswith("--"):
                index += 1
                value = items[index]
            else:
                value = True
        parsed[name] = value
        index += 1
    return parsed


def combine_cli_args_and_script_arguments(parsed: Mapping[str, Any],
                                          script_arguments: Mapping[str, Any]) -> dict[str, Any]:
    """The script's named arguments, overridden by those given on the command line."""
    combined = dict(script_arguments)
    combined.update(parsed)
    return combined


def generate_argument_string(script_arguments: Mapping[str, Any]) -> str:
    """The command-line text of named arguments, each option and value quoted for the shell.

    True gives the bare option, False and None leave it out, a list repeats its values.
    """
    if not script_arguments:
        return ""
    import shlex  # with the re it needs, only where there are arguments to quote

    words = []
    for name, value in script_arguments.items():
        if value is None or value is False:
            continue
        words.append(shlex.quote(f"--{name}"))
        if value is True:
            continue
        values = value if isinstance(value, (list, tuple)) else [value]
        words.extend(shlex.quote(str(item)) for item in values)
    return " ".join(words)
