"""The compiled YAML writer gives yaml.dump's text, byte for byte, for the values it takes,
and declines every other: each value below is written by both, and where the compiled
writer gives a text it must be yaml.dump's."""

import collections
import random

import pytest
import yaml

from zelkor.utils._plain_yaml import dump

SHARED = {"name": "shared", "result": "PASSED"}

# Values it takes: the shapes of rerun.results and of nesting in general.
TAKEN = [
    {},
    [],
    {"Task-1": {"result": "PASSED", "testscript": "/tmp/run/script.py", "unfinished": True,
                "commonSetup": {"name": "common_setup", "result": "PASSED"},
                "testcases": [{"name": "tc_a", "result": "FAILED"}, {"name": "tc_b", "result": "PASSED"}]}},
    {"Task-2": {"testcases": [], "testscript": None}, "Task-10": {"testcases": [{}]}},
    {"b": 1, "B": 2, "a_": 3, "_a": 4, "a.b": 5, "a/b": 6, "a-b": 7, "a": -8},
    {"a": {"b": {"c": {"d": [{"e": {"f": [1, {"g": None}]}}]}}}},
    [{"a": 1}, "x", {"b": [1, 2], "c": {}}, [], {}, None, True, False, 0, 2**62],
    {"k": [{"a": {"b": 1}, "c": [{"d": 2}]}]},
    {"y": "n", "Y": "N", "yes_no": "On1", "nulls": "Nil", "truth": "True_", "x" * 100: "v" * 500},
    {"path": "/" + "segment/" * 40 + "file.py"},
    {"first": SHARED, "second": dict(SHARED)},  # equal, not the same
]

# Values it declines, each for its own reason: yaml.dump quotes, aliases, folds or ends
# a document there.
DECLINED = [
    "word", 7, None,
    {"a": 1.5}, {"a": (1, 2)}, {"a": {1, 2}}, {1: "a"}, {None: "a"}, {True: "a"},
    {"a": [[1]]}, [[1, 2]],
    {"first": SHARED, "second": SHARED},
    {"x" * 101: 1}, {"x" * 123: 1},
    {"a": 2**70},
    *({"a": word} for word in ["yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE",
                               "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF",
                               "null", "Null", "NULL", "~", "", "1", "1.0", "0x1f", "-x", ".x",
                               "2026-12-18", "a b", "a:b", "a#b", "é", "'q'", "<<", "=", "a\nb",
                               "-", "*x", "&x", "!x", "%x", "@x", "`x", "[x]", "{x}", "x,y"]),
    collections.OrderedDict(a=1),
]


@pytest.mark.parametrize("value", TAKEN, ids=range(len(TAKEN)))
def test_what_it_takes_it_writes_as_yaml_dump_does(value):
    assert dump(value) == yaml.dump(value)


@pytest.mark.parametrize("value", DECLINED, ids=range(len(DECLINED)))
def test_what_yaml_dump_writes_otherwise_it_declines(value):
    assert dump(value) is None


def _random_value(rng, depth):
    words = ["Task-1", "tc_a", "PASSED", "/s/t.py", "a.b", "_x", "yes", "a b", "1", "Z", "é"]
    kind = rng.randrange(6 if depth < 4 else 3)
    if kind == 0:
        return rng.choice(words)
    if kind == 1:
        return rng.choice([None, True, False, 0, -3, 12345, 1.5])
    if kind == 2:
        return rng.choice([{}, []])
    if kind in (3, 4):
        return {rng.choice(words): _random_value(rng, depth + 1) for _ in range(rng.randrange(1, 4))}
    return [_random_value(rng, depth + 1) for _ in range(rng.randrange(1, 4))]


def test_random_values_are_written_as_yaml_dump_does_or_declined():
    rng = random.Random(36)
    taken = 0
    for _ in range(2000):
        value = {"root": _random_value(rng, 0)}
        text = dump(value)
        if text is not None:
            assert text == yaml.dump(value), value
            taken += 1
    assert taken > 200
