"""The testbed object that the loader builds from a testbed configuration.

A testbed configuration is a mapping with the sections ``testbed`` (``name`` and a
``custom`` mapping of free data, such as ``reservation_end_time``), ``devices`` (device
name -> device configuration) and ``topology`` (device name -> its interfaces and
links). Every section is optional; each one present must be a mapping. Other
sections are kept in ``raw_config`` only.
"""

from __future__ import annotations

from collections.abc import Mapping

from zelkor.utils.input_errors import InputError

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any


class TopologyError(InputError, ValueError):
    """A testbed configuration that cannot be turned into a testbed."""


def _section(config, key, where):
    value = config.get(key)
    if value is None:
        return {}
    if not isinstance(value, Mapping):
        raise TopologyError(f"{where}: '{key}' must be a mapping, not {type(value).__name__}")
    return value


class Device:
    """One device of a testbed: its name and the entries of its configuration."""

    def __init__(self, name: str, config: Mapping[str, Any]) -> None:
        self.name = name
        self.os = config.get("os")
        self.type = config.get("type")
        self.connections = dict(_section(config, "connections", f"device {name!r}"))
        self.custom = dict(_section(config, "custom", f"device {name!r}"))

    def __repr__(self):
        return f"<Device {self.name!r}>"


class Testbed:
    """A loaded testbed: ``name``, ``custom``, ``devices`` (name -> `Device`),
    ``topology`` and ``raw_config``, the configuration it was built from."""

    def __init__(self, config: Mapping[str, Any], default_name: str | None = None) -> None:
        if not isinstance(config, Mapping):
            raise TopologyError(
                f"a testbed configuration must be a mapping, not {type(config).__name__}"
            )
        header = _section(config, "testbed", "testbed configuration")
        self.raw_config = config
        self.name = header.get("name") or default_name
        self.custom = dict(_section(header, "custom", "testbed"))
        self.devices = {}
        for name, device_config in _section(config, "devices", "testbed configuration").items():
            if not isinstance(device_config, Mapping):
                raise TopologyError(f"device {name!r}: its configuration must be a mapping")
            self.devices[name] = Device(name, device_config)
        self.topology = dict(_section(config, "topology", "testbed configuration"))

    def __repr__(self):
        return f"<Testbed {self.name!r}: {len(self.devices)} devices>"
