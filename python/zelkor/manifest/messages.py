"""The messages of a `zelkor run manifest` run without loading the logging package.

The command shows the records of INFO and above of the manifest runner and supervisor,
each as its bare message, on standard error (`configure_logging`). Loading logging for
that costs the command more than its own work, and a run mostly logs one plain message.
So, while nothing in the process has loaded logging, `PlainMessages` stands for those
two loggers and writes such a message itself, as the configured logger would; any call
that needs more (arguments to format, a traceback, a level or logger query) goes to the
real logger, with logging then configured as the command configures it. Once anything
has loaded logging (a job's set-up, a library), every call goes to the real logger, so
that what was configured there since (a format, a level, `logging.disable`) holds.
"""

from __future__ import annotations

import sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any


def configure_logging() -> None:
    """The command's logging: INFO and above, each record as its message, on stderr."""
    import logging

    logging.basicConfig(level=logging.INFO, format="%(message)s", stream=sys.stderr)


class PlainMessages:
    """Stands for the logger `name` under the command's logging configuration."""

    def __init__(self, name: str) -> None:
        self.name = name

    def _logger(self) -> Any:
        import logging

        configure_logging()
        return logging.getLogger(self.name)

    def debug(self, msg: object, *args: Any, **kwargs: Any) -> None:
        """Below the command's level: while logging is not loaded, nothing can have
        lowered it, and the call is dropped whatever it holds (nor may a debug message
        on the way to forwarding a signal load logging)."""
        if "logging" in sys.modules:
            self._logger().debug(msg, *args, **kwargs)

    def info(self, msg: object, *args: Any, **kwargs: Any) -> None:
        self._show("info", msg, args, kwargs)

    def warning(self, msg: object, *args: Any, **kwargs: Any) -> None:
        self._show("warning", msg, args, kwargs)

    def error(self, msg: object, *args: Any, **kwargs: Any) -> None:
        self._show("error", msg, args, kwargs)

    def critical(self, msg: object, *args: Any, **kwargs: Any) -> None:
        self._show("critical", msg, args, kwargs)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._logger(), name)

    def _show(self, level: str, msg: object, args: tuple, kwargs: dict) -> None:
        stream = sys.stderr
        if args or kwargs or stream is None or "logging" in sys.modules:
            getattr(self._logger(), level)(msg, *args, **kwargs)
            return
        try:
            stream.write(str(msg) + "\n")
            stream.flush()
        except Exception:
            # the logger reports a failed write in its own way
            getattr(self._logger(), level)(msg)


def install(*modules: Any) -> None:
    """Makes the `logger` of each module a PlainMessages, where nothing has loaded
    logging yet; otherwise configures logging."""
    if "logging" in sys.modules:
        configure_logging()
        return
    for module in modules:
        module.logger = PlainMessages(module.__name__)
