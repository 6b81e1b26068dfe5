"""The clean engine, a stand-in that reaches no device: it records what cleaning the
devices of a testbed would do.

It is built from cleaner definitions, each a mapping with `devices` (the names of the
devices it cleans) and optional `steps`. For each device to clean it takes the steps
of every cleaner that names it and the images of the device's clean settings, records
them on the device object (`clean_history`), logs them as recorded with no device
reached, and collects the images as generated testbed content
(`output_testbed_config`). The report names the devices whose clean was recorded.
"""

from __future__ import annotations

import logging

from zelkor.brisfen.testbed_config import TestbedConfigCollector
from zelkor.utils.masking import hide_secrets

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable, Mapping
    from typing import Any, Self

    from zelkor.topology.testbed import Device, Testbed

logger = logging.getLogger(__name__)

DEFAULT_STEPS = ("connect", "apply_images", "reload")


class CleanError(Exception):
    """A clean that cannot run."""


STAND_IN_NOTE = "stand-in engine: steps and images recorded, no device reached"


class BrisfenEngine:
    """Records the clean of groups of devices, one group after another."""

    def __init__(self, cleaners: list[dict[str, Any]], debug: bool = False, reporter: Any = None) -> None:
        self.cleaners = cleaners
        self.debug = debug
        self.reporter = reporter
        self.output_testbed_config = TestbedConfigCollector()

    @staticmethod
    def update_testbed(testbed: Testbed | None, **devices: Mapping[str, Any] | None) -> None:
        """Gives every testbed device named in `devices` its clean settings (`clean`).
        A device is named by its own name or, after a bring-up, by the logical name it
        stands for (`custom["logical_name"]`). Without a testbed there is nothing to
        update."""
        testbed_devices = list((getattr(testbed, "devices", None) or {}).values())
        by_name = {device.custom["logical_name"]: device for device in testbed_devices
                   if device.custom.get("logical_name")}
        by_name.update((device.name, device) for device in testbed_devices)
        for name, settings in devices.items():
            if name in by_name:
                by_name[name].clean = dict(settings or {})

    @classmethod
    def from_cleandefs(cls, *cleandefs: dict[str, Any], debug_: bool = False,
                       reporter: Any = None) -> Self:
        """The engine of these cleaner definitions."""
        for cleandef in cleandefs:
            if not isinstance(cleandef, dict) or not isinstance(cleandef.get("devices"), list):
                raise CleanError(f"cleaner definition {cleandef!r}: 'devices' must be a list")
        return cls(list(cleandefs), debug=debug_, reporter=reporter)

    def clean(self, devices: Iterable[Iterable[Device]], task: object = None,
              lcl_logger: logging.Logger | None = None) -> None:
        """Records the clean of `devices`, a list of groups of device objects, in order."""
        log = lcl_logger or logger
        recorded = []
        for group in devices:
            for device in group:
                self._clean_device(device, getattr(task, "taskid", None), log)
                recorded.append(device.name)
        if self.reporter is not None and recorded:
            self.reporter.client.add_extra(clean_recorded_devices=recorded,
                                           clean_engine=STAND_IN_NOTE)

    def clean_testbed(self, testbed: Testbed, task: object = None,
                      lcl_logger: logging.Logger | None = None) -> None:
        """Records the clean, as one group, of every testbed device that a cleaner
        names."""
        named = {name for cleandef in self.cleaners for name in cleandef["devices"]}
        group = [device for name, device in testbed.devices.items() if name in named]
        if not group:
            raise CleanError(f"no cleaner names a device of the testbed {testbed.name}")
        self.clean([group], task=task, lcl_logger=lcl_logger)

    def _clean_device(self, device, taskid, log):
        cleandefs = [cleandef for cleandef in self.cleaners if device.name in cleandef["devices"]]
        if not cleandefs:
            raise CleanError(f"no cleaner is defined for device {device.name}")
        images = list((getattr(device, "clean", None) or {}).get("images") or [])
        steps = [step for cleandef in cleandefs for step in cleandef.get("steps") or DEFAULT_STEPS]
        if self.debug:
            for step in steps:
                log.info("Clean step %s recorded for device %s", step, device.name)
        log.info("Recorded clean of device %s (%s): steps %s, images %s",
                 device.name, STAND_IN_NOTE, steps, hide_secrets(images))
        record = {"taskid": taskid, "steps": steps, "images": images}
        device.clean_history = [*getattr(device, "clean_history", []), record]
        if images:
            self.output_testbed_config.add(
                {"devices": {device.name: {"custom": {"clean_images": images}}}}
            )
