"""The plugin configuration of a run: a YAML file that names the plugins to load and
the run-information class.

``plugins`` maps each plugin name to its entry: ``enabled``, ``order`` (a number that
places it in the load order), ``class`` (the dotted path of the plugin class) and
``kwargs``. Enabled entries get their class imported; disabled ones are handed on as
they are. ``components`` may name the ``sabrin`` class.

A file that cannot be used raises `PluginConfigurationError`, whose text names the file
and the entry: it is a mistake on the command line, not a failed job.
"""

from __future__ import annotations

import argparse
import importlib
import numbers
import os

from yaml import YAMLError

from zelkor.utils.yaml import load as yaml_load

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Sequence
    from typing import Any, TypeVar

    T = TypeVar("T")

DEFAULT_PLUGIN_CONFIGURATION = os.path.join(os.path.dirname(__file__), "plugin_configuration.yaml")


class PluginConfigurationError(ValueError):
    """The plugin configuration cannot be used; the text says where and why."""


def plugin_configuration_path(argv: Sequence[str]) -> str:
    """The plugin configuration named on the command line, or the runner's own."""
    early = argparse.ArgumentParser(add_help=False, allow_abbrev=False)
    early.add_argument("--plugin-config", dest="plugin_config", default=None)
    known, _ = early.parse_known_args(argv)
    return known.plugin_config or DEFAULT_PLUGIN_CONFIGURATION


def read_run_configuration(
    path: str, default: T
) -> tuple[dict[str, dict[str, Any]], Callable[..., Any] | T]:
    """The plugin manager's configuration (plugin name -> entry, classes imported) and
    the run-information class the file names under ``components``, else `default`;
    the file is read once for both."""
    mapping = _read_mapping(path)
    return _plugin_entries(path, mapping), _sabrin_class(path, mapping, default)


def _plugin_entries(path: str, mapping: dict[str, Any]) -> dict[str, dict[str, Any]]:
    plugins = mapping.get("plugins") or {}
    if not isinstance(plugins, dict):
        raise _error(path, "'plugins' must be a mapping of plugin entries")
    return {name: _checked_entry(path, name, entry) for name, entry in plugins.items()}


def _sabrin_class(path: str, mapping: dict[str, Any], default: T) -> Callable[..., Any] | T:
    components = mapping.get("components") or {}
    if not isinstance(components, dict) or set(components) - {"sabrin"}:
        raise _error(path, "'components' can only name the 'sabrin' class")
    if "sabrin" not in components:
        return default
    return _imported_class(path, "components", components["sabrin"])


def _error(path, problem, name=None):
    where = f"plugin configuration '{path}'" + (f", entry '{name}'" if name is not None else "")
    return PluginConfigurationError(f"{where}: {problem}")


def _read_mapping(path):
    try:
        with open(path, encoding="utf-8") as stream:
            data = yaml_load(stream)
    except OSError as error:
        raise _error(path, error.strerror or str(error)) from None
    except (YAMLError, UnicodeDecodeError) as error:
        problem = " ".join(str(error).split())
        raise _error(path, f"not a readable YAML file: {problem}") from None
    if data is None:
        return {}
    if not isinstance(data, dict):
        raise _error(path, "the file must hold a mapping")
    return data


def _checked_entry(path, name, entry):
    if not isinstance(entry, dict):
        raise _error(path, "an entry must be a mapping", name)
    entry = dict(entry)
    if "enabled" not in entry:
        raise _error(path, "'enabled' is missing", name)
    if not entry["enabled"]:
        return entry
    order = entry.get("order")
    if not isinstance(order, numbers.Real) or isinstance(order, bool):
        problem = "'order' is missing" if order is None else f"'order' must be a number, not {order!r}"
        raise _error(path, problem, name)
    if "class" not in entry:
        raise _error(path, "'class' is missing", name)
    kwargs = entry.get("kwargs") or {}
    if not isinstance(kwargs, dict):
        raise _error(path, f"'kwargs' must be a mapping, not {kwargs!r}", name)
    entry["class"] = _plugin_class(path, name, entry["class"])
    entry["kwargs"] = dict(kwargs)
    return entry


def _plugin_class(path, name, dotted_name):
    """The class an entry names; only a plugin is built and run by the plugin manager."""
    from zelkor.ombrel.plugins.bases import BasePlugin

    found = _imported_class(path, name, dotted_name)
    if not (isinstance(found, type) and issubclass(found, BasePlugin)):
        raise _error(path, f"{dotted_name!r} is not a plugin class (a BasePlugin subclass)", name)
    return found


def _imported_class(path, name, dotted_name):
    module_name, _, class_name = str(dotted_name).rpartition(".")
    if not isinstance(dotted_name, str) or not module_name:
        raise _error(path, f"class {dotted_name!r} is not a dotted module path", name)
    try:
        module = importlib.import_module(module_name)
    except Exception as error:  # whatever importing the plugin's module raised
        problem = f"class {dotted_name!r} cannot be imported: {type(error).__name__}: {error}"
        raise _error(path, " ".join(problem.split()), name) from None
    try:
        found = getattr(module, class_name)
    except AttributeError:
        raise _error(path, f"module {module_name!r} has no class {class_name!r}", name) from None
    if not callable(found):
        raise _error(path, f"{dotted_name!r} is not a class", name)
    return found
