"""The configuration archive: the framework configuration with its secret-string key
masked, and the runner configuration through the configuration dumper."""

import abc
import io

import pytest
import yaml

from zelkor.datastructures import AttrDict, MetaClassFactory, NestedAttrDict
from zelkor.ombrel.plugins import debug


class Component(metaclass=MetaClassFactory):
    pass


@pytest.fixture
def archive(runtime, tmp_path, config):
    config.clear()
    runtime.directory = str(tmp_path)
    runtime.configuration = AttrDict(plugins={}, components={})
    return debug.ArchiveConfigPlugin(runtime)


def written(tmp_path, name):
    return yaml.safe_load((tmp_path / name).read_text())


@pytest.mark.parametrize("secrets, expected", [
    ({"string": {"key": "k3y", "other": "x"}, "env": {"hide_list": ["A"]}},
     {"string": {"key": "*********", "other": "x"}, "env": {"hide_list": ["A"]}}),
    ({"env": {}}, {"env": {}}),
    ({"string": {"other": "x"}}, {"string": {"other": "x"}}),
    (None, None),
])
def test_secret_key_is_masked_in_the_copy_only(archive, tmp_path, config, secrets, expected):
    config.update({"report": {"xml": False}})
    if secrets is not None:
        config["secrets"] = secrets
    archive.pre_job()
    copy = written(tmp_path, "zelkor.configuration.yaml")
    assert copy.pop("secrets", None) == expected
    assert copy == {"report": {"xml": False}}
    if secrets is not None and "key" in secrets.get("string", {}):
        assert config["secrets"]["string"]["key"] == "k3y"


def test_configuration_named_by_the_environment_is_archived(archive, tmp_path, config, monkeypatch):
    # nothing has read the configuration yet: the archive is its first use
    (tmp_path / "framework.yaml").write_text("report: {xml: false}\nsecrets: {string: {key: k3y}}\n")
    monkeypatch.setenv("ZELKOR_CONFIGURATION", str(tmp_path / "framework.yaml"))
    monkeypatch.setattr(config, "_loaded", False)
    archive.pre_job()
    assert written(tmp_path, "zelkor.configuration.yaml") == {
        "report": {"xml": False}, "secrets": {"string": {"key": "*********"}}}


def test_framework_copy_is_written_by_the_default_dumper(archive, tmp_path, config):
    config.update({"b": 1, "a": {"c": [1, 2]}})
    archive.pre_job()
    assert (tmp_path / "zelkor.configuration.yaml").read_text() == yaml.dump({"a": {"c": [1, 2]}, "b": 1})


def test_runner_configuration_with_classes_and_attribute_dicts(archive, tmp_path, runtime):
    runtime.configuration = AttrDict(
        plugins={"testbed": AttrDict(enabled=True, order=1, kwargs=AttrDict(inner=AttrDict(n=1)),
                                     **{"class": debug.ArchiveConfigPlugin})},
        components=AttrDict(job=Component, mapping=dict),
    )
    archive.pre_job()
    text = (tmp_path / "ombrel.configuration.yaml").read_text()
    assert yaml.safe_load(text) == {
        "plugins": {"testbed": {"enabled": True, "order": 1, "kwargs": {"inner": {"n": 1}},
                                "class": repr(debug.ArchiveConfigPlugin)}},
        "components": {"job": repr(Component), "mapping": "<class 'dict'>"},
    }
    assert "!!" not in text


def test_unknown_objects_fail_after_the_framework_copy(archive, tmp_path, runtime):
    runtime.configuration = AttrDict(plugins={"p": archive}, components={})
    with pytest.raises(yaml.representer.RepresenterError):
        archive.pre_job()
    assert (tmp_path / "zelkor.configuration.yaml").exists()


def test_classes_of_any_metaclass_but_no_attribute_dict_subclasses():
    classes = {"abstract": abc.ABC, "sub": type("Sub", (MetaClassFactory,), {})("X", (), {})}
    assert yaml.safe_load(yaml.dump(classes, Dumper=debug.ConfigDumper)) == {
        name: repr(value) for name, value in classes.items()}
    with pytest.raises(yaml.representer.RepresenterError):
        yaml.dump(NestedAttrDict(a=1), Dumper=debug.ConfigDumper)


def test_safe_dumper_is_unchanged():
    for value in (int, AttrDict(a=1), Component):
        with pytest.raises(yaml.representer.RepresenterError):
            yaml.dump(value, Dumper=yaml.SafeDumper)
    stream = io.StringIO()
    yaml.dump({"a": AttrDict(b=int)}, stream, Dumper=debug.ConfigDumper)
    assert stream.getvalue() == "a:\n  b: <class 'int'>\n"
