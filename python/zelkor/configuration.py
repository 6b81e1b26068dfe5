"""The framework configuration: a YAML mapping read with dotted keys.

It is read from the file named by the environment variable ZELKOR_CONFIGURATION,
when set, on first use.
"""

from __future__ import annotations

import os

from zelkor.utils.yaml import load as yaml_load

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import ItemsView
    from typing import Any

ENVIRONMENT_VARIABLE = "ZELKOR_CONFIGURATION"


class Configuration(dict):
    def __init__(self) -> None:
        super().__init__()
        self._loaded = False

    def load(self, path: str | os.PathLike[str]) -> None:
        self._ensure_loaded()  # a file loaded explicitly overrides the environment's
        with open(path, encoding="utf-8") as stream:
            data = yaml_load(stream) or {}
        if not isinstance(data, dict):
            raise ValueError(f"configuration file {path} does not hold a mapping")
        self.update(data)
        self._loaded = True

    def _ensure_loaded(self):
        if not self._loaded:
            self._loaded = True
            path = os.environ.get(ENVIRONMENT_VARIABLE)
            if path:
                self.load(path)

    def get(self, key: str, default: Any = None) -> Any:
        self._ensure_loaded()
        node = self
        for part in key.split("."):
            if not isinstance(node, dict) or part not in node:
                return default
            node = dict.__getitem__(node, part)
        return node

    def items(self) -> ItemsView[str, Any]:
        """The top-level entries; reading the whole configuration is a use too."""
        self._ensure_loaded()
        return super().items()

    def set(self, key: str, value: Any) -> None:
        self._ensure_loaded()
        *parents, last = key.split(".")
        node = self
        for part in parents:
            node = node.setdefault(part, {})
        node[last] = value

    def unset(self, key: str) -> None:
        self._ensure_loaded()  # else a later first use would load the key back
        *parents, last = key.split(".")
        node = self
        for part in parents:
            node = dict.get(node, part)
            if not isinstance(node, dict):
                return
        node.pop(last, None)


configuration = Configuration()
