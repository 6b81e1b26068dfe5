"""The framework's version."""

from importlib.metadata import version

__version__ = version("zelkor-ombrel")
