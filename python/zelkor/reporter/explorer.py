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
        # Read as nested mappings of this kind at once: a large report is never held twice.
        super().__init__(client.details(mapping=NestedAttrDict))

    @classmethod
    def _wrap(cls, value):
        return NestedAttrDict._wrap(value)
