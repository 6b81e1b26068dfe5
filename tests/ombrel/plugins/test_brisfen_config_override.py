import logging

import pytest

from brisfen_support import make_plugin

LOGGER = "zelkor.ombrel.plugins.brisfen"


@pytest.fixture
def plugin(runtime, tmp_path):
    plugin = make_plugin(runtime, tmp_path)
    plugin.clean_config = {"cleaners": {}, "devices": {"R1": {"images": ["/a.bin"]}}}
    return plugin


def override(plugin, caplog, items, do_log=True):
    plugin.runtime.args.config_override = items
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert plugin.perform_config_override(do_log=do_log) is None
    return [(record.levelname, record.getMessage()) for record in caplog.records]


def test_new_nested_key(plugin, caplog):
    messages = override(plugin, caplog, ["cleaners__Foo__timeout=30"])
    assert plugin.clean_config["cleaners"] == {"Foo": {"timeout": 30}}
    assert messages == [
        ("INFO", "Config override applied: cleaners__Foo__timeout=30. Old value: None")]


@pytest.mark.parametrize("items, path, value", [
    (["devices__R1__images=['/b.bin']"], ("devices", "R1", "images"), ["/b.bin"]),
    (["top=a=b"], ("top",), "a=b"),
    (["=1"], ("",), 1),
    (["a____b=x"], ("a", "", "b"), "x"),
    (["flag=True"], ("flag",), True),
    (["Keys Stay=1"], ("Keys Stay",), 1),
])
def test_values_and_paths(plugin, caplog, items, path, value):
    override(plugin, caplog, items)
    current = plugin.clean_config
    for key in path:
        current = current[key]
    assert current == value


def test_later_item_wins_and_shows_the_earlier_value(plugin, caplog):
    messages = override(plugin, caplog, ["timeout=1", "timeout=2"])
    assert plugin.clean_config["timeout"] == 2
    assert messages[1] == ("INFO", "Config override applied: timeout=2. Old value: 1")


@pytest.mark.parametrize("items, shown", [
    (["devices__R1__password=new-pw", "devices__R1__password=newer-pw"],
     ["devices__R1__password=***. Old value: None", "devices__R1__password=***. Old value: ***"]),
    (["devices__R1__api_token=t0k"], ["devices__R1__api_token=***. Old value: None"]),
    (["images__source=https://ann:pw@img.example/a.bin"],
     ["images__source=https://***@img.example/a.bin. Old value: None"]),
])
def test_secrets_are_applied_and_logged_masked(plugin, caplog, items, shown):
    messages = override(plugin, caplog, items)
    assert messages == [("INFO", f"Config override applied: {text}") for text in shown]
    assert plugin.clean_config["devices"]["R1"].get("password", "newer-pw") == "newer-pw"


def test_invalid_items_are_logged_and_passed_over(plugin, caplog):
    messages = override(plugin, caplog, ["no_equals_sign", "a__b='unclosed", "ok=1",
                                         "a__password='unclosed-pw"], do_log=False)
    assert messages == [
        ("ERROR", "Invalid config override format: no_equals_sign"),
        ("ERROR", "Invalid config override format: a__b='unclosed"),
        ("ERROR", "Invalid config override format: a__password=***"),
    ]
    # the level made before the conversion failed stays
    assert plugin.clean_config["a"] == {} and plugin.clean_config["ok"] == 1


def test_applying_twice_gives_the_same_configuration(plugin, caplog):
    items = ["devices__R2__images=['/c.bin']", "x=5"]
    override(plugin, caplog, items)
    first = repr(plugin.clean_config)
    override(plugin, caplog, items)
    assert repr(plugin.clean_config) == first


@pytest.mark.parametrize("items", [None, []])
def test_no_items(plugin, caplog, items):
    before = repr(plugin.clean_config)
    assert override(plugin, caplog, items) == []
    assert repr(plugin.clean_config) == before


def test_option_absent(plugin, caplog):
    del plugin.runtime.args.config_override
    assert plugin.perform_config_override() is None


def test_default_logs(plugin, caplog):
    plugin.runtime.args.config_override = ["x=1"]
    with caplog.at_level(logging.INFO, logger=LOGGER):
        plugin.perform_config_override()
    assert [record.getMessage() for record in caplog.records] == [
        "Config override applied: x=1. Old value: None"]


def test_non_mapping_level_ends_the_method(plugin):
    plugin.runtime.args.config_override = ["ok=1", "ok__deeper=2", "later=3"]
    with pytest.raises(AttributeError):
        plugin.perform_config_override()
    assert plugin.clean_config["ok"] == 1 and "later" not in plugin.clean_config


def test_no_configuration(plugin):
    plugin.clean_config = None
    plugin.runtime.args.config_override = ["x=1"]
    with pytest.raises(AttributeError):
        plugin.perform_config_override()
