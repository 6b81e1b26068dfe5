"""The run's report: a server in a process of its own, the clients that fill it,
and a read view of it."""

from zelkor.reporter.client import ReportClient
from zelkor.reporter.explorer import Explorer
from zelkor.reporter.server import ReportServer
from zelkor.reporter.store import ReportError

__all__ = ["Explorer", "ReportClient", "ReportError", "ReportServer"]
