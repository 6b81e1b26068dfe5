"""The framework's one YAML reader for files from outside: safe, with aliases bounded,
and used by every reader of such files."""

import contextlib
import io
import random
import re
import time

import pytest
import yaml

import zelkor.utils.yaml
from zelkor.bringup import load_testbed_file
from zelkor.clean.loader import read_clean_file
from zelkor.cli.utils import load_dict_from_cli
from zelkor.configuration import Configuration, ConfigurationError
from zelkor.manifest import cli as manifest_cli
from zelkor.morvit.datafile.loader import DatafileLoader
from zelkor.ombrel.plugin_configuration import PluginConfigurationError, read_run_configuration
from zelkor.topology import loader as topology_loader
from zelkor.topology.testbed import TopologyError
from zelkor.utils import _safe_yaml
from zelkor.utils.dicts import load_dict_from_yaml
from zelkor.utils.utils import smart_convert
from zelkor.utils.yaml import load


@pytest.mark.parametrize("text", [
    "a: &x [1, {b: 2}]\nc: *x\nd: *x\n",
    "base: &b {user: admin, port: 22}\nr1:\n  <<: *b\n  port: 23\nr2: {<<: *b}\n",
    "- &s text\n- *s\n- [*s, *s]\n",
])
def test_aliases_within_the_bound_load_as_the_safe_loader_loads_them(text):
    assert load(text) == yaml.safe_load(text)


def test_shared_values_stay_shared():
    loaded = load("a: &x [1]\nb: *x\n")
    assert loaded["a"] is loaded["b"]


@pytest.mark.parametrize("limit, allowed", [(28, True), (27, False)])
def test_the_bound_counts_every_node_that_the_aliases_stand_for(monkeypatch, limit, allowed):
    # *x stands for 3 nodes (the list and its two items), *y for 1 + 3 + 3 + 1 = 8:
    # the aliases inside y stand for 6 nodes, those of z for 22, 28 in all
    text = "x: &x [1, 2]\ny: &y [*x, *x, 3]\nz: [*y, *y, *x, *x]\n"
    monkeypatch.setattr(_safe_yaml, "MAX_ALIAS_NODES", limit)
    monkeypatch.setattr(_safe_yaml, "ALIAS_NODES_PER_NODE", 0)
    if allowed:
        assert load(text)["z"][0] == [[1, 2], [1, 2], 3]
    else:
        with pytest.raises(yaml.composer.ComposerError,
                           match="the aliases of this document stand for more than 27 nodes"):
            load(text)


def test_nested_aliases_are_refused_at_once(alias_bomb):
    started = time.monotonic()
    with pytest.raises(yaml.composer.ComposerError) as refused:
        load(alias_bomb)
    assert time.monotonic() - started < 1
    assert "stand for more than 20000 nodes" in str(refused.value)
    assert refused.value.problem_mark.line == 4, "the first alias past the bound is shown"


@pytest.mark.parametrize("text, problem", [
    ("a: &x [1, *x]\n", "the alias *x is inside its own anchor"),
    ("a: &x {b: [*x]}\n", "the alias *x is inside its own anchor"),
    ("a: *nowhere\n", "found undefined alias 'nowhere'"),
    ("a: &x 1\nb: &x 2\nc: *x\n", "found duplicate anchor 'x'"),
])
def test_recursive_undefined_and_duplicate_anchors_are_refused(text, problem):
    with pytest.raises(yaml.composer.ComposerError, match=re.escape(problem)):
        load(text)


@pytest.mark.parametrize("text", [
    "!!python/object/apply:os.getcwd []",
    "!!python/name:os.system",
    "a: !!python/object:argparse.Namespace {}",
])
def test_no_python_object_is_built(text):
    with pytest.raises(yaml.constructor.ConstructorError):
        load(text)


@pytest.mark.parametrize("source", ["a: 1\n", b"a: 1\n", "\ufeffa: 1\n"])
def test_texts_bytes_and_streams(tmp_path, source):
    assert load(source) == {"a": 1}
    path = tmp_path / "f.yaml"
    path.write_bytes(source.encode() if isinstance(source, str) else source)
    with open(path, encoding="utf-8") as text_stream, open(path, "rb") as byte_stream:
        assert load(text_stream) == load(byte_stream) == {"a": 1}


