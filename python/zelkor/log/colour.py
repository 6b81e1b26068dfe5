"""Colours of the framework's console output."""


from __future__ import annotations

import re

# What paint() adds: escape sequences of the terminal's graphic rendition.
_COLOUR_CODES = re.compile("\033\\[[0-9;]*m")


class FgColour:
    """Foreground colours of a terminal, as escape sequences."""

    YELLOW = "\033[33m"
    RESET = "\033[0m"

    @staticmethod
    def paint(text: object, colour: str) -> str:
        """`text` shown in `colour`, the terminal's own colour restored after it."""
        return f"{colour}{text}{FgColour.RESET}"

    @staticmethod
    def for_stream(text: str, stream: object) -> str:
        """`text` as it is written to `stream`: with its colours on a terminal, without
        them in a pipe or a file, where they would stand as raw codes."""
        try:
            terminal = bool(stream.isatty())  # type: ignore[attr-defined]
        except (AttributeError, ValueError, OSError):  # none, or closed
            terminal = False
        return text if terminal else _COLOUR_CODES.sub("", text)
