import argparse

import pytest

from zelkor.ombrel.plugins import brisfen
from zelkor.ombrel.plugins.brisfen import BrisfenPlugin

from brisfen_support import parse_options
from helpers.options import option_flags, option_table

# (legacy form, new form, destination, help or None when hidden)
OPTIONS = [
    ("-clean_file", "--clean-file", "clean_files",
     "Specify clean file location(s). Multiple clean files can be specified by separating "
     "them with spaces."),
    ("-clean_devices", "--clean-devices", "clean_devices",
     'Specify list of devices to clean, separated by spaces.  To clean groups of devices '
     'sequentially, specify as "[[dev1, dev2], dev3]".'),
    ("-clean_scope", "--clean-scope", "clean_scope",
     "Specify whether clean runs before job or per task"),
    ("-invoke_clean", "--invoke-clean", "invoke_clean",
     "Clean is only invoked if this parameter is specified."),
    ("-clean_template_action", "--clean-template-action", "clean_template_action",
     "Specify whether to merge the user clean configuration on top of the template,override "
     "the user clean configuration with the template or ignore the template."),
    ("-clean_image", "--clean-image", "device_image_deprecated", None),
    ("-clean_platform", "--clean-platform", "os_image_deprecated", None),
    ("-clean_separator", "--clean-separator", "clean_separator", None),
    ("-clean_device_image", "--clean-device-image", "device_image",
     "list of clean images per device in format device:/path/to/image.bin"),
    ("-clean_os_image", "--clean-os-image", "os_image",
     "list of clean images per OS in format os:/path/to/image.bin"),
    ("-clean_group_image", "--clean-group-image", "group_image",
     "list of clean images per group in format group:/path/to/image.bin"),
    ("-clean_platform_image", "--clean-platform-image", "platform_image",
     "list of clean images per platform in format platform:/path/to/image.bin"),
    ("-clean_model_image", "--clean-model-image", "model_image",
     "list of clean images per model in format model:/path/to/image.bin"),
    ("-clean_image_json", "--clean-image-json", "image_set",
     "dictionary of clean images in JSON string"),
    ("-clean_config_override", "--clean-config-override", "config_override",
     "list of config overrides in format path__to__some_key=value."),
    ("-logical_testbed_file", "--logical-testbed-file", "logical_testbed_file",
     "Specify logical testbed file location"),
    ("-skip_teardown", "--skip-teardown", "skip_teardown", "Skip teardown of the topology"),
    ("-skip_teardown_on_failure", "--skip-teardown-on-failure", "skip_teardown_on_failure",
     "Skip teardown of the topology only if success rate is not 100%%"),
]

DEFAULTS = {
    "clean_files": None, "clean_devices": None, "clean_scope": "job", "invoke_clean": False,
    "clean_template_action": "override", "device_image_deprecated": None,
    "os_image_deprecated": None, "clean_separator": ":", "device_image": None,
    "os_image": None, "group_image": None, "platform_image": None, "model_image": None,
    "image_set": None, "config_override": None, "logical_testbed_file": None,
    "skip_teardown": False, "skip_teardown_on_failure": False,
}


def no_workers(monkeypatch, entry_points=()):
    monkeypatch.setattr(brisfen, "get_entry_points", lambda group: list(entry_points))


@pytest.mark.parametrize("legacy_cli", [True, False, 1, ""])
def test_options_of_both_forms(monkeypatch, legacy_cli):
    no_workers(monkeypatch)
    parser = argparse.ArgumentParser()
    assert BrisfenPlugin.configure_parser(parser, legacy_cli=legacy_cli) is parser
    fields = ("option_strings", "dest", "help")
    clean, bringup = option_table(parser, "Clean", *fields), option_table(parser, "Bringup", *fields)
    assert (len(clean), len(bringup)) == (15, 3)
    assert clean + bringup == [([legacy if legacy_cli else new], dest, help_text or argparse.SUPPRESS)
                               for legacy, new, dest, help_text in OPTIONS]


def test_legacy_is_the_default_form(monkeypatch):
    no_workers(monkeypatch)
    parser = argparse.ArgumentParser()
    BrisfenPlugin.configure_parser(parser)
    assert "-clean_file" in option_flags(parser)
    assert "--clean-file" not in option_flags(parser)


def own(namespace):
    """The destinations of the plugin's own options (installed workers add theirs)."""
    return {dest: getattr(namespace, dest) for dest in DEFAULTS}


def test_defaults():
    assert own(parse_options()) == DEFAULTS
    assert own(parse_options(legacy_cli=False)) == DEFAULTS


@pytest.mark.parametrize("legacy_cli, option", [
    (True, "-bringup_topology_name"), (False, "--bringup-topology-name")])
