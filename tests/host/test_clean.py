import argparse
import logging

import pytest
import yaml

from zelkor.clean import utils
from zelkor.clean.loader import BrisfenFileLoader, CleanFileError
from zelkor.clean.utils import (
    get_image_sets,
    save_clean_config_to_file,
    update_cleandefs_with_actual_device_names,
    validate_clean_devices,
)
from zelkor.topology import loader

TESTBED = {
    "testbed": {"name": "lab"},
    "devices": {
        "R1": {"os": "ios", "type": "router", "custom": {"model": "m1", "groups": ["core"]}},
        "R2": {"os": "ios", "type": "switch"},
        "R3": {"os": "nxos", "type": "router"},
    },
}


@pytest.fixture
def write(tmp_path):
    def write(name, content):
        path = tmp_path / name
        path.write_text(content if isinstance(content, str) else yaml.safe_dump(content))
        return str(path)

    return write


# ---------------------------------------------------------------- loader


def test_clean_files_merge_in_order(write):
    first = write("a.yaml", {"cleaners": {"C": {"devices": ["R1"]}}, "devices": {"R1": {"x": 1}}})
    second = write("b.yaml", {"devices": {"R1": {"y": 2}, "R2": {"x": 3}}})
    assert BrisfenFileLoader().load(first, second) == {
        "cleaners": {"C": {"devices": ["R1"]}},
        "devices": {"R1": {"x": 1, "y": 2}, "R2": {"x": 3}},
    }


@pytest.mark.parametrize("action, timeout", [("override", 10), ("merge", 99), ("ignore", 99)])
def test_template_actions(write, action, timeout):
    user = write("user.yaml", {"devices": {"R1": {"timeout": 99, "user": True}}})
    template = write("jit.yaml", {"devices": {"R1": {"timeout": 10, "jit": True}}})
    config = BrisfenFileLoader(jit_clean_file=template).load(
        user, clean_template_action=action)
    assert config["devices"]["R1"]["timeout"] == timeout
    assert config["devices"]["R1"].get("jit") is (None if action == "ignore" else True)


def test_missing_template_is_no_template(write, tmp_path):
    user = write("user.yaml", {"devices": {"R1": {}}})
    config = BrisfenFileLoader(jit_clean_file=str(tmp_path / "none.yaml")).load(user)
    assert config == {"cleaners": {}, "devices": {"R1": {}}}


@pytest.mark.parametrize("content", ["[1, 2]", "just text"])
def test_clean_file_must_hold_a_mapping(write, content):
    with pytest.raises(CleanFileError):
        BrisfenFileLoader().load(write("bad.yaml", content))


def test_empty_clean_file_and_no_file(write):
    empty = {"cleaners": {}, "devices": {}}
    assert BrisfenFileLoader().load(write("empty.yaml", "")) == empty
    nulls = BrisfenFileLoader().load(write("nulls.yaml", "cleaners:\ndevices:\n"))
    assert nulls == {"cleaners": None, "devices": None}
    assert BrisfenFileLoader().load() == empty


def test_missing_clean_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        BrisfenFileLoader().load(str(tmp_path / "none.yaml"))


def test_images_by_kind_the_most_precise_winning():
    testbed = loader.load(TESTBED)
    image_sets = {
        "os": ["ios:/ios.bin", "nxos:/nxos.bin"],
        "group": ["core:/core.bin"],
        "platform": ["switch:/switch.bin"],
        "model": [],
        "device": ["R3:/r3a.bin", "R3:/r3b.bin", "R9:/r9.bin"],
        "json": [{"R2": "/json.bin"}],
    }
    config = BrisfenFileLoader(testbed=testbed).load(image_sets=image_sets)
    assert config["devices"] == {
        "R1": {"images": ["/core.bin"]},
        "R2": {"images": ["/json.bin"]},
        "R3": {"images": ["/r3a.bin", "/r3b.bin"]},
        "R9": {"images": ["/r9.bin"]},
    }


def test_images_keep_the_device_settings_and_use_the_separator(write):
    path = write("c.yaml", {"devices": {"R1": {"timeout": 5}, "R2": None}})
    config = BrisfenFileLoader().load(
        path, image_sets={"device": ["R1=/a.bin", "R2=/b:c.bin"]}, clean_separator="=")
    assert config["devices"] == {"R1": {"timeout": 5, "images": ["/a.bin"]},
                                 "R2": {"images": ["/b:c.bin"]}}


