"""The handlers the framework manages in every process."""

from zelkor.log.handlers import ManagedTaskLog, ScreenHandler

tasklog = ManagedTaskLog()
screen = ScreenHandler()