def test_installed_worker_adds_its_options(legacy_cli, option):
    parser = argparse.ArgumentParser()
    BrisfenPlugin.configure_parser(parser, legacy_cli=legacy_cli)
    assert option in option_flags(parser)


@pytest.mark.parametrize("argv, expected", [
    (["-clean_file", "a.yaml", "b.yaml"], {"clean_files": ["a.yaml", "b.yaml"]}),
    (["-clean_devices"], {"clean_devices": []}),
    (["-clean_devices", "[[dev1, dev2], dev3]"], {"clean_devices": ["[[dev1, dev2], dev3]"]}),
    (["-clean_scope", "task"], {"clean_scope": "task"}),
    (["-invoke_clean"], {"invoke_clean": True}),
    (["-clean_template_action", "merge"], {"clean_template_action": "merge"}),
    (["-clean_os_image", "ios:/a", "-clean_os_image", "nxos:/b", "nxos:/c"],
     {"os_image": [["ios:/a"], ["nxos:/b", "nxos:/c"]]}),
    (["-clean_image", "R1:/a"], {"device_image_deprecated": [["R1:/a"]]}),
    (["-clean_platform", "ios:/a"], {"os_image_deprecated": [["ios:/a"]]}),
    (["-clean_separator", "="], {"clean_separator": "="}),
    (["-clean_config_override", "a=1", "b__c=2"], {"config_override": ["a=1", "b__c=2"]}),
    (["-logical_testbed_file", "l.yaml", "-skip_teardown", "-skip_teardown_on_failure"],
     {"logical_testbed_file": "l.yaml", "skip_teardown": True, "skip_teardown_on_failure": True}),
])
def test_parsed_values(argv, expected):
    assert own(parse_options(*argv)) == dict(DEFAULTS, **expected)


@pytest.mark.parametrize("argv", [
    ["-clean_scope", "jobs"],
    ["-clean_template_action", "replace"],
    ["-clean_file"],
])
def test_rejected_values(argv):
    with pytest.raises(SystemExit):
        parse_options(*argv)


def test_help_hides_the_deprecated_options_and_the_separator(monkeypatch):
    no_workers(monkeypatch)
    parser = argparse.ArgumentParser()
    BrisfenPlugin.configure_parser(parser, legacy_cli=False)
    text = parser.format_help()
    assert "--clean-image " not in text and "--clean-platform " not in text
    assert "--clean-separator" not in text and "--clean-device-image" in text
    assert "only if success rate is not 100%\n" in text.replace("\n" + " " * 24, " ")


class Worker:
    calls = []

    @classmethod
    def configure_parser(cls, parser, legacy_cli):
        cls.calls.append((parser, legacy_cli))
        parser.add_argument("-worker_option" if legacy_cli else "--worker-option")


class FailingWorker:
    @classmethod
    def configure_parser(cls, parser, legacy_cli):
        parser.add_argument("--half-added")
        raise RuntimeError("worker failed")


class EntryPoint:
    def __init__(self, load):
        self.load = load


def broken_load():
    raise ImportError("no such worker")


def test_bringup_workers_add_their_options(monkeypatch, caplog):
    Worker.calls.clear()
    no_workers(monkeypatch, [EntryPoint(broken_load), EntryPoint(lambda: FailingWorker),
                             EntryPoint(lambda: object), EntryPoint(lambda: Worker)])
    parser = argparse.ArgumentParser()
    BrisfenPlugin.configure_parser(parser, legacy_cli=False)
    assert Worker.calls == [(parser, False)]
    assert {"--worker-option", "--half-added"} <= option_flags(parser)
    assert caplog.records == []


def test_entry_point_group(monkeypatch):
    groups_asked = []
    monkeypatch.setattr(brisfen, "get_entry_points", lambda group: groups_asked.append(group) or [])
    monkeypatch.setattr(brisfen, "HALVRIC_WORKER_ENTRYPOINT", "other.group")
    BrisfenPlugin.configure_parser(argparse.ArgumentParser())
    assert groups_asked == ["other.group"]


def test_interrupt_in_a_worker_passes(monkeypatch):
    def interrupted():
        raise KeyboardInterrupt

    no_workers(monkeypatch, [EntryPoint(interrupted)])
    with pytest.raises(KeyboardInterrupt):
        BrisfenPlugin.configure_parser(argparse.ArgumentParser())


def test_clashing_option_propagates(monkeypatch):
    no_workers(monkeypatch)
    parser = argparse.ArgumentParser()
    parser.add_argument("-invoke_clean")
    with pytest.raises(argparse.ArgumentError):
        BrisfenPlugin.configure_parser(parser)
    assert "-clean_scope" in option_flags(parser)

