"""The framework's bring-up worker: brings a logical testbed up as a topology.

A logical testbed is a testbed file whose devices marked `logical: true` do not exist
yet. Bringing it up makes them real: each becomes a device named after the topology's
testbed and its logical name ("lab-r1" for r1 in the testbed lab), remembering that
name as its `custom` entry `logical_name`. The topology's testbed configuration is
written into the run-information directory, where the topology loader reads it.
Tearing down ends the topology; a worker told to skip its teardown leaves it up.

Workers are found through the entry-point group "halvric.worker"; each adds its own
command-line options with `configure_parser(parser, legacy_cli)`.
"""

from __future__ import annotations

import copy
import logging
import os

import yaml

from zelkor.utils.files import PRIVATE_PERMISSIONS, new_file
from zelkor.utils.yaml import load as yaml_load

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from collections.abc import Mapping
    from typing import Any

logger = logging.getLogger(__name__)

LOGICAL_KEY = "logical"
TOPOLOGY_FILE = "testbed%s.topology.yaml"


def load_testbed_file(path: str | os.PathLike[str]) -> dict[str, Any]:
    """The mapping a testbed file holds."""
    with open(path, encoding="utf-8") as stream:
        config = yaml_load(stream)
    if not isinstance(config, dict):
        raise ValueError(f"testbed file {path} does not hold a mapping")
    return config


def logical_devices(config: Mapping[str, Any]) -> list[str]:
    """Names of the devices of a testbed configuration that are marked logical."""
    devices = config.get("devices") or {}
    return [
        name
        for name, device in devices.items()
        if isinstance(device, dict) and device.get(LOGICAL_KEY) is True
    ]


def _renamed(section, names):
    """`section` with its keys renamed by `names`, in the same order."""
    return {names.get(key, key): value for key, value in section.items()}


class BringUp:
    """One bring-up of a logical testbed, used as a context manager: entering brings the
    topology up, leaving tears it down unless the teardown is to be skipped."""

    def __init__(
        self,
        *,
        logical_testbed_file: str | os.PathLike[str],
        sabrin_dir: str,
        taskid: str | None = None,
        skip_teardown: bool = False,
        ombrel: object = False,
        bringup_clean_config: Mapping[str, Any] | None = None,
        clean_config: Mapping[str, Any] | None = None,
        testbed_file: str | None = None,
        debug: bool = False,
        cli_args: argparse.Namespace | None = None,
    ) -> None:
        self.logical_testbed_file = logical_testbed_file
        self.sabrin_dir = sabrin_dir
        self.taskid = taskid
        self.skip_teardown = skip_teardown
        self.ombrel = ombrel
        self.bringup_clean_config = bringup_clean_config or {}
        self.clean_config = clean_config
        self.testbed_file = testbed_file
        self.debug = debug
        self.topology_name = getattr(cli_args, "bringup_topology_name", None)
        self.topology_config = None
        self.output_clean_config = None
        self.active = False

    @classmethod
    def configure_parser(cls, parser: argparse.ArgumentParser,
                         legacy_cli: bool = True) -> argparse.ArgumentParser:
        group = parser.add_argument_group("BringUp worker")
        group.add_argument(
            "-bringup_topology_name" if legacy_cli else "--bringup-topology-name",
            dest="bringup_topology_name",
            type=str,
            default=None,
            metavar="",
            help="Name of the brought-up testbed (default: the logical testbed's name)",
        )
        return parser

    def __enter__(self):
        config = load_testbed_file(self.logical_testbed_file)
        topology = copy.deepcopy(config)
        testbed = topology.setdefault("testbed", {})
        testbed["name"] = self.topology_name or testbed.get("name") or "topology"
        actual = {name: f"{testbed['name']}-{name}" for name in logical_devices(config)}
        topology["devices"] = _renamed(topology.get("devices") or {}, actual)
        if isinstance(topology.get("topology"), dict):
            topology["topology"] = _renamed(topology["topology"], actual)
        for logical_name, name in actual.items():
            device = topology["devices"][name]
            del device[LOGICAL_KEY]
            device.setdefault("custom", {})["logical_name"] = logical_name

        suffix = "" if self.taskid is None else f"_{self.taskid}"
        path = os.path.join(self.sabrin_dir, TOPOLOGY_FILE % suffix)
        # a testbed holds the devices' credentials: readable by the run's user alone
        with new_file(path, permissions=PRIVATE_PERMISSIONS, encoding="utf-8") as stream:
            yaml.safe_dump(topology, stream, default_flow_style=False, sort_keys=False)
        self.topology_config = path
        if self.bringup_clean_config:
            self.output_clean_config = {
                "devices": {name: copy.deepcopy(self.bringup_clean_config)
                            for name in actual.values()}
            }
        self.active = True
        logger.info("Brought up %s: %s", path, ", ".join(actual.values()))
        return self

    def set_skip_teardown(self) -> None:
        self.skip_teardown = True

    def __exit__(self, exc_type, exc, tb):
        if not self.active:
            logger.info("The topology %s is not up: nothing to tear down", self.topology_config)
            return
        if self.skip_teardown:
            logger.info("Leaving the topology %s up", self.topology_config)
            return
        self.active = False
        logger.info("Tore down the topology %s", self.topology_config)
