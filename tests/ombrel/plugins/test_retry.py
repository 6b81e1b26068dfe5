import argparse
import base64
import json
import logging

import pytest

from entry_support import write
from zelkor.ombrel.plugins.retry import RetryPlugin, format_value
from zelkor.ombrel.plugins.stages import PluginStage

from helpers.options import option_table
from helpers.whole_run import run_job

LOGGER = "zelkor.ombrel.plugins.retry"
DEFAULTS = {"retries": 3, "retry_wait": 10, "sections": None, "section_results": ["failed", "errored"]}
HELP = ("Enable section retry, optionally specify retry options\n" + " " * 33
        + "using either a YAML file, JSON formatted data,\n" + " " * 33
        + "Key/Value Pairs or Base64 encoded JSON.\n" + " " * 33
        + "Options: retries (default: 3), retry_wait (default: 10),\n" + " " * 33
        + "sections, section_results.")
JOB = object()


# ---------------------------------------------------------------- the option


@pytest.mark.parametrize("legacy, flag", [(True, "-retry"), ("yes", "-retry"), (False, "--retry"), (0, "--retry")])
def test_option(legacy, flag):
    parser = argparse.ArgumentParser()
    # an ordinary method: whatever comes first is ignored
    assert RetryPlugin.configure_parser(object(), parser, legacy_cli=legacy) is None
    assert option_table(parser, "Retry", "option_strings", "dest", "type", "nargs", "default",
                        "metavar", "help") == [
        ([flag], "retry", str, "*", None, "YAML, JSON, Key/value Pairs, Base64 encoded JSON", HELP)]
    assert parser.parse_args([]).retry is None
    assert parser.parse_args([flag]).retry == []
    assert parser.parse_args([flag, "retries=2", "x.yaml"]).retry == ["retries=2", "x.yaml"]


def test_option_defaults_to_the_legacy_form():
    parser = argparse.ArgumentParser()
    RetryPlugin.configure_parser(RetryPlugin, parser)
    assert parser.parse_args(["-retry", "a=1"]).retry == ["a=1"]


# ---------------------------------------------------------------- format_value


@pytest.mark.parametrize("text, value", [
    ("a,b", ["a", "b"]),
    (",a,,b,", ["", "a", "", "b", ""]),
    ("1,2", ["1", "2"]),
    ("42", 42),
    ("٣", 3),  # a decimal digit of another script
    ("a", ["a"]),
    ("", [""]),
    ("-1", ["-1"]),
    ("1.5", ["1.5"]),
    (" 1", [" 1"]),
])
def test_format_value(text, value):
    assert format_value(text) == value
    assert type(format_value(text)) is type(value)


@pytest.mark.parametrize("text", ["²", "½", "1²"])
def test_format_value_refuses_numerics_that_are_no_digits(text):
    with pytest.raises(ValueError):
        format_value(text)


# ---------------------------------------------------------------- pre_job


@pytest.fixture
def plugin(runtime):
    runtime.plugins.load({"retry": {"enabled": True, "order": 1, "class": RetryPlugin, "kwargs": {}}})
    return runtime.plugins[0]


@pytest.fixture
def files(tmp_path):
    (tmp_path / "settings.yaml").write_text("retries: 5\nsections: [Flaky]\n")
    (tmp_path / "other.yml").write_text("retry_wait: 1\n")
    (tmp_path / "broken.yaml").write_text("retries: [5\n")
    (tmp_path / "noextyaml").write_text("retries: 4\n")
    (tmp_path / "UPPER.YAML").write_text("retries: 6\n")
    return tmp_path


def run_pre_job(runtime, values, caplog):
    runtime.args.retry = values
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        runtime.plugins.run(JOB, PluginStage.pre_job)
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def settings(**changes):
    return dict(DEFAULTS, **changes)


def b64_ending_in(pads, data):
    """Base64 of `data` as JSON whose padding is `pads` times "=" (blanks added to the JSON)."""
    text = json.dumps(data)
    while True:
        encoded = base64.b64encode(text.encode()).decode()
        if len(encoded) - len(encoded.rstrip("=")) == pads:
            return encoded
        text += " "


def unpacking_error(parts):
    """The interpreter's own message for a value split into `parts` pieces, not two."""
    try:
        key, text = ["piece"] * parts
    except ValueError as error:
        return f"Invalid cli args to parse: {error}"


NOT_PAIRS = unpacking_error(1)
B64_TWO_PADS = b64_ending_in(2, {"retries": 7})
B64_ONE_PAD = b64_ending_in(1, {"retries": 6})


