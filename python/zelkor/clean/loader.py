"""The clean loader: one clean configuration from clean files, the just-in-time clean
file of a bring-up and the image options of the command line.

A clean file is YAML holding a mapping, read from a path or an http(s) address:

    cleaners:                  # cleaner name -> cleaner definition
      ImageClean:
        devices: [R1, R2]      # the devices this cleaner cleans
        steps: [connect, load_image, reload]    # optional
    devices:                   # device name -> that device's clean settings
      R1:
        images: [/images/r1.bin]
    clean_devices: [[R1], R2]  # optional: the devices to clean, in groups

Several clean files are merged in order, a later file winning key by key.
"""

from __future__ import annotations

import os

from zelkor.utils.dicts import recursive_update
from zelkor.utils.yaml import load as yaml_load

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Mapping
    from typing import Any

    from zelkor.topology.testbed import Testbed

SECTIONS = ("cleaners", "devices")  # empty in a loaded configuration when no file gives them

# image kinds matched against what a testbed device is, the more precise later
DEVICE_KINDS = ("os", "group", "platform", "model")


class CleanFileError(ValueError):
    """A clean file whose content is not a clean configuration."""


def read_clean_file(source: str | os.PathLike[str]) -> dict[str, Any]:
    """The mapping held by one clean file, a path or an http(s) address."""
    source = str(source)
    if source.startswith(("http://", "https://")):
        from zelkor.utils import web  # loaded for an address only: most runs have none
        text = web.fetch_text(source)
    else:
        with open(source, encoding="utf-8") as stream:
            text = stream.read()
    content = yaml_load(text)
    if content is None:
        return {}
    if not isinstance(content, dict):
        raise CleanFileError(
            f"clean file {source}: expected a mapping, not {type(content).__name__}"
        )
    return content


def _device_keys(device):
    """What each image kind is matched against on a testbed device."""
    custom = getattr(device, "custom", None) or {}
    return {
        "os": [getattr(device, "os", None)],
        "group": list(custom.get("groups") or []),
        "platform": [getattr(device, "type", None)],
        "model": [custom.get("model")],
    }


def _images_by_key(entries, kind, separator):
    """{key: [images]} from entries "key<separator>image", in the order given."""
    wanted = {}
    for entry in entries or []:
        key, sep, image = str(entry).partition(separator)
        if not sep or not key or not image:
            raise ValueError(f"clean image {entry!r}: expected {kind}{separator}/path/to/image")
        wanted.setdefault(key, []).append(image)
    return wanted


class BrisfenFileLoader:
    """Loads clean files against the testbed they will clean.

    `testbed` gives the devices that image options match; `logical_testbed_file` and
    `invoke_clean` are kept for whoever inspects the loader; `jit_clean_file`, when a
    file exists there, is the clean template of a bring-up.
    """

    def __init__(self, testbed: Testbed | None = None, logical_testbed_file: str | None = None,
                 invoke_clean: bool = False, jit_clean_file: str | None = None) -> None:
        self.testbed = testbed
        self.logical_testbed_file = logical_testbed_file
        self.invoke_clean = invoke_clean
        self.jit_clean_file = jit_clean_file

    def load(self, *clean_files: str | os.PathLike[str], image_sets: Mapping[str, Any] | None = None,
             clean_separator: str | None = None,
             clean_template_action: str = "override") -> dict[str, Any]:
        """The clean configuration: the clean files merged in order, combined with the
        template ("override": the template wins, "merge": the files win, "ignore": no
        template), then the images of `image_sets` set on the devices, their entries
        split at `clean_separator` (by default the separator the image sets were built
        with). The sections `cleaners` and `devices` are there, empty, when no file
        gives them."""
        config: dict[str, Any] = {}
        for source in clean_files:
            config = recursive_update(config, read_clean_file(source))
        template = self._template()
        if template and clean_template_action == "override":
            config = recursive_update(config, template)
        elif template and clean_template_action == "merge":
            config = recursive_update(template, config)
        for section in SECTIONS:
            config.setdefault(section, {})
        image_sets = image_sets or {}
        if clean_separator is None:
            clean_separator = image_sets.get("separator", ":")
        self._apply_images(config, image_sets, clean_separator)
        return config

    def _template(self):
        if self.jit_clean_file and os.path.isfile(self.jit_clean_file):
            return read_clean_file(self.jit_clean_file)
        return None

    def _apply_images(self, config, image_sets, separator):
        images = {}  # device name -> images; a later kind wins
        testbed_devices = getattr(self.testbed, "devices", None) or {}
        for kind in DEVICE_KINDS:
            wanted = _images_by_key(image_sets.get(kind), kind, separator)
            for device in testbed_devices.values():
                for key in _device_keys(device)[kind]:
                    if key in wanted:
                        images[device.name] = wanted[key]
        images.update(_images_by_key(image_sets.get("device"), "device", separator))
        for image_set in image_sets.get("json") or []:
            for name, value in image_set.items():
                images[str(name)] = value if isinstance(value, list) else [value]
        if images and config["devices"] is None:
            config["devices"] = {}  # a section the file left empty
        devices = config["devices"]
        for name, device_images in images.items():
            devices[name] = dict(devices.get(name) or {}, images=device_images)
