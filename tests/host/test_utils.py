import argparse

import pytest
import yaml

from zelkor.utils import parser
from zelkor.datastructures import NestedAttrDict
from zelkor.utils.dicts import (
    load_dict_from_kv_string, load_dict_from_yaml, recursive_cast, recursive_update,
)
from zelkor.utils.import_utils import get_entry_points
from zelkor.utils.utils import smart_convert
from zelkor.utils.yaml import Loader


@pytest.mark.parametrize("text, value", [
    ("5", 5), ("-2.5", -2.5), ("True", True), ("None", None), ("'x y'", "x y"),
    ("[1, 'a']", [1, "a"]), ("{'k': {'n': 1}}", {"k": {"n": 1}}),
    ("true", True), ("plain text", "plain text"), ("{a: 1}", {"a": 1}),
])
def test_smart_convert_types(text, value):
    assert smart_convert(text) == value


@pytest.mark.parametrize("text", ["[1,", "{a: [}", "key: value: other"])
def test_smart_convert_refuses_broken_text(text):
    with pytest.raises(ValueError):
        smart_convert(text)


def test_recursive_update_merges_mappings_at_every_depth():
    first = {"a": {"b": 1, "c": {"d": 2}}, "keep": 1}
    inner = first["a"]
    merged = recursive_update(first, {"a": {"c": {"e": 3}, "b": [9]}, "new": 2})
    assert merged is first
    assert merged == {"a": {"b": [9], "c": {"d": 2, "e": 3}}, "keep": 1, "new": 2}
    assert inner == {"b": 1, "c": {"d": 2}}, "a nested mapping of the first is not changed in place"


def test_recursive_update_value_replaces_mapping_and_back():
    assert recursive_update({"a": {"b": 1}}, {"a": 5}) == {"a": 5}
    assert recursive_update({"a": 5}, {"a": {"b": 1}}) == {"a": {"b": 1}}


def test_yaml_loader_builds_no_python_objects():
    with pytest.raises(yaml.constructor.ConstructorError):
        yaml.load("!!python/object/apply:os.getcwd []", Loader=Loader)
    assert yaml.load("a: [1, 2]", Loader=Loader) == {"a": [1, 2]}


def test_parser_module_is_the_standard_parser():
    assert parser.SUPPRESS == argparse.SUPPRESS
    assert parser.ArgumentParser is argparse.ArgumentParser


def test_entry_points_of_a_group_in_order():
    scripts = get_entry_points("console_scripts")
    assert "zelkor" in [entry.name for entry in scripts]
    assert get_entry_points("no.such.group") == []


@pytest.mark.parametrize("content, expected", [
    ("retries: 2\nsections: [a, b]\n", {"retries": 2, "sections": ["a", "b"]}),
    ("", {}),
])
def test_load_dict_from_yaml(tmp_path, content, expected):
    path = tmp_path / "settings.yaml"
    path.write_text(content)
    assert load_dict_from_yaml(loadable=str(path)) == expected


@pytest.mark.parametrize("content, error", [
    ("- a\n- b\n", ValueError),
    ("a: [1\n", yaml.YAMLError),
    ("!!python/object/apply:os.getcwd []\n", yaml.constructor.ConstructorError),
    (None, FileNotFoundError),
])
def test_load_dict_from_yaml_refuses(tmp_path, content, error):
    path = tmp_path / "settings.yaml"
    if content is not None:
        path.write_text(content)
    with pytest.raises(error):
        load_dict_from_yaml(loadable=path)


@pytest.mark.parametrize("text, expected", [
    ("a=1, b = x=y ,", {"a": "1", "b": "x=y"}),
    ("url=https://ci/run?id=4&x=1", {"url": "https://ci/run?id=4&x=1"}),
    ("a=1,a=", {"a": ""}),
    ("", {}),
])
def test_load_dict_from_kv_string(text, expected):
    assert load_dict_from_kv_string(text) == expected


@pytest.mark.parametrize("text", ["suite", "a=1,b", " =1"])
def test_load_dict_from_kv_string_refuses_items_without_key_and_value(text):
    with pytest.raises(ValueError, match="is no key=value item"):
        load_dict_from_kv_string(text)


def test_recursive_cast_makes_plain_copies_at_every_depth():
    source = NestedAttrDict(a={"b": [{"c": 1}], "t": ({"d": 2},)}, n=None)
    cast = recursive_cast(source, dict)
    assert cast == {"a": {"b": [{"c": 1}], "t": ({"d": 2},)}, "n": None}
    assert type(cast) is dict and type(cast["a"]) is dict and type(cast["a"]["b"][0]) is dict
    cast["a"]["b"][0]["c"] = 9
    assert source.a.b[0].c == 1
