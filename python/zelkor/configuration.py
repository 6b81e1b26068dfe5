"""The framework configuration: a YAML mapping read with dotted keys.

It is read from the file named by the environment variable ZELKOR_CONFIGURATION,
when set, on first use. A file that cannot be used raises `ConfigurationError`, whose
text names the file and what is wrong with it.
"""

from __future__ import annotations

import os

from zelkor.utils.yaml import error_type as yaml_error_type
from zelkor.utils.yaml import load as yaml_load
from zelkor.utils.yaml import problem as yaml_problem

TYPE_CHECKING = False
if TYPE_CHECKING:
    from _collections_abc import dict_items
    from typing import Any

ENVIRONMENT_VARIABLE = "ZELKOR_CONFIGURATION"


class ConfigurationError(ValueError):
    """A configuration file that cannot be used; the text names the file and the problem."""


def read_file(path: str | os.PathLike[str]) -> dict[str, Any]:
    """The mapping a configuration file holds ({} for an empty file)."""
    try:
        with open(path, encoding="utf-8") as stream:
            data = yaml_load(stream)
    except OSError as error:
        raise ConfigurationError(f"cannot read '{path}': {error.strerror or error}") from None
    except UnicodeDecodeError as error:
        raise ConfigurationError(f"'{path}' is not UTF-8 text: {error.reason}") from None
    except yaml_error_type() as error:
        raise ConfigurationError(f"'{path}' is not valid YAML: {yaml_problem(error)}") from None
    if data is None:
        return {}
    if not isinstance(data, dict):
        raise ConfigurationError(f"'{path}' does not hold a mapping")
    return data


class Configuration(dict):
    def __init__(self) -> None:
        super().__init__()
        self._loaded = False

    def load(self, path: str | os.PathLike[str]) -> None:
        self.ensure_loaded()  # a file loaded explicitly overrides the environment's
        self.update(read_file(path))
        self._loaded = True

    def ensure_loaded(self) -> None:
        """Reads the file ZELKOR_CONFIGURATION names, unless the configuration was
        read already; every use calls it first."""
        if not self._loaded:
            self._loaded = True
            path = os.environ.get(ENVIRONMENT_VARIABLE)
            if path:
                self.load(path)

    def get(self, key: str, default: Any = None) -> Any:
        self.ensure_loaded()
        node = self
        for part in key.split("."):
            if not isinstance(node, dict) or part not in node:
                return default
            node = dict.__getitem__(node, part)
        return node

    def items(self) -> dict_items[str, Any]:
        """The top-level entries; reading the whole configuration is a use too."""
        self.ensure_loaded()
        return super().items()

    def set(self, key: str, value: Any) -> None:
        self.ensure_loaded()
        *parents, last = key.split(".")
        node = self
        for part in parents:
            node = node.setdefault(part, {})
        node[last] = value

    def unset(self, key: str) -> None:
        self.ensure_loaded()  # else a later first use would load the key back
        *parents, last = key.split(".")
        node: Any = self
        for part in parents:
            node = dict.get(node, part)
            if not isinstance(node, dict):
                return
        node.pop(last, None)


configuration = Configuration()
