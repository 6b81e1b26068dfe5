import argparse
import sys
import warnings

import pytest

from zelkor.ombrel.plugins.bases import BasePlugin

RULE = "#" * 80
HEAD = (
    "\n"
    f"{RULE}\n"
    "#                          LEGACY OMBREL PLUGIN DETECTED                       #\n"
    f"{RULE}\n"
    "Warning:\n"
    "\n"
    "  You are using a legacy zelkor Ombrel plugin design that defines Plugin.parser.\n"
    "The latest design since v5.1 switched to Plugin.configure_parser() api instead.\n"
    "Please contact the plugin owners to upgrade the following plugins:\n"
)
FOOT = f"\n{RULE}\n            "


def parser_of(option):
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument(option)
    return parser


class LegacyA(BasePlugin):
    parser = parser_of("--a")


class LegacyB(BasePlugin):
    parser = parser_of("--b")


class Current(BasePlugin):
    pass


class NoParser(BasePlugin):
    parser = None


class Outer:
    class Inner(BasePlugin):
        parser = parser_of("--inner")


def load(runtime, *classes):
    runtime.plugins.load({
        cls.__qualname__: {"enabled": True, "order": order, "class": cls, "kwargs": {}}
        for order, cls in enumerate(classes)
    })
    return list(runtime.plugins)


def item(cls):
    return f"\n    - {cls.__module__}.{cls.__qualname__}"


def test_banner_title_line_is_80_columns():
    title = HEAD.splitlines()[2]
    assert len(title) == 80 and title[0] == title[-1] == "#"


def test_legacy_parsers_take_their_arguments_in_load_order(runtime, monkeypatch):
    a, current, none, b = load(runtime, LegacyA, Current, NoParser, LegacyB)
    monkeypatch.setattr(sys, "argv", ["prog", "--a", "1", "--b", "2", "--x"])
    seen = []
    original = LegacyB.parser.parse_known_args
    monkeypatch.setattr(LegacyB.parser, "parse_known_args",
                        lambda args: seen.append(list(args)) or original(args))
    with pytest.warns(DeprecationWarning) as record:
        assert runtime.plugins.parse_plugin_args() is None

    assert (a.args.a, b.args.b) == ("1", "2")
    assert seen == [["--b", "2", "--x"]]
    assert sys.argv == ["prog", "--x"]
    assert not hasattr(current, "args") and not hasattr(none, "args")
    assert len(record) == 1
    assert str(record[0].message) == HEAD + item(LegacyA) + item(LegacyB) + FOOT


def test_nested_legacy_plugin_is_listed_by_qualified_name(runtime, monkeypatch):
    load(runtime, Outer.Inner)
    monkeypatch.setattr(sys, "argv", ["prog"])
    with pytest.warns(DeprecationWarning) as record:
        runtime.plugins.parse_plugin_args()
    assert str(record[0].message) == (
        f"{HEAD}\n    - {__name__}.Outer.Inner{FOOT}"
    )
    assert str(record[0].message).endswith(f".Outer.Inner\n{RULE}\n" + " " * 12)


def test_without_legacy_plugins_nothing_changes(runtime, monkeypatch):
    load(runtime, Current, NoParser)
    argv = ["prog", "--a", "1"]
    monkeypatch.setattr(sys, "argv", argv)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        runtime.plugins.parse_plugin_args()
    assert sys.argv is argv


def test_parse_args_is_one_silent_parsing_step(runtime, monkeypatch):
    plugin, current = load(runtime, LegacyA, NoParser)
    monkeypatch.setattr(sys, "argv", ["prog", "--x", "--a", "1"])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert plugin.parse_args() is None
        current.parse_args()
    assert plugin.args.a == "1" and sys.argv == ["prog", "--x"]
    with pytest.raises(AttributeError):
        BasePlugin(runtime=runtime).parse_args()


class OddParser:
    def __init__(self, result):
        self.result = result

    def parse_known_args(self, args):
        return self.result


class ThreeValues(BasePlugin):
    parser = OddParser((1, [], 2))


class OneValue(BasePlugin):
    parser = OddParser((1,))


class UnreadableParser(BasePlugin):
    @property
    def parser(self):
        raise RuntimeError("parser unreadable")


@pytest.mark.parametrize(
    "failing, error, message",
    [
        (ThreeValues, ValueError, "values to unpack"),
        (OneValue, ValueError, "values to unpack"),
        (UnreadableParser, RuntimeError, "parser unreadable"),
    ],
)
def test_failing_parsing_step_keeps_what_ran_before(runtime, monkeypatch, failing, error, message):
    first, odd = load(runtime, LegacyA, failing)
    monkeypatch.setattr(sys, "argv", ["prog", "--a", "1", "--y"])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(error, match=message):
            runtime.plugins.parse_plugin_args()
    assert first.args.a == "1" and sys.argv == ["prog", "--y"] and not hasattr(odd, "args")