@pytest.mark.parametrize("values, expected, left, messages", [
    ([], settings(), [], []),
    (["retries=2", "retry_wait=30"], settings(retries=2, retry_wait=30), None, []),
    (["sections=a,b"], settings(sections=["a", "b"]), None, []),
    (["sections=a"], settings(sections=["a"]), None, []),
    (["retries=2", "retries=1"], settings(retries=1), None, []),
    (["retries=٥"], settings(retries=5), None, []),
    # the pair texts are read for their type by the command-line reader
    (["retry_wait=1", '{"retries": 4}'], settings(retries=4, retry_wait=1), None, [NOT_PAIRS]),
    (['{"retries": 4}'], settings(retries=4), None, [NOT_PAIRS]),
    ([B64_TWO_PADS], settings(retries=7), None,
     [unpacking_error(3)]),
    (["retries=2", "settings.yaml"], settings(retries=5, sections=["Flaky"]), ["retries=2"], [NOT_PAIRS]),
    (["other.yml", "settings.yaml"], settings(retry_wait=1), ["settings.yaml"], [NOT_PAIRS]),
    # a plain, case-sensitive suffix: no dot needed; an upper-case name is left to the
    # command-line reader and stays on the list
    (["noextyaml"], settings(retries=4), [], [NOT_PAIRS]),
    (["UPPER.YAML"], settings(retries=6), None, [NOT_PAIRS]),
])
def test_accepted_settings(runtime, plugin, files, caplog, monkeypatch, values, expected, left, messages):
    monkeypatch.chdir(files)
    given = list(values)
    logged = run_pre_job(runtime, given, caplog)
    assert not plugin.has_errors()
    assert runtime.retry_data == expected
    assert [type(value) for value in runtime.retry_data.values()] == [type(v) for v in expected.values()]
    assert runtime.args.retry is given
    assert given == (values if left is None else left)
    assert logged == [(logging.DEBUG, text) for text in messages]


def test_base64_with_one_pad_is_tried_as_a_pair_first(runtime, plugin, caplog):
    logged = run_pre_job(runtime, [B64_ONE_PAD], caplog)
    assert runtime.retry_data == settings(retries=6)
    (level, message), = logged
    assert message.startswith("Invalid cli args to parse: ") and "unknown key" in message


@pytest.mark.parametrize("values, second", [
    (["retries=²"], "Invalid retry cli argument: "),          # no pair, no type the schema takes
    (["retries=-1"], "Invalid retry cli argument: "),
    (["broken.yaml"], "Invalid retry cli argument: while parsing"),
    (["missing.yaml"], "Invalid retry cli argument: [Errno 2] No such file or directory"),
    (["neither"], "Invalid retry cli argument: Cannot read a dictionary from 'neither'"),
    (["retires=2"], "Invalid retry cli argument: unknown key(s): retires"),
    (["retries=two"], "Invalid retry cli argument: retries: expected int"),
])
def test_refused_settings_leave_nothing(runtime, plugin, files, caplog, monkeypatch, values, second):
    monkeypatch.chdir(files)
    logged = run_pre_job(runtime, values, caplog)
    assert not plugin.has_errors()
    assert not hasattr(runtime, "retry_data")
    assert [level for level, _ in logged] == [logging.DEBUG, logging.DEBUG, logging.WARNING]
    assert logged[0][1].startswith("Invalid cli args to parse: ")
    assert logged[1][1].startswith(second)
    # the user asked for retry: that there is none is said where the run's progress shows
    reason = logged[1][1].removeprefix("Invalid retry cli argument: ")
    assert logged[2][1] == f"Retry is off: the --retry settings cannot be used: {reason}"


def test_no_option_writes_nothing(runtime, plugin, caplog):
    assert run_pre_job(runtime, None, caplog) == []
    assert not hasattr(runtime, "retry_data") and not plugin.has_errors()


@pytest.mark.parametrize("values", [[7], ["a", 7]])
def test_a_value_that_is_no_text_fails_the_stage(runtime, plugin, caplog, values):
    run_pre_job(runtime, values, caplog)
    assert plugin.has_errors(PluginStage.pre_job)
    assert "AttributeError" in plugin.get_errors(PluginStage.pre_job)
    assert not hasattr(runtime, "retry_data")


def test_a_runtime_without_the_option_fails_the_stage(runtime, plugin):
    runtime.plugins.run(JOB, PluginStage.pre_job)
    assert "retry" in plugin.get_errors(PluginStage.pre_job)


# ---------------------------------------------------------------- a whole run

FLAKY = """
import os

from zelkor import morvit


class Flaky(morvit.Testcase):
    @morvit.test
    def check(self):
        marker = os.path.join(os.path.dirname(__file__), "tried")
        if not os.path.exists(marker):
            open(marker, "w").close()
            raise AssertionError("the first attempt fails")
"""

JOBFILE = """
import os

from zelkor.ombrel import run


def main():
    run(testscript=os.path.join(os.path.dirname(os.path.abspath(__file__)), "flaky.py"))
"""


@pytest.mark.parametrize("options, status, ids", [
    (("--retry", "retries=1", "retry_wait=0"), 0, ["Flaky", "Flaky__retry1"]),
    ((), 1, ["Flaky"]),
])
def test_tasks_retry_as_the_option_says(workdir, options, status, ids):
    for name, text in (("flaky.py", FLAKY), ("job.py", JOBFILE)):
        write(workdir, name, text)
    done = run_job("job.py", "--no-mail", "--sabrin-dir", "run", *options, cwd=workdir)
    assert done.returncode == status, done.output
    with open(done.path("results.json")) as stream:
        task, = json.load(stream)["tasks"]
    assert [section["id"] for section in task["sections"]] == ids
