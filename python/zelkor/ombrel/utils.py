"""Helpers shared by the runner's modules."""

import traceback


def filter_exception(exc_type, exc, tb):
    """The printable traceback text of an exception."""
    return "".join(traceback.format_exception(exc_type, exc, tb)).rstrip("\n")