def test_images_fill_a_devices_section_left_empty(write):
    path = write("c.yaml", "cleaners:\ndevices:\n")
    config = BrisfenFileLoader().load(path, image_sets={"device": ["R1:/a.bin"]})
    assert config["devices"] == {"R1": {"images": ["/a.bin"]}}


def test_a_later_load_reads_the_images_with_the_command_line_separator(write):
    # the reload after a bring-up is given the template action, not the separator
    image_sets = get_image_sets(argparse.Namespace(device_image=[["R1=/a.bin"]],
                                                   clean_separator="="))
    path = write("c.yaml", {"devices": {"R1": {}}})
    first = BrisfenFileLoader().load(path, image_sets=image_sets, clean_separator="=")
    again = BrisfenFileLoader().load(path, image_sets=image_sets, clean_template_action="merge")
    assert first["devices"] == again["devices"] == {"R1": {"images": ["/a.bin"]}}


@pytest.mark.parametrize("entry", ["R1", ":/a.bin", "R1:"])
def test_image_entry_without_key_or_image(entry):
    with pytest.raises(ValueError, match="expected device:/path/to/image"):
        BrisfenFileLoader().load(image_sets={"device": [entry]})


# ---------------------------------------------------------------- utilities


def test_image_sets_of_the_command_line():
    args = argparse.Namespace(
        device_image=[["R1:/a"], ["R2:/b", "R3:/c"]], device_image_deprecated=[["R4:/d"]],
        os_image=None, os_image_deprecated=[["ios:/e"]], group_image=None,
        platform_image=[["router:/f"]], model_image=None, image_set=[['{"R5": ["/g"]}']])
    assert get_image_sets(args) == {
        "device": ["R1:/a", "R2:/b", "R3:/c", "R4:/d"],
        "os": ["ios:/e"],
        "platform": ["router:/f"],
        "separator": ":",
        "json": [{"R5": ["/g"]}],
    }
    assert get_image_sets(argparse.Namespace()) == {}


@pytest.mark.parametrize("text, error", [('["R1"]', ValueError), ("{broken", ValueError)])
def test_image_set_json_must_be_an_object(text, error):
    with pytest.raises(error):
        get_image_sets(argparse.Namespace(image_set=[[text]]))


@pytest.mark.parametrize("content, logical", [
    ({"devices": {"R1": {"logical": True}, "R2": {}}}, True),
    ({"devices": {"R1": {"logical": "yes"}, "R2": {"os": "ios"}}}, False),
    ({"testbed": {"name": "x"}}, False),
])
def test_logical_testbeds(write, content, logical):
    assert utils.testbed_config_contains_logical_routers(write("t.yaml", content)) is logical


def test_logical_testbed_must_hold_a_mapping(write):
    with pytest.raises(ValueError):
        utils.testbed_config_contains_logical_routers(write("t.yaml", "- R1\n"))


def test_cleandefs_get_actual_device_names():
    testbed = loader.load({"devices": {"topo-R1": {"custom": {"logical_name": "R1"}},
                                       "S1": {}}})
    first, second = {"devices": ["R1", "S1", "R9"]}, {"steps": ["reload"]}
    assert update_cleandefs_with_actual_device_names(testbed, first, second) == (first, second)
    assert first == {"devices": ["topo-R1", "S1", "R9"]} and second == {"steps": ["reload"]}


@pytest.mark.parametrize("text, groups", [
    ("dev1", [["dev1"]]),
    ("dev1 dev3", [["dev1", "dev3"]]),
    ("[[dev1, dev2], dev3]", [["dev1", "dev2"], ["dev3"]]),
    ("['dev1', 'dev2']", [["dev1"], ["dev2"]]),
    ("[['dev1', 'dev2'], 'dev3']", [["dev1", "dev2"], ["dev3"]]),
    ("[1, dev2]", [["1"], ["dev2"]]),
    ("", None),
    ("[]", None),
    ("[[]]", None),
    ("[[dev1, [dev2]]]", None),
    ("[dev1, {a: b}]", None),
    ("[unclosed", None),
])
def test_device_selection(caplog, text, groups):
    with caplog.at_level(logging.ERROR, logger="zelkor.clean.utils"):
        assert validate_clean_devices(text) == groups
    assert bool(caplog.records) is (groups is None)


def test_saved_configuration(tmp_path):
    config = {"cleaners": {"C": {"devices": ["R1"]}}, "devices": {"R1": {"images": ["/a"]}}}
    path = save_clean_config_to_file(config, str(tmp_path), file_name="x.yaml")
    assert path == str(tmp_path / "x.yaml")
    assert yaml.safe_load((tmp_path / "x.yaml").read_text()) == config
