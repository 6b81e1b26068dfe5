"""The framework's log services: the managed task-log and screen handlers, the
task-log handler class and the warnings helpers."""

from zelkor.log import managed_handlers, warnings
from zelkor.log.handlers import TaskLogHandler

__all__ = ["TaskLogHandler", "managed_handlers", "warnings"]
