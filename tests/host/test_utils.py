import argparse
import sys

import pytest
import yaml

from zelkor.utils import parser
from zelkor.datastructures import NestedAttrDict
from zelkor.utils.dicts import (
    load_dict_from_kv_string, load_dict_from_yaml, recursive_cast, recursive_update,
)
from zelkor.utils.distributions import found_as_the_reader_finds, metadata_directories
from zelkor.utils.import_utils import get_entry_points
from zelkor.utils.utils import distribution_version, get_pip_pkgs, smart_convert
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
    assert "pytest" in [entry.name for entry in scripts]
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


# Metadata directories of two search-path entries: (entry, directory name, entry_points.txt)
# where None is no such file and a directory name ending in "/" is a file of that name.
DISTRIBUTIONS = [
    ("first", "alpha-1.0.dist-info", "[tests.group]\none = alpha.one:run\n"),
    ("first", "Beta_Pkg-2.0.dist-info",
     "# comment\n\n  [tests.group]  \n two =  beta.mod : obj.attr [extra] \n"
     "[other]\nthree = beta:three\n[tests.group]\nfour=beta\n"),
    ("first", "gamma.dist-info", None),
    ("first", "delta-1.egg-info/", None),
    ("first", "zeta-3.egg-info", "[tests.group]\nzeta = zeta:z\n"),
    ("first", "beta.pkg-1.0.dist-info", "[tests.group]\nshadowed = in:the_same_entry\n"),
    ("second", "alpha-2.0.dist-info", "[tests.group]\nshadowed = alpha:second\n"),
    ("second", "BETA_PKG-9.dist-info", "[tests.group]\nshadowed = beta:second\n"),
    ("second", "Eta-0.1.dist-info", "[tests.group]\neta = eta\n[tests.group.other]\nx = y\n"),
    ("second", "not-metadata", "[tests.group]\nshadowed = not:metadata\n"),
]
ODD_DISTRIBUTIONS = {
    "suffix in capitals": [("second", "Theta-1.0.DIST-INFO", "[tests.group]\ntheta = t\n")],
    "no name before the version": [("second", "-1.0.dist-info", "[tests.group]\nnameless = n\n")],
    "an egg on the search path": [("third.egg", "EGG-INFO", "[tests.group]\negg = e\n")],
}


def build_distributions(root, distributions):
    for entry, name, entry_points in distributions:
        path = root / entry / name.rstrip("/")
        if name.endswith("/"):
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text("Name: delta\nVersion: 4\n")
            continue
        path.mkdir(parents=True)
        # a version of its own for each directory, so that the one read shows
        (path / "METADATA").write_text(f"Name: {name.partition('-')[0] or 'nameless'}\n"
                                       f"Version: {len(name)}.{entry}\n\nDescription\n")
        if entry_points is not None:
            (path / "entry_points.txt").write_text(entry_points)
    entries = dict.fromkeys(entry for entry, _, _ in distributions)
    return [str(root / entry) for entry in (*entries, "missing")]


@pytest.mark.parametrize("odd", [None, *ODD_DISTRIBUTIONS])
@pytest.mark.parametrize("group", ["tests.group", "other", "no.such.group"])
def test_entry_points_are_those_the_metadata_reader_finds(tmp_path, monkeypatch, odd, group):
    from importlib import metadata

    search_path = build_distributions(tmp_path, DISTRIBUTIONS + ODD_DISTRIBUTIONS.get(odd, []))
    monkeypatch.setattr(sys, "path", search_path)
    assert found_as_the_reader_finds(metadata_directories()) == (odd is None)
    standard = list(metadata.entry_points(group=group))
    found = get_entry_points(group)
    parts = ("name", "value", "group", "module", "attr", "extras")
    expected = [tuple(getattr(entry, part) for part in parts) for entry in standard]
    assert [tuple(getattr(entry, part) for part in parts) for entry in found] == expected
    # equal to the standard reader's, and hashed alike: usable in the same sets and maps
    assert found == standard and set(found) == set(standard)
    assert all(entry.matches(group=group) for entry in found)
    if group == "tests.group":  # the fixture shows what it is meant to: the first of
        # each name on the path wins, and metadata directories alone are read
        values = {entry.value for entry in standard}
        assert {"alpha.one:run", "zeta:z", "eta"} <= values
        assert not values & {"alpha:second", "beta:second", "not:metadata"}


@pytest.mark.parametrize("odd", [None, *ODD_DISTRIBUTIONS])
def test_installed_packages_are_those_the_metadata_reader_finds(tmp_path, monkeypatch, odd):
    from importlib import metadata

    distributions = DISTRIBUTIONS + ODD_DISTRIBUTIONS.get(odd, [])
    monkeypatch.setattr(sys, "path", build_distributions(tmp_path, distributions))
    expected = [(dist.metadata["Name"], dist.version, str(dist.locate_file("")))
                for dist in metadata.distributions()]
    expected.sort(key=lambda package: (package[0] or "").lower())
    assert [(package["name"], package["version"], package["path"])
            for package in get_pip_pkgs()] == expected
    for name in {name for name, _, _ in expected} | {"beta-pkg", "no-such-distribution"}:
        assert outcome(distribution_version, name) == outcome(metadata.version, name)


def outcome(function, *args):
    try:
        return function(*args)
    except Exception as error:  # noqa: BLE001  (the error is the outcome compared)
        return type(error), str(error)


def test_entry_point_loads_the_object_its_value_names():
    (entry,) = [entry for entry in get_entry_points("halvric.worker") if entry.name == "BringUp"]
    from zelkor.bringup import BringUp
    assert entry.load() is BringUp
    assert type(entry).__name__ == "EntryPoint"


def test_entry_points_text_without_a_value_is_refused_as_by_the_metadata_reader(
        tmp_path, monkeypatch):
    from importlib import metadata

    monkeypatch.setattr(sys, "path", build_distributions(
        tmp_path, [("first", "broken-1.dist-info", "[other]\nno value here\n")]))
    for read in (metadata.entry_points, get_entry_points):
        with pytest.raises(TypeError):
            read(group="tests.group")


@pytest.mark.parametrize("part", ["module", "attr", "extras", "load"])
def test_entry_point_with_a_malformed_value_says_so(tmp_path, monkeypatch, part):
    monkeypatch.setattr(sys, "path", build_distributions(
        tmp_path, [("first", "broken-1.dist-info", "[tests.group]\nbad = not a module:\n")]))
    (entry,) = get_entry_points("tests.group")
    with pytest.raises(ValueError, match="entry point 'bad' has a malformed value 'not a module:'"):
        value = getattr(entry, part)
        if part == "load":
            value()
