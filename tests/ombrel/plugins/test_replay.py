import logging
import os

import pytest

from zelkor.ombrel.plugins.replay import ReplayPlugin
from zelkor.ombrel.plugins.stages import PluginStage
from zelkor.ombrel.reporter.mv import MVPluginReporter
from zelkor.reporter import Explorer

LOGGER = "zelkor.ombrel.plugins.replay"
JOB = object()


class RecordingClient:
    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        return lambda *args, **kwargs: self.calls.append((name, args, kwargs))


class Top:
    """The run's top reporter as a plugin reporter sees it: the parent holding `client`."""

    parent = None

    def __init__(self, client):
        self.children = []
        self.client = client


@pytest.fixture
def environ(monkeypatch):
    """An environment without request ids and meta; `set(name, value)` adds in order."""
    for name in [name for name in os.environ if "_REQUEST_ITEM_ID" in name or name == "meta"]:
        monkeypatch.delenv(name)
    return monkeypatch


def run_post_job(runtime, client):
    """Runs the stage as the plugin framework does, under a real plugin reporter whose
    parent holds `client`."""
    runtime.plugins.load({"replay": {"enabled": True, "order": 1, "class": ReplayPlugin, "kwargs": {}}})
    plugin = runtime.plugins[0]
    top = Top(client)
    reporter = MVPluginReporter(parent=top, plugin=plugin, obj=JOB)
    plugin.run(obj=JOB, stage=PluginStage.post_job, reporter=reporter)
    assert not reporter.started
    return plugin


META = "vux_sanity=S1, vux_source_id=SRC-9, instance_url=https://ci.lab/run?id=4"


@pytest.mark.parametrize("variables, fields", [
    ([], {}),
    ([("ALPHA_REQUEST_ITEM_ID", "42")], {"request_id": "42", "backend": "alpha"}),
    ([("_REQUEST_ITEM_ID", "7")], {"request_id": "7"}),
    ([("ALPHA_REQUEST_ITEM_ID_BETA", "9")], {"request_id": "9", "backend": "alpha_beta"}),
    ([("alpha_request_item_id", "5")], {}),
    ([("A_REQUEST_ITEM_ID", ""), ("B_REQUEST_ITEM_ID", "3")], {}),
    ([("A_REQUEST_ITEM_ID", "1"), ("B_REQUEST_ITEM_ID", "3")], {"request_id": "1", "backend": "a"}),
    ([("X_REQUEST_ITEM_ID", "1"), ("meta", "")], {"request_id": "1", "backend": "x"}),
    ([("meta", META)], {"suite_id": "S1", "source_id": "SRC-9", "instance_url": "https://ci.lab/run?id=4"}),
    ([("meta", "vux_sanity=, instance_url=http://x"), ("Q_REQUEST_ITEM_ID", "8")],
     {"request_id": "8", "backend": "q", "instance_url": "http://x"}),
    ([("meta", "other=1")], {}),
])
def test_fields_sent(runtime, environ, variables, fields):
    for name, value in variables:
        environ.setenv(name, value)
    client = RecordingClient()
    plugin = run_post_job(runtime, client)
    assert not plugin.has_errors()
    assert client.calls == [("add_testsuite_extra", (), fields)]
    assert list(client.calls[0][2]) == list(fields)  # in the order of the table


def test_unreadable_meta_sends_nothing(runtime, environ, caplog):
    environ.setenv("ALPHA_REQUEST_ITEM_ID", "42")
    environ.setenv("meta", "vux_sanity")
    client = RecordingClient()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        plugin = run_post_job(runtime, client)
    assert not plugin.has_errors()
    assert client.calls == []
    (record,) = [r for r in caplog.records if r.name == LOGGER]
    assert (record.levelno, record.getMessage()) == (logging.ERROR, "Could not load meta from vux_sanity")
    assert record.exc_info[0] is ValueError


def test_unreadable_meta_is_logged_without_its_secrets(runtime, environ, caplog):
    environ.setenv("meta", "instance_url=https://ci:pw-1,x@ci.lab/run, api_token=t0k-2, broken")
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        run_post_job(runtime, RecordingClient())
    (record,) = [r for r in caplog.records if r.name == LOGGER]
    assert record.getMessage() == ("Could not load meta from "
                                   "instance_url=https://***@ci.lab/run, api_token=***, broken")
    logged = logging.Formatter().format(record)
    assert "ValueError: item 2 is no key=value item" in logged
    assert "pw-1" not in logged and "t0k-2" not in logged


def test_a_failing_report_client_fails_the_stage(runtime, environ):
    class Refusing(RecordingClient):
        def add_testsuite_extra(self, **fields):
            raise RuntimeError("report server gone")

    plugin = run_post_job(runtime, Refusing())
    assert "report server gone" in plugin.get_errors(PluginStage.post_job)


@pytest.mark.parametrize("suite_first", [True, False])
def test_fields_reach_the_report(runtime, environ, report, suite_first):
    """Also when the stage runs early, as the counterpart of a later plugin's failed
    pre_job stage, before the job's test suite exists."""
    _, client = report
    environ.setenv("ALPHA_REQUEST_ITEM_ID", "42")
    environ.setenv("meta", META)
    if suite_first:
        client.start_testsuite(name="job")
    plugin = run_post_job(runtime, client)
    if not suite_first:
        client.start_testsuite(name="job")
    client.stop_testsuite()
    assert not plugin.has_errors()
    assert Explorer(client).extra == {"request_id": "42", "backend": "alpha", "suite_id": "S1",
                                      "source_id": "SRC-9", "instance_url": "https://ci.lab/run?id=4"}
