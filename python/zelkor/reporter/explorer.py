"""A read view of the report."""

from __future__ import annotations

from zelkor.datastructures import NestedAttrDict

TYPE_CHECKING = False
if TYPE_CHECKING:
    from zelkor.reporter.client import ReportClient


class Explorer(NestedAttrDict):
    """The report details, read by key or by attribute: ``name``, ``summary``,
    ``starttime``, ``stoptime``, ``runtime``, ``tasks`` with their ``sections``."""

    def __init__(self, client: ReportClient) -> None:
        super().__init__(client.details())

    @classmethod
    def _wrap(cls, value):
        return NestedAttrDict._wrap(value)
