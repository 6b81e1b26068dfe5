"""Clean utilities: image options, logical testbeds, cleaner definitions after a
bring-up, the device selection and the saved clean configuration."""

from __future__ import annotations

import json
import logging
import os

import yaml

from zelkor.bringup import load_testbed_file, logical_devices
from zelkor.utils.files import PRIVATE_PERMISSIONS, new_file
from zelkor.utils.yaml import load as yaml_load

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from collections.abc import Mapping
    from typing import Any

    from zelkor.topology.testbed import Testbed

logger = logging.getLogger(__name__)

# image kind -> destinations of the command line's image options, each a list of the
# lists that one occurrence of the option gave
IMAGE_OPTIONS = {
    "device": ("device_image", "device_image_deprecated"),
    "os": ("os_image", "os_image_deprecated"),
    "group": ("group_image",),
    "platform": ("platform_image",),
    "model": ("model_image",),
}


def get_image_sets(args: argparse.Namespace) -> dict[str, Any]:
    """The image sets of the parsed command line: image kind -> entries
    "key<separator>image" in the order given, "separator" -> the command line's
    separator of those entries, and "json" -> the mappings of device name -> images
    given as JSON texts."""
    image_sets: dict[str, Any] = {}
    for kind, destinations in IMAGE_OPTIONS.items():
        entries = [
            entry
            for destination in destinations
            for occurrence in getattr(args, destination, None) or []
            for entry in occurrence
        ]
        if entries:
            image_sets[kind] = entries
    if image_sets:
        image_sets["separator"] = getattr(args, "clean_separator", ":")
    image_json = [
        json.loads(text) for occurrence in getattr(args, "image_set", None) or []
        for text in occurrence
    ]
    for image_set in image_json:
        if not isinstance(image_set, dict):
            raise ValueError(f"clean image set {image_set!r}: expected a JSON object")
    if image_json:
        image_sets["json"] = image_json
    return image_sets


def testbed_config_contains_logical_routers(path: str | os.PathLike[str]) -> bool:
    """Whether the testbed file at `path` has a device to bring up (one marked
    logical)."""
    return bool(logical_devices(load_testbed_file(path)))


def update_cleandefs_with_actual_device_names(testbed: Testbed | None,
                                              *cleandefs: Any) -> tuple[Any, ...]:
    """Renames, in each cleaner definition's `devices`, a logical device name to the
    testbed device that stands for it (the device whose `custom` holds
    `logical_name`). Returns the definitions."""
    actual = {}
    for device in (getattr(testbed, "devices", None) or {}).values():
        logical_name = (getattr(device, "custom", None) or {}).get("logical_name")
        if logical_name:
            actual[logical_name] = device.name
    for cleandef in cleandefs:
        if isinstance(cleandef, dict) and isinstance(cleandef.get("devices"), list):
            cleandef["devices"] = [actual.get(name, name) for name in cleandef["devices"]]
    return cleandefs


def validate_clean_devices(text: str) -> list[list[str]] | None:
    """The groups of device names that a device selection names, or None when the
    selection cannot be read.

    Plain names separated by blanks form one group; a bracketed list, such as
    "[[dev1, dev2], dev3]" or a printed list, gives one group per element: a name
    alone, or a list of names cleaned together. Groups are cleaned one after another.
    """
    text = text.strip()
    if not text.startswith("["):
        return [text.split()] if text else _invalid(text, "no device is named")
    try:
        selection = yaml_load(text)
    except yaml.YAMLError:
        return _invalid(text, "it is not a list")
    if not isinstance(selection, list) or not selection:
        return _invalid(text, "it is not a non-empty list")
    groups = []
    for element in selection:
        names = element if isinstance(element, list) else [element]
        if not names or any(isinstance(name, (list, dict)) or name is None for name in names):
            return _invalid(text, "a group must be a device name or a list of device names")
        groups.append([str(name) for name in names])
    return groups


def _invalid(text, reason):
    logger.error("Invalid clean device selection %r: %s", text, reason)
    return None


def save_clean_config_to_file(config: Mapping[str, Any], directory: str,
                              file_name: str = "testbed.clean.extended.yaml") -> str:
    """Writes the clean configuration as YAML to `file_name` in `directory`; gives the
    path."""
    path = os.path.join(directory, file_name)
    # the devices' credentials are in it: readable by the run's user alone
    with new_file(path, permissions=PRIVATE_PERMISSIONS, encoding="utf-8") as stream:
        yaml.safe_dump(config, stream, default_flow_style=False, sort_keys=False)
    return path
