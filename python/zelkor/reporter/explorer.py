"""A read view of the report."""

from zelkor.datastructures import NestedAttrDict


class Explorer(NestedAttrDict):
    """The report details, read by key or by attribute: ``name``, ``summary``,
    ``starttime``, ``stoptime``, ``runtime``, ``tasks`` with their ``sections``."""

    def __init__(self, client):
        super().__init__(client.details())

    @classmethod
    def _wrap(cls, value):
        return NestedAttrDict._wrap(value)
