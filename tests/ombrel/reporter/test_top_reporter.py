import argparse
import logging

import pytest

from helpers.options import option_table
from reporter_fakes import RecordingClient, make_args

HELP = {
    "image": "Specify the image under test",
    "release": "Specify the release being tested",
    "branch": "Specify the branch being tested",
    "product": "Specify the product being tested",
    "component": "Specify the component being tested",
    "feature": "Specify the feature being tested",
    "owner": "Specify the owner of the test being executed",
    "label": "Specify the label being tested",
    "meta": "Specify some meta information as a dict. Supports a JSON string, a base64 "
            "encoded string, a URL, a file path, or an individual (\"=\" separated) key=value "
            "pair. Multiple values may be provided after one flag, and the flag can be used "
            "multiple times.",
    "no_xml_report": "Disable generation of the XML Report",
}


LEGACY_FLAGS = ["-submitter", "-image", "-release", "-branch", "-product", "-component",
                "-feature", "-owner", "-label", "-meta", "-source_id", "-no_xml_report"]
NEW_FLAGS = ["--submitter", "--image", "--release", "--branch", "--product", "--component",
             "--feature", "--owner", "--label", "--meta", "--source-id", "--no-xml-report"]


@pytest.mark.parametrize(
    "legacy, flags",
    # legacy_cli is read for its truth
    [(True, LEGACY_FLAGS), ("yes", LEGACY_FLAGS), (False, NEW_FLAGS), (None, NEW_FLAGS)],
)
def test_metadata_options(mv, legacy, flags):
    parser = argparse.ArgumentParser()
    assert mv.MVReporter.configure_parser(parser, legacy_cli=legacy).title == "Reporter"
    assert option_table(parser, "Reporter", "option_strings") == [[flag] for flag in flags]
    helps = dict(option_table(parser, "Reporter", "dest", "help"))
    assert {dest: helps[dest] for dest in HELP} == HELP
    assert helps["source_id"].startswith("QUENDAL source - eg. ")
    texts = [row for row in option_table(parser, "Reporter", "dest", "type", "metavar", "default")
             if row[0] in ("image", "meta", "source_id")]
    assert texts == [(dest, str, "", None) for dest in ("image", "meta", "source_id")]
    parser.format_help()

    meta, xml = flags[9], flags[11]
    args = parser.parse_args([flags[1], "img", meta, "a=1", "b=2", meta, "c=3", xml])
    assert (args.image, args.meta, args.no_xml_report) == ("img", [["a=1", "b=2"], ["c=3"]], True)
    args = parser.parse_args([])
    assert (args.image, args.meta, args.source_id, args.no_xml_report) == (None, None, None, False)


@pytest.mark.parametrize(
    "keywords, cli, expected",
    [
        # an empty keyword falls back to the command line
        ({"image": ""}, {"image": "cli-img"}, {"image": "cli-img"}),
        ({"image": "kw-img", "owner": "kw"}, {"image": "cli-img", "owner": "cli"},
         {"image": "kw-img", "owner": "kw"}),
        # nothing anywhere: every value none
        ({}, {}, {name: None for name in ("image", "release", "branch", "product", "component",
                                          "feature", "owner", "label", "meta", "source_id")}),
        # the command line's meta goes through the loader and never fills product
        ({}, {"meta": [["a=1"], ["b=2", "product=p"]]},
         {"meta": {"a": "1", "b": "2", "product": "p"}, "product": None}),
        ({}, {"meta": [["product=p"]], "product": "cli-p"}, {"product": "cli-p"}),
        # a meta keyword stays as given and fills what is still empty
        ({"meta": {"product": "m-p", "owner": "m-o"}}, {"meta": [["x=1"]]},
         {"meta": {"product": "m-p", "owner": "m-o"}, "product": "m-p", "owner": "m-o"}),
        ({"meta": {"product": "m-p"}}, {"product": "cli-p"}, {"product": "cli-p"}),
        ({"meta": {"product": "m-p"}, "product": "kw-p"}, {}, {"product": "kw-p"}),
    ],
)
def test_metadata_resolution(mv, runtime, keywords, cli, expected):
    runtime.args = make_args(**cli)
    reporter = mv.MVReporter(runtime, **keywords)
    for name, value in expected.items():
        assert getattr(reporter, name) == value, name
    if "meta" in keywords:
        assert reporter.meta is keywords["meta"]


@pytest.mark.parametrize(
    "configured, no_xml_report, generate_xml",
    [(None, False, True), (False, False, False), (False, True, False), (True, True, False)],
)
def test_xml_switch(mv, runtime, config, configured, no_xml_report, generate_xml):
    if configured is not None:
        config.set("report.xml", configured)
    runtime.args.no_xml_report = no_xml_report
    assert mv.MVReporter(runtime).generate_xml is generate_xml


