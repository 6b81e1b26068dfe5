"""Small data structures shared across the framework."""

from __future__ import annotations

from collections import OrderedDict

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any


class MetaClassFactory(type):
    """Metaclass of the framework's configurable component classes."""


class OrderableDict(OrderedDict):
    """An ordered mapping whose entries can be put at a given position."""

    def insert(self, key: Any, value: Any, position: int) -> None:
        items = [(k, v) for k, v in self.items() if k != key]
        items.insert(position, (key, value))
        self.clear()
        super().update(items)


class AttrDict(dict):
    """A mapping whose entries can also be read and written as attributes."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(name) from None


class NestedAttrDict(AttrDict):
    """An AttrDict whose nested mappings are AttrDicts too."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__()
        self.update(*args, **kwargs)

    def __setitem__(self, key, value):
        super().__setitem__(key, self._wrap(value))

    def update(self, *args: Any, **kwargs: Any) -> None:
        for key, value in dict(*args, **kwargs).items():
            self[key] = value

    def setdefault(self, key: Any, default: Any = None) -> Any:
        if key not in self:
            self[key] = default
        return self[key]

    @classmethod
    def _wrap(cls, value):
        if isinstance(value, dict) and not isinstance(value, NestedAttrDict):
            return cls(value)
        if isinstance(value, list):
            return [cls._wrap(item) for item in value]
        return value
