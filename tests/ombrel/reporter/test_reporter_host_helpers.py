import argparse
import base64
import json
import os
import types

import pytest

from zelkor.cli.utils import load_dict_from_cli
from zelkor.ombrel.reporter import report_func
from zelkor.ombrel.reporter.base import Reporter
from zelkor.ombrel.utils import get_request_id, get_suite_id


def test_load_dict_from_cli_reads_every_form(tmp_path):
    path = tmp_path / "meta.yaml"
    path.write_text("from_file: 1\nshared: file\n")
    encoded = base64.b64encode(json.dumps({"from_b64": True}).encode()).decode()
    values = [['{"from_json": [1, 2], "shared": "json"}', str(path)], [encoded, "k=v=w"]]
    assert load_dict_from_cli(values) == {
        "from_json": [1, 2], "shared": "file", "from_file": 1, "from_b64": True, "k": "v=w"}
    assert load_dict_from_cli(None) == {}


@pytest.mark.parametrize("process_values, expected", [
    (False, {"retries": "2", "sections": "[a, b]", "wait": 1}),
    (True, {"retries": 2, "sections": ["a", "b"], "wait": 1}),
])
def test_load_dict_from_cli_takes_pair_values_for_their_type_on_request(process_values, expected):
    values = ["retries=2", "sections=[a, b]", '{"wait": 1}']
    assert load_dict_from_cli(values, process_values=process_values) == expected


@pytest.mark.parametrize("text", ["plain", "=value", "[1, 2]"])
def test_load_dict_from_cli_refuses_what_is_no_mapping(text):
    with pytest.raises(ValueError, match="Cannot read a dictionary from"):
        load_dict_from_cli([[text]])


@pytest.mark.parametrize(
    "environment, expected",
    [
        ({}, (None, None)),
        ({"ALPHA_REQUEST_ITEM_ID": "42"}, ("42", "alpha")),
        ({"_REQUEST_ITEM_ID": "7"}, ("7", None)),
        ({"ALPHA_REQUEST_ITEM_ID_BETA": "9"}, ("9", "alpha_beta")),
        ({"ALPHA_REQUEST_ITEM_ID": ""}, (None, "alpha")),
    ],
)
def test_get_request_id(monkeypatch, environment, expected):
    for name in [n for n in os.environ if "_REQUEST_ITEM_ID" in n]:
        monkeypatch.delenv(name)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    assert get_request_id() == expected


@pytest.mark.parametrize("suite_name, expected", [("nightly", "nightly"), (None, "basic")])
def test_get_suite_id(suite_name, expected):
    runtime = types.SimpleNamespace(args=argparse.Namespace(suite_name=suite_name))
    assert get_suite_id(jobfile="/jobs/basic.py", runtime=runtime) == expected


def test_reporter_base():
    parser = argparse.ArgumentParser()
    group = Reporter.configure_parser(parser, legacy_cli=False)
    assert group.title == "Reporter"
    args = parser.parse_args(["--submitter", "carol"])
    reporter = Reporter(types.SimpleNamespace(args=args))
    assert (reporter.submitter, reporter.children, reporter.parent) == ("carol", [], None)
    assert Reporter(types.SimpleNamespace(args=argparse.Namespace(submitter=None))).submitter


def test_report_func_runs_the_stage_method_in_a_section():
    opened = []

    class PluginReporter:
        def report(self, name, **options):
            opened.append((name, options))
            return self

        def __enter__(self):
            opened.append("enter")

        def __exit__(self, *exc):
            opened.append("exit")

    class Plugin:
        @report_func("Copy files", suppress=True, type_="Copy")
        def post_job(self, job, reporter):
            opened.append(job)
            return "done"

    assert Plugin().post_job("job", PluginReporter()) == "done"
    assert opened == [("Copy files", {"suppress": True, "type_": "Copy"}), "enter", "job", "exit"]
