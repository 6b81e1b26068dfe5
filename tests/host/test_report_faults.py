"""The report service under faults a whole run seldom reaches: replies larger than a
message, late changes between the report files, nesting past any reader's stack,
clients that never read or share a connection between threads, more held for all
connections than the server holds at once, a server out of descriptors, with the
default SIGPIPE, or whose children stop."""

import contextlib
import json
import os
import resource
import signal
import socket
import threading
import time
import xml.etree.ElementTree as ET

import psutil
import pytest

from zelkor.reporter import ReportError, client as client_module, protocol, service, store
from zelkor.reporter.output import read_results
from zelkor.results import Errored, Failed, Passed

CJK = "\u6f22\u5b57\u306e\u4e3b\u5f35"  # ascii-escaped, each character takes 6 bytes


def half_a_message(bound):
    """A text whose escaped form takes about half a message of `bound` bytes."""
    return (CJK * (bound // 60 + 1))[:bound // 12 - 100]


def _one_task(client, result=Passed, **section_fields):
    client.start_testsuite(name="job")
    client.start_task(id="Task-1", name="long.py")
    client.start_section(id="tc", type="Testcase", **section_fields)
    client.stop_section(result=result)
    client.stop_task(result=result)
    client.stop_testsuite()


def test_every_reply_of_a_stored_report_fits_a_message(small_messages, report):
    """A failure text the server took in one request goes out again in larger
    replies: escaped twice in the details, beside other texts in a section's view."""
    _, client = report
    half = half_a_message(small_messages)
    _one_task(client, Failed.clone(reason=half, data=half), description=half)
    [section] = client.details()["tasks"][0]["sections"]
    assert section["result"].reason == section["result"].data == section["description"] == half

    client.start_task(id="Task-2", name="wide.py")
    client.start_section(id="tc", type="Testcase", name=half, description=half)
    client.add_extra(more=half)
    view = client.get_section()  # three halves: cut to fit, marked
    assert view["name"].startswith(CJK) and "characters cut to fit a report message" in view["name"]


@pytest.mark.parametrize("failure", ["ascii", "cjk"])
def test_a_failure_text_over_a_message_is_cut_and_its_result_travels(small_messages, report,
                                                                    failure):
    _, client = report
    text = "x" * (small_messages * 6 // 5) if failure == "ascii" else CJK * (small_messages // 28)
    _one_task(client, Failed.clone(reason=text, data=text))
    [section] = client.details()["tasks"][0]["sections"]
    assert section["result"] == Failed
    reason = section["result"].reason
    assert reason.startswith(text[:1000]) and reason.endswith(" characters cut to fit a report message]")


def test_the_three_report_files_describe_one_state(report, tmp_path):
    _, client = report
    _one_task(client)
    client.generate_report()
    # a helper process the task left behind still reports
    client.add_testsuite_detail(detail="late failure", result=Errored.clone(reason="late"))
    details_path, summary_path = client.generate_xml()
    results = read_results(tmp_path / "results.json")
    assert str(results["result"]) == "errored" and results["details"] == ["late failure"]
    assert ET.parse(details_path).getroot().get("result") == "errored"
    assert ET.parse(summary_path).getroot().get("result") == "errored"


def test_nesting_past_the_limit_is_refused_and_the_report_still_written(report, tmp_path):
    _, client = report
    client.start_testsuite(name="job")
    client.start_task(id="Task-1", name="deep.py")
    depth = 2
    with pytest.raises(ReportError, match="nest 100 deep at most"):
        for level in range(985):
            client.start_section(id=f"level{level}", type="Step")
            depth += 1
    assert depth == store.MAX_DEPTH
    for _ in range(depth - 2):
        client.stop_section(result=Passed)
    client.stop_task(result=Passed)
    client.stop_testsuite()
    client.generate_report()
    client.generate_xml()
    section = read_results(tmp_path / "results.json")["tasks"][0]
    for _ in range(depth - 2):
        [section] = section["sections"]
    assert section["fullid"].count(".") == depth - 2  # the task, then each level
    assert ET.parse(tmp_path / "ResultsDetails.xml").getroot().find("task") is not None


def test_the_server_refuses_nesting_past_the_limit_from_any_client():
    report = store.Report()
    parent = report.start("testsuite", None, {"name": "job"})
    with pytest.raises(ReportError, match="'level99' was refused"):
        for level in range(985):
            parent = report.start("section", parent, {"id": f"level{level}"})
    report.stop_open_contexts()  # closes all of them, and the testsuite
    assert not report.testsuite().is_open


def test_carriage_returns_and_field_names_come_back_as_given(report, tmp_path):
    _, client = report
    text = "line one\r\nline two\rend"
    _one_task(client, Failed.clone(reason=text))
    client.generate_report()
    details_path, _ = client.generate_xml()
    assert ET.parse(details_path).getroot().find("task/section/reason").text == text
    # a field named as an entry of the report's own would be lost or written twice
    with pytest.raises(ReportError, match=r"\['starttime'\] are the report's own"):
        client.start_task(id="Task-2", starttime="yesterday")

    def unique(pairs):
        keys = [key for key, _ in pairs]
        assert len(keys) == len(set(keys)), keys
        return dict(pairs)

    with pytest.raises(ReportError, match=r"\['sections', 'summary'\] are the report's own"):
        client.add_testsuite_detail(detail="x")  # keeps the connection busy in between
        client.start_plugin(id="p", name="p", type="post_job", sections=[], summary=1)
    client.generate_report()
    json.loads((tmp_path / "results.json").read_text(), object_pairs_hook=unique)


def _rss_mb(pid):
    return psutil.Process(pid).memory_info().rss / 2**20


@pytest.mark.measures_memory
def test_a_client_that_never_reads_its_replies_holds_bounded_memory(report):
    server, client = report
    client.start_testsuite(name="job")
    client.start_plugin(id="p", name="big", type="post_job")
    client.start_section(id="s", type="PluginSection", name="n" * 4_000_000)
    [(ref, _, _)] = [entry for entry in client._stack if entry[1] == "section"]
    before = _rss_mb(server._process.pid)
    requests = 150
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.connect(server._socketpath)
        sock.sendall(protocol.encode({"op": "get", "args": {"ref": ref}}) * requests)
        time.sleep(1)  # the server answers what it may
        grown = _rss_mb(server._process.pid) - before
        replies = [protocol.recv(sock) for _ in range(requests)]
    assert grown < 150, f"the server grew by {grown:.0f} MB"
    assert all(reply["ok"] and len(reply["value"]["name"]) == 4_000_000 for reply in replies)
    assert client.get_section()["name"] == "n" * 4_000_000  # the others are served on


def _sent(sock, request):
    sock.sendall(protocol.encode(request))
    return protocol.recv(sock)


HELD = 24 * 2**20  # what the server below holds for its connections at once


def _connected(stack, server):
    sock = stack.enter_context(socket.socket(socket.AF_UNIX, socket.SOCK_STREAM))
    sock.connect(server._socketpath)
    sock.settimeout(10)  # a refusal comes at once; the others wait for their answer
    return sock


def test_large_requests_past_what_the_server_holds_at_once_are_refused(tmp_path, start_report,
                                                                     monkeypatch):
    """Connections that each send a large request slowly hold the server's memory
    together: past its total, a large request is refused as its head comes, and its
    connection stays in step; room again, it is taken."""
    monkeypatch.setattr(service, "HELD_AT_ONCE", HELD)
    server, client = start_report(tmp_path)
    client.start_testsuite(name="job")
    size = 10 * 2**20
    head = protocol.HEADER.pack(size)
    with contextlib.ExitStack() as stack:
        slow = [_connected(stack, server) for _ in range(2)]
        for sock in slow:
            sock.sendall(head + b" " * 2**18)  # taken in, never finished
        client.details()  # by now the server has taken both heads in
        third = _connected(stack, server)
        third.sendall(head + b" " * 2**10)
        refused = protocol.recv(third)
        assert refused["ok"] is False
        assert refused["error"].startswith(f"a request of {size} bytes was refused: the report "
                                           f"server holds ")
        assert f"takes in no more large ones past {HELD}" in refused["error"]
        third.sendall(b" " * (size - 2**10))  # the rest of it, passed over
        assert _sent(third, {"op": "ping", "args": {}})["ok"]
        client.add_detail(detail="small requests go on")
        slow.pop().close()  # room again
        big = {"op": "add_testsuite_detail", "args": {"detail": "x" * (size - 100)}}
        assert _sent(third, big)["ok"]
    assert "x" * (size - 100) in client.details()["details"]


def test_replies_left_unread_past_what_the_server_holds_refuse_large_replies(tmp_path,
                                                                             start_report,
                                                                             monkeypatch):
    monkeypatch.setattr(service, "HELD_AT_ONCE", HELD)
    server, client = start_report(tmp_path)
    client.start_testsuite(name="job", description="d" * 4_000_000)
    get = {"op": "get", "args": {"ref": 1}}
    with contextlib.ExitStack() as stack:
        unread = _connected(stack, server)
        unread.sendall(protocol.encode(get) * 20)  # some 32 MB of replies, left unread
        client.start_task(id="Task-1", name="check.py")  # changes go on
        other = _connected(stack, server)
        refused = _sent(other, get)
        assert refused["ok"] is False
        assert refused["error"].startswith("get was refused: the report server holds ")
        replies = [protocol.recv(unread) for _ in range(20)]
        assert replies[0]["value"]["description"] == "d" * 4_000_000
        assert {reply["error"].split(":")[0] for reply in replies if not reply["ok"]} == {
            "get was refused"}  # its own, once it held too much
        assert _sent(other, get)["ok"]  # read, they are room again
    client.stop_task(result=Passed)
    assert [task["id"] for task in client.details()["tasks"]] == ["Task-1"]


def test_a_server_out_of_descriptors_refuses_new_connections_at_once(report, monkeypatch):
    """A server that cannot open another descriptor still takes a new connection, with
    one it keeps in reserve, to say so and close it: the client reports that at once,
    where it waited for the reply's time-out; the server does not spin meanwhile, and
    serves new connections once it has descriptors again."""
    server, client = report
    monkeypatch.setattr(client_module, "REPLY_TIMEOUT", 5)
    process = psutil.Process(server._process.pid)
    # The server listens before it serves: once it has answered a connection, and closed
    # it, it holds just the descriptors it serves with, and the limit is set to those.
    with contextlib.ExitStack() as pinged:
        assert _sent(_connected(pinged, server), {"op": "ping", "args": {}})["ok"]
        connected = process.num_fds()
    deadline = time.monotonic() + 10
    while process.num_fds() >= connected:
        assert time.monotonic() < deadline, "the server kept a closed connection"
        time.sleep(0.01)
    limits = process.rlimit(psutil.RLIMIT_NOFILE)
    process.rlimit(psutil.RLIMIT_NOFILE, (process.num_fds(), limits[1]))
    start = {"op": "start", "args": {"kind": "testsuite", "fields": {}}}
    with contextlib.ExitStack() as stack:
        for _ in range(3):
            sock = _connected(stack, server)
            refused = protocol.recv(sock)  # whatever it asks
            assert refused["ok"] is False and refused["closed"] is True
            assert "refused a new connection: it is out of descriptors" in refused["error"]
            assert protocol.recv(sock) is None  # and closed
        another = client_module.ReportClient(socketpath=server._socketpath)
        another.connect()
        with pytest.raises(ReportError, match="start was not made: the report server refused "
                                              "a new connection: it is out of descriptors"):
            another.start_testsuite(name="job")
        cpu = sum(process.cpu_times()[:2])
        time.sleep(1)
        busy = sum(process.cpu_times()[:2]) - cpu
        process.rlimit(psutil.RLIMIT_NOFILE, limits)
        assert _sent(_connected(stack, server), start)["ok"]  # served once descriptors are free
        another.start_testsuite(name="job")
        another.close()
    assert busy < 0.3, f"{busy:.2f} s of CPU in a second of waiting"
    assert server.deaths == []


def test_a_server_started_with_the_default_sigpipe_outlives_a_client_gone(tmp_path, start_report):
    previous = signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # as some launchers leave it
    try:
        server, client = start_report(tmp_path)
    finally:
        signal.signal(signal.SIGPIPE, previous)
    client.start_testsuite(name="job", description="d" * 4_000_000)
    for _ in range(5):  # each asks for a large reply and goes before it comes
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.connect(server._socketpath)
            sock.sendall(protocol.encode({"op": "get", "args": {"ref": 1}}))
    time.sleep(0.5)
    assert client.details()["description"] == "d" * 4_000_000


def test_threads_sharing_a_client_take_turns(report):
    _, client = report
    client.start_testsuite(name="job")
    errors = []

    def finalize(number):
        try:
            for task in range(100):
                client.finalize_task(id=f"Task-{number}-{task}", result=Passed)
                client.add_testsuite_extra(**{f"thread_{number}": task})
        except Exception as error:  # noqa: BLE001  (reported below)
            errors.append(error)

    threads = [threading.Thread(target=finalize, args=(number,)) for number in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    details = client.details()
    assert len(details["tasks"]) == 800
    assert all(details["extra"][f"thread_{number}"] == 99 for number in range(8))


@pytest.mark.parametrize("xml", [True, False])
def test_report_files_need_no_process_of_their_own(tmp_path, start_report, monkeypatch, xml):
    """A process the server forked for the files could stop (SIGSTOP, a stuck
    disk) and hold the job, or fill the disk with files nobody asked for."""
    fork = os.fork
    tests = os.getpid()

    def stopping_fork():
        pid = fork()
        if pid == 0 and os.getppid() != tests:
            os.kill(os.getpid(), signal.SIGSTOP)  # a child of the server stops at once
        return pid

    monkeypatch.setattr(os, "fork", stopping_fork)
    monkeypatch.setattr(client_module, "FILES_TIMEOUT", 10)
    server, client = start_report(tmp_path)
    monkeypatch.undo()
    pid = server._process.pid
    _one_task(client)
    client.generate_report()
    if xml:
        client.generate_xml()
    assert psutil.Process(pid).children() == []
    client.close()
    server.stop_server()
    expected = {"results.json", "ResultsDetails.xml", "ResultsSummary.xml"} if xml else {"results.json"}
    assert set(os.listdir(tmp_path)) == expected


def test_a_report_outlives_its_server(report, tmp_path):
    server, client = report
    client.start_testsuite(name="job")
    client.start_task(id="Task-1", name="first.py")
    client.start_section(id="tc", type="Testcase")
    client.stop_section(result=Passed)
    client.stop_task(result=Passed)
    before = client.details()["tasks"][0]
    os.kill(server._process.pid, signal.SIGKILL)  # the OOM killer, a stray kill
    server._process.wait(10)

    client.finalize_task(id="Task-2", result=Failed, testscript="second.py")  # starts it anew
    client.stop_testsuite()
    client.generate_report()
    client.generate_xml()
    results = read_results(tmp_path / "results.json")
    first, second = results["tasks"]
    assert first == before  # times included
    assert (second["id"], str(second["result"])) == ("Task-2", "failed")
    [death] = server.deaths
    assert "was killed by SIGKILL; found dead at" in death and results["details"] == [death]
    assert str(results["result"]) == "errored"
    assert ET.parse(tmp_path / "ResultsSummary.xml").getroot().get("result") == "errored"
    client.close()
    server.stop_server()
    assert not [name for name in os.listdir(tmp_path) if name.endswith(".journal")]


def test_a_server_that_dies_between_the_report_files_leaves_them_of_one_state(report, tmp_path):
    server, client = report
    _one_task(client)
    client.generate_report()
    os.kill(server._process.pid, signal.SIGKILL)
    server._process.wait(10)
    client.generate_xml()  # asked again of the server started anew
    results = read_results(tmp_path / "results.json")
    assert str(results["result"]) == "errored" and results["details"] == server.deaths
    assert ET.parse(tmp_path / "ResultsSummary.xml").getroot().get("result") == "errored"
    assert ET.parse(tmp_path / "ResultsDetails.xml").getroot().find("task").get("result") == "passed"