def test_construction_members(mv, runtime):
    reporter = mv.MVReporter(runtime=runtime)
    assert (reporter.submitter, reporter.server, reporter.client) == ("alice", None, None)
    assert reporter.details() is None


def test_children(mv, runtime):
    reporter = mv.MVReporter(runtime)
    first, second = reporter.child(), reporter.child()
    plugin = reporter.plugin(plugin="p", obj="o")
    assert (type(first), type(plugin)) == (mv.MVJobReporter, mv.MVPluginReporter)
    assert reporter.children == [first, second, plugin]
    assert first is not second and first.child() is None
    assert first.parents == [reporter]
    assert (plugin.plugin, plugin.obj, plugin.parent) == ("p", "o", reporter)
    assert first.runtime is runtime and first.submitter == "alice"


class FakeServer:
    def __init__(self, log, runtimedir):
        self.log = log
        log.append(("server", runtimedir))
        self._socketpath = runtimedir + "/report.sock"

    def start_server(self):
        self.log.append("start_server")

    def stop_server(self):
        self.log.append("stop_server")


class LoggingClient(RecordingClient):
    def __init__(self, log, failures):
        super().__init__()
        self.log, self.failures = log, failures
        self.arguments = {}

    def __getattr__(self, name):
        def call(**kwargs):
            self.log.append(name)
            self.arguments[name] = kwargs
            if name in self.failures:
                raise self.failures[name]

        return call


@pytest.fixture
def started(mv, runtime, monkeypatch):
    """A started top reporter on a fake server and client; `failures` makes calls fail."""
    log, failures = [], {}
    monkeypatch.setattr(mv, "ReportServer", lambda *, runtimedir: FakeServer(log, runtimedir))

    def make_client(*, socketpath):
        log.append(("client", socketpath))
        return LoggingClient(log, failures)

    monkeypatch.setattr(mv, "ReportClient", make_client)
    monkeypatch.setattr(mv, "Explorer", lambda client: ("explorer", client))
    reporter = mv.MVReporter(runtime)
    reporter.start()
    return reporter, log, failures


def test_start_and_stop(started, runtime):
    reporter, log, _ = started
    socket = runtime.directory + "/report.sock"
    assert reporter.socketpath == socket
    assert reporter.details() == ("explorer", reporter.client)
    reporter.stop()
    assert log == [("server", runtime.directory), "start_server", ("client", socket), "connect",
                   "enable_forked", "generate_report", "generate_xml", "disable_forked", "close",
                   "stop_server"]


def test_start_logs_at_debug(mv, started, runtime, caplog):
    with caplog.at_level(logging.DEBUG, logger="zelkor.ombrel.reporter.mv"):
        mv.MVReporter(runtime).start()
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.DEBUG, "Creating instance to Reporter Server")]


def test_failing_xml_is_logged_and_the_stop_completes(started, caplog):
    reporter, log, failures = started
    failures["generate_xml"] = RuntimeError("no xml")
    with caplog.at_level(logging.ERROR, logger="zelkor.ombrel.reporter.mv"):
        reporter.stop()
    assert log[-4:] == ["generate_xml", "disable_forked", "close", "stop_server"]
    (record,) = caplog.records
    assert record.getMessage() == "Error when generating XML:"
    assert record.exc_info[1] is failures["generate_xml"]


@pytest.mark.parametrize("wanted", [True, False])
def test_the_server_is_told_whether_xml_will_be_asked_for(started, wanted):
    reporter, log, _ = started
    reporter.generate_xml = wanted
    reporter.stop()
    assert reporter.client.arguments["generate_report"] == {"xml": wanted}
    assert ("generate_xml" in log) == wanted


@pytest.mark.parametrize("failing", ["generate_report", "disable_forked", "close"])
def test_a_failing_stop_still_stops_the_server(started, failing):
    reporter, log, failures = started
    failures[failing] = OSError(failing)
    with pytest.raises(OSError, match=failing):
        reporter.stop()
    assert log[-1] == "stop_server" and log.count("stop_server") == 1
    assert failing in log


def test_an_interrupt_in_the_xml_step_passes_after_the_server_stops(started):
    reporter, log, failures = started
    failures["generate_xml"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        reporter.stop()
    assert log[-2:] == ["generate_xml", "stop_server"]


def test_logs_under_the_modules_name(mv):
    assert mv.logger.name == "zelkor.ombrel.reporter.mv"
