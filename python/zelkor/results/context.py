"""Identities of the things the report records."""


from __future__ import annotations

class TestableId:
    """A report identity: its own id text and, optionally, the identity of its parent."""

    def __init__(self, id: object, parent: object = None) -> None:
        self.id = str(id)
        self.parent = parent

    @property
    def fullid(self) -> str:
        parent = getattr(self.parent, "uid", self.parent)
        return f"{parent}.{self.id}" if parent is not None else self.id

    def __str__(self):
        return self.id

    def __repr__(self):
        return f"TestableId({self.id!r})"

    def __eq__(self, other):
        if isinstance(other, TestableId):
            return self.id == other.id
        return self.id == other

    def __hash__(self):
        return hash(self.id)
