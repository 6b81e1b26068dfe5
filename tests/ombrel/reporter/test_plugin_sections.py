import types

import pytest

from reporter_fakes import RecordingClient
from zelkor.results import Errored, Failed, Passed, Passx, Skipped


def exit_result(client):
    name, fields = client.calls[-1]
    assert name == "stop_section"
    return fields


def run_block(context, action):
    with context as bound:
        assert bound is context
        action(context)


def raise_value_error(context):
    raise ValueError("m")


@pytest.mark.parametrize(
    "options, section, action, expected",
    [
        # a block raising closes with Errored "ValueError: m"
        ({}, {}, raise_value_error, {"result": Errored, "reason": "ValueError: m"}),
        # an explicit failure with plain data wraps the data
        ({}, {}, lambda c: c.failed("r", 42),
         {"result": Failed, "reason": "r", "data": {"value": 42}}),
        # a dictionary stays as given; no data stays None
        ({}, {}, lambda c: c.skipped("s", {"k": 1}),
         {"result": Skipped, "reason": "s", "data": {"k": 1}}),
        ({}, {}, lambda c: c.errored("e"), {"result": Errored, "reason": "e", "data": None}),
        # nothing set and nothing recorded on the client: Passed
        ({}, {}, lambda c: None, {"result": Passed}),
        # the client's open section already has a result: no fields
        ({}, {"result": Failed}, lambda c: None, {}),
        # passx_on_fail turns failures into Passx, not a pass or a skip
        ({"passx_on_fail": True}, {}, lambda c: c.failed("r"), {"result": Passx}),
        ({"passx_on_fail": True}, {}, lambda c: None, {"result": Passed}),
        ({"passx_on_fail": True}, {}, lambda c: c.skipped(), {"result": Skipped}),
        ({"passx_on_fail": True, "suppress": True}, {}, raise_value_error, {"result": Passx}),
        # suppress swallows the exception, the section still errors
        ({"suppress": True}, {}, raise_value_error, {"result": Errored, "reason": "ValueError: m"}),
    ],
)
def test_section_context_results(mv, tasklog, options, section, action, expected):
    client = RecordingClient(section=section)
    context = mv.MVPluginContext("setup", client, **options)
    if action is raise_value_error and not options.get("suppress"):
        with pytest.raises(ValueError, match="^m$"):
            run_block(context, action)
    else:
        run_block(context, action)
    assert client.calls[0] == (
        "start_section", {"id": "setup", "type": "PluginSection", "logfile": tasklog.logfile})
    fields = exit_result(client)
    assert list(fields) == (["result"] if expected else [])
    if expected:
        result = fields["result"]
        assert result == expected["result"]
        for key in ("reason", "data"):
            if key in expected:
                assert getattr(result, key) == expected[key]


def test_section_context_exception_wins_over_a_set_result(mv, tasklog, client):
    context = mv.MVPluginContext(name="s", client=client, type_="Custom")
    with pytest.raises(KeyError):
        with context:
            context.failed("first")
            raise KeyError
    assert client.calls[0][1]["type"] == "Custom"
    assert exit_result(client)["result"].reason == "KeyError: "
    assert "get_section" not in client.names()


def test_section_context_returns_suppress_unconverted(mv, tasklog, client):
    marker = ["truthy"]
    context = mv.MVPluginContext("s", client, suppress=marker)
    context.__enter__()
    assert context.__exit__(None, None, None) is marker
    assert (context.name, context.client, context.suppress, context.type, context.passx_on_fail) \
        == ("s", client, marker, "PluginSection", False)


def test_section_context_without_client_fails_on_entry(mv, tasklog):
    with pytest.raises(AttributeError):
        with mv.MVPluginContext("s", None):
            pass


class Section:
    """A section object of a plugin: uid and source, the rest optional."""

    __test__ = False

    def __init__(self, uid, **optional):
        self.uid = uid
        self.source = types.SimpleNamespace(name="/plugins/mine.py", location=12)
        vars(self).update(optional)


class Testcase(Section):
    pass


def test_section_reporter_minimal_section(mv, top, client):
    plugin_reporter = mv.MVPluginReporter(top, plugin=object(), obj=object())
    section = plugin_reporter.child(Section(7))
    section.start()
    section.stop()
    assert client.calls == [
        ("start_section", {"id": "7", "xref": {"file": "/plugins/mine.py", "line": 12},
                           "type": "Section"}),
        ("stop_section", {"id": "7"}),
    ]


def test_exception_text_with_undecodable_bytes_closes_the_section(mv, tasklog):
    client = RecordingClient(section={})
    text = b"device said \xff".decode("utf-8", "surrogateescape")
    with pytest.raises(ValueError) as raised:
        with mv.MVPluginContext("setup", client):
            raise ValueError(text)
    assert raised.value.args == (text,)  # the real error, not one of its text
    fields = exit_result(client)
    assert fields["result"] == Errored and fields["result"].reason == f"ValueError: {text}"


def test_section_reporter_optional_fields(mv, top, client):
    reporter = mv.MVPluginReporter(parent=top, plugin=None, obj=None)
    section = Testcase("tc", name=5, description="", logfile="/logs/tc.log", result=None)
    with reporter.child(section) as bound:
        assert bound is None
    assert client.calls == [
        ("start_section", {"id": "tc", "xref": {"file": "/plugins/mine.py", "line": 12},
                           "type": "Testcase", "name": "5", "logfile": "/logs/tc.log"}),
        ("stop_section", {"id": "tc", "result": None, "name": "5"}),
    ]


def test_section_reporter_exception_passes_after_the_section_closes(mv, top, client):
    reporter = mv.MVPluginReporter(parent=top, plugin=None, obj=None)
    with pytest.raises(RuntimeError):
        with reporter.child(Section("s", result=Failed)):
            raise RuntimeError
    assert client.calls[-1] == ("stop_section", {"id": "s", "result": Failed})


def test_section_reporter_log_file_comes_from_the_nearest_section(mv, top, client):
    plugin_reporter = mv.MVPluginReporter(parent=top, plugin=None, obj=None)
    outer = plugin_reporter.child(Section("outer", logfile="outer.log"))
    inner = outer.child(Section("inner", logfile="inner.log"))
    early = inner.child(Section("early"))
    outer.start()
    early.start()
    inner.start()
    late = inner.child(Section("late"))
    late.start()
    logfiles = [fields.get("logfile") for _, fields in client.calls]
    assert logfiles == ["outer.log", "outer.log", "inner.log", "inner.log"]
    assert plugin_reporter.children == [outer] and inner.children == [early, late]


def test_section_reporter_without_client_or_uid_fails(mv):
    top = type("Top", (), {"parent": None, "client": None})()
    top.children = []
    reporter = mv.MVPluginReporter(parent=top, plugin=None, obj=None)
    with pytest.raises(AttributeError):
        reporter.child(Section("s")).start()
    with pytest.raises(AttributeError):
        reporter.child(object()).start()
