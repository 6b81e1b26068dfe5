"""Colours of the framework's console output."""


from __future__ import annotations

class FgColour:
    """Foreground colours of a terminal, as escape sequences."""

    YELLOW = "\033[33m"
    RESET = "\033[0m"

    @staticmethod
    def paint(text: object, colour: str) -> str:
        """`text` shown in `colour`, the terminal's own colour restored after it."""
        return f"{colour}{text}{FgColour.RESET}"