def test_one_document_only():
    with pytest.raises(yaml.composer.ComposerError, match="expected a single document"):
        load("a: 1\n---\nb: 2\n")


class ManifestRefused(Exception):
    pass


def read_manifest(path):
    """The command names an unreadable manifest in one line and exits with status 2."""
    errors = io.StringIO()
    with contextlib.redirect_stderr(errors):
        status = manifest_cli.main([str(path)])
    if status == 2:
        raise ManifestRefused(errors.getvalue())


# Every reader of YAML from outside, each given a file of nested aliases: the error it
# gives for YAML that cannot be read.
READERS = [
    ("clean file", read_clean_file, yaml.YAMLError),
    ("testbed file", topology_loader.load, TopologyError),
    ("logical testbed", load_testbed_file, yaml.YAMLError),
    ("datafile", lambda path: DatafileLoader().load(path), yaml.YAMLError),
    ("retry settings file", lambda path: load_dict_from_yaml(path), yaml.YAMLError),
    ("dictionary option naming a file", lambda path: load_dict_from_cli([path]), yaml.YAMLError),
    ("framework configuration", lambda path: Configuration().load(path), ConfigurationError),
    ("plugin configuration", lambda path: read_run_configuration(path, None),
     PluginConfigurationError),
    ("manifest", read_manifest, ManifestRefused),
]


@pytest.mark.parametrize("reader, error", [r[1:] for r in READERS], ids=[r[0] for r in READERS])
def test_every_reader_of_outside_yaml_bounds_aliases(tmp_path, alias_bomb, reader, error):
    path = tmp_path / "aliases.yaml"
    path.write_text(alias_bomb)
    started = time.monotonic()
    with pytest.raises(error, match="stand for more than 20000 nodes"):
        reader(str(path))
    assert time.monotonic() - started < 1


def test_command_line_values_are_bounded_too(nested_aliases):
    flow_mapping = "{" + nested_aliases(8).strip().replace("\n", ", ") + "}"
    with pytest.raises(ValueError, match="stand for more than 20000 nodes"):
        smart_convert(flow_mapping)


# ---------------------------------------------------------------- the compiled parser

NASTY_TEXTS = ["", " lead", "trail ", "a: b", "- x", "#c", "x #c", "'q'", '"d"', "yes", "No",
               "null", "~", "0x1f", "1_000", "1e3", ".inf", "12:30:00", "2001-12-14", "a\nb",
               "\n", "back\\slash", "{x}", "[y]", "a, b", "é", "\t", "\u2028", "\ud7ff",
               "x" * 130, "word " * 30, "<<", "=", "-", "---", "...", "*", "&", "!", "%", "@",
               "`", "|", ">", "?"]


@pytest.mark.parametrize("value", [
    {text: [text, {"k": text}] for text in NASTY_TEXTS},
    [{"Task-%d" % n: {"testcases": [], "testscript": None}} for n in range(3)],
    {"ints": [0, -1, 2 ** 70], "floats": [0.5, -1e-9], "bools": [True, False], "none": None,
     "empty": [{}, []]},
], ids=["texts", "records", "scalars"])
def test_written_yaml_reads_back_the_same_on_both_paths(value):
    for text in (yaml.dump(value), yaml.safe_dump(value, default_flow_style=None),
                 yaml.safe_dump(value, allow_unicode=True)):
        assert load(text) == yaml.load(text, Loader=zelkor.utils.yaml.Loader) == value


def test_the_fast_path_gives_what_the_pure_loader_gives(monkeypatch):
    """Random block documents of the characters the fast path takes: the value, or
    whether the text is refused, is that of the pure loader."""
    words = ["a", "k", "x y", "1", "0o7", "1e3", "yes", "null", "~", "-a", "a:b", "a #b", "'q'",
             "'q''r'", '"d\\"e"', '"\\x41\\u00e9"', "[]", "{}", "[a, b]", "{a: 1}", "[a: 1]", "'",
             '"', "<<", "1:20", "---", "...", "a,b", "[a", "{a", "- ", ":", "",
             # anchors, aliases, tags, block scalars, complex keys, directives, reserved
             "&a x", "&b [1]", "*a", "*b", "[*a, *b]", "!!str 1", "!!int x", "!x y", "|", ">",
             "|-", ">+", "? a", "%YAML 1.1", "@x", "`x", "a>b", "a|b", "a!b", "a&b", "a*b"]
    forms = ["{}: {}", "{}:", "- {}", "- {}: {}", "{}", "- - {}", "{}: {} {}", "#{}"]
    rng = random.Random(7)
    for _ in range(6000):
        text = "".join(" " * rng.choice([0, 0, 2, 2, 3, 4]) +
                       rng.choice(forms).format(*(rng.choice(words) for _ in range(3))) + "\n"
                       for _ in range(rng.randint(1, 6)))
        assert _safe_yaml._fast_path_reads(text)
        try:
            expected = yaml.load(text, Loader=zelkor.utils.yaml.Loader)
        except Exception as error:  # noqa: BLE001  (the same refusal on both paths)
            with pytest.raises(type(error)):
                load(text)
        else:
            assert repr(load(text)) == repr(expected), text


