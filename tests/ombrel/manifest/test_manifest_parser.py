"""The host's manifest parser functions that the manifest runner calls."""

import pytest

from zelkor.manifest.manifest import (combine_cli_args_and_script_arguments,
                                      generate_argument_string, normalize_arguments,
                                      parse_cli_args)


@pytest.mark.parametrize("arguments, named, raw", [
    (None, {}, []),
    ({"a": 1}, {"a": 1}, []),
    ("--flag", {}, ["--flag"]),
    (["--flag", {"a": 1}, 3], {"a": 1}, ["--flag", "3"]),
])
def test_normalize_arguments(arguments, named, raw):
    assert normalize_arguments(arguments) == (named, raw)


@pytest.mark.parametrize("items, parsed", [
    ([], {}),
    (["--a", "1", "--b=2", "--flag"], {"a": "1", "b": "2", "flag": True}),
    (["--flag", "--a", "x y"], {"flag": True, "a": "x y"}),
])
def test_parse_cli_args(items, parsed):
    assert parse_cli_args(items) == parsed


@pytest.mark.parametrize("items", [["stray"], ["--a", "1", "2"]])
def test_parse_cli_args_refuses_stray_words(items):
    with pytest.raises(ValueError):
        parse_cli_args(items)


def test_the_command_line_wins():
    assert combine_cli_args_and_script_arguments({"a": "cli"}, {"a": "x", "b": "y"}) == {
        "a": "cli", "b": "y"}


def test_generate_argument_string_quotes_values():
    assert generate_argument_string({"a": "x y", "flag": True, "off": False, "none": None,
                                     "n": 3, "many": ["p", "q;r"], "x;y": "z"}) == (
        "--a 'x y' --flag --n 3 --many p 'q;r' '--x;y' z")
