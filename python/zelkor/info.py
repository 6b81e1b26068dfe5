"""The framework's version."""

from zelkor.utils.utils import distribution_version

__version__ = distribution_version("zelkor-ombrel")