@pytest.mark.parametrize("text", ["a: é\n", "a:\tb\n", "a: b\r\n", "a: \x07\n"])
def test_texts_the_fast_path_does_not_take(text):
    assert not _safe_yaml._fast_path_reads(text)
    assert not _safe_yaml._fast_path_reads(text.encode())


def test_a_text_the_compiled_parser_refuses_is_read_as_the_pure_loader_reads_it():
    # the compiled parser takes no empty plain key before ':' in a flow sequence
    assert load("[~:]\n") == [{None: None}]


def test_errors_name_the_file(tmp_path):
    path = tmp_path / "broken.yaml"
    path.write_text("a: [1,\n")
    with open(path, encoding="utf-8") as stream, pytest.raises(yaml.YAMLError) as refused:
        load(stream)
    assert f'in "{path}", line 2' in str(refused.value)


# ---------------------------------------------------------------- the bound at scale

def merging_testbed(devices, text=""):
    """A testbed whose devices each merge the same 15 settings, about 27 KiB for 700."""
    settings = "".join(f"    setting{number}: value{number}\n" for number in range(15))
    lines = ["defaults: &defaults\n", settings, "devices:\n"]
    lines += [f"  R{number}:\n    <<: *defaults\n    os: ios{text}\n" for number in range(devices)]
    return "".join(lines)


def shared_records_report(tasks, text=""):
    """A rerun report whose tasks all hold the same record, as a dump writes it."""
    record = {"result": "PASSED", "name": f"tc{text}", "testcases": [{"name": "a"}]}
    return yaml.dump({f"Task-{number}": record for number in range(tasks)}, allow_unicode=True)


@pytest.mark.parametrize("make, count", [(merging_testbed, 700),
                                         (shared_records_report, 5000)])
@pytest.mark.parametrize("text", ["", "é"], ids=["compiled parser", "pure parser"])
def test_ordinary_files_that_share_through_aliases_are_read(make, count, text):
    document = make(count, text)
    assert load(document) == yaml.safe_load(document)


@pytest.mark.parametrize("text", ["", "é"], ids=["compiled parser", "pure parser"])
def test_the_bound_grows_with_the_document_but_not_with_its_aliases(nested_aliases, text):
    # many nodes of its own do not let a few lines of nested aliases through
    padding = "".join(f"p{number}: [x, y{text}]\n" for number in range(2000))
    with pytest.raises(yaml.composer.ComposerError, match="stand for more than"):
        load(padding + nested_aliases(9))


def test_what_other_code_adds_to_the_loaders_changes_nothing_read(monkeypatch):
    # a resolver that reads "on-call" as null, added where other code would add it
    for loader in (yaml.SafeLoader, yaml.resolver.Resolver):
        resolvers = {first: list(entries)
                     for first, entries in loader.yaml_implicit_resolvers.items()}
        resolvers.setdefault("o", []).insert(0, ("tag:yaml.org,2002:null", re.compile("^on-call$")))
        monkeypatch.setattr(loader, "yaml_implicit_resolvers", resolvers)
    # on either path, whatever else the file holds
    assert load("a: on-call\nb: x\n")["a"] == load("a: on-call\nb: é\n")["a"] == "on-call"


def test_an_integer_of_more_digits_than_the_interpreter_converts():
    text = "a: " + "7" * 5000 + "\n"
    with pytest.raises(ValueError, match="digits") as expected:
        yaml.load(text, Loader=zelkor.utils.yaml.Loader)
    with pytest.raises(ValueError, match="digits") as refused:
        load(text)
    assert str(refused.value) == str(expected.value)
