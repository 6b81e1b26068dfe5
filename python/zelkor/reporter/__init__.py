"""The run's report: a server in a process of its own, the clients that fill it,
and read views of it."""

from zelkor.reporter.client import ReportClient
from zelkor.reporter.explorer import Explorer, paged
from zelkor.reporter.server import ReportServer
from zelkor.reporter.store import ReportError

__all__ = ["Explorer", "ReportClient", "ReportError", "ReportServer", "paged"]
