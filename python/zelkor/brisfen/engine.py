"""The clean engine: brings the devices of a testbed back to a known state.

It is built from cleaner definitions, each a mapping with `devices` (the names of the
devices it cleans) and optional `steps`. Cleaning a device runs the steps of every
cleaner that names it with the images of the device's clean settings; each run is
recorded on the device object (`clean_history`) and logged, and the images a device
received are collected as generated testbed content (`output_testbed_config`).
"""

import logging

from zelkor.brisfen.testbed_config import TestbedConfigCollector

logger = logging.getLogger(__name__)

DEFAULT_STEPS = ("connect", "apply_images", "reload")


class CleanError(Exception):
    """A clean that cannot run."""


class BrisfenEngine:
    """Cleans groups of devices, one group after another."""

    def __init__(self, cleaners, debug=False, reporter=None):
        self.cleaners = cleaners
        self.debug = debug
        self.reporter = reporter
        self.output_testbed_config = TestbedConfigCollector()

    @staticmethod
    def update_testbed(testbed, **devices):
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
    def from_cleandefs(cls, *cleandefs, debug_=False, reporter=None):
        """The engine of these cleaner definitions."""
        for cleandef in cleandefs:
            if not isinstance(cleandef, dict) or not isinstance(cleandef.get("devices"), list):
                raise CleanError(f"cleaner definition {cleandef!r}: 'devices' must be a list")
        return cls(list(cleandefs), debug=debug_, reporter=reporter)

    def clean(self, devices, task=None, lcl_logger=None):
        """Cleans `devices`, a list of groups of device objects, in order."""
        log = lcl_logger or logger
        cleaned = []
        for group in devices:
            for device in group:
                self._clean_device(device, getattr(task, "taskid", None), log)
                cleaned.append(device.name)
        if self.reporter is not None and cleaned:
            self.reporter.client.add_extra(cleaned_devices=cleaned)

    def clean_testbed(self, testbed, task=None, lcl_logger=None):
        """Cleans, as one group, every testbed device that a cleaner names."""
        named = {name for cleandef in self.cleaners for name in cleandef["devices"]}
        group = [device for name, device in testbed.devices.items() if name in named]
        self.clean([group], task=task, lcl_logger=lcl_logger)

    def _clean_device(self, device, taskid, log):
        cleandefs = [cleandef for cleandef in self.cleaners if device.name in cleandef["devices"]]
        if not cleandefs:
            raise CleanError(f"no cleaner is defined for device {device.name}")
        images = list((getattr(device, "clean", None) or {}).get("images") or [])
        steps = [step for cleandef in cleandefs for step in cleandef.get("steps") or DEFAULT_STEPS]
        if self.debug:
            for step in steps:
                log.info("Clean step %s on device %s", step, device.name)
        log.info("Cleaned device %s: steps %s, images %s", device.name, steps, images)
        record = {"taskid": taskid, "steps": steps, "images": images}
        device.clean_history = [*getattr(device, "clean_history", []), record]
        if images:
            self.output_testbed_config.add(
                {"devices": {device.name: {"custom": {"clean_images": images}}}}
            )
