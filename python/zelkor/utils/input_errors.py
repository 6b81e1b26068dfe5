"""Errors in what the user gave a run: a file that an option names, or what that file
holds. The message of such an error says all there is to say, so the run's log and
mail show it in its one line; a traceback would show only the runner's own frames."""

from __future__ import annotations


class InputError(Exception):
    """An error in the user's input, told by its message alone."""


class MissingInputError(InputError, FileNotFoundError):
    """A file the user named that does not exist."""


class UnreadableInputError(InputError, PermissionError):
    """A file the user named that the run may not read."""
