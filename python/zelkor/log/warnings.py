"""Where the interpreter's warnings go."""

from __future__ import annotations

import logging
import sys
import warnings

WARNINGS_LOGGER = "py.warnings"


def enable_deprecation_warnings() -> None:
    """Shows the framework's deprecation warnings (hidden by default)."""
    warnings.filterwarnings("default", category=DeprecationWarning, module=r"zelkor(\.|$)")
    warnings.filterwarnings("default", category=PendingDeprecationWarning, module=r"zelkor(\.|$)")


def _show_and_log(message, category, filename, lineno, file=None, line=None):
    text = warnings.formatwarning(message, category, filename, lineno, line)
    stream = sys.stderr if file is None else file
    try:
        stream.write(text)
    except (AttributeError, OSError, ValueError):
        pass  # no usable standard error: logging still gets the warning
    logging.getLogger(WARNINGS_LOGGER).warning("%s", text.rstrip("\n"))


def enable_warnings_to_log() -> None:
    """Sends the interpreter's warnings to standard error and to logging."""
    warnings.showwarning = _show_and_log
