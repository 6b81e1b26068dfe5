"""The report service under faults a whole run seldom reaches: replies larger than a
message, late changes between the report files, nesting past any reader's stack,
clients that never read or share a connection between threads, a server out of
descriptors, with the default SIGPIPE, or whose children stop."""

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

from zelkor.reporter import ReportError, client as client_module, protocol, store
from zelkor.reporter.output import read_results
from zelkor.results import Errored, Failed, Passed

CJK = "\u6f22\u5b57\u306e\u4e3b\u5f35"  # ascii-escaped, each character takes 6 bytes
# A text whose escaped form takes about half a message.
HALF_A_MESSAGE = (CJK * (protocol.MAX_MESSAGE_SIZE // 60 + 1))[:protocol.MAX_MESSAGE_SIZE // 12 - 100]


def _one_task(client, result=Passed, **section_fields):
    client.start_testsuite(name="job")
    client.start_task(id="Task-1", name="long.py")
    client.start_section(id="tc", type="Testcase", **section_fields)
    client.stop_section(result=result)
    client.stop_task(result=result)
    client.stop_testsuite()


def test_every_reply_of_a_stored_report_fits_a_message(report):
    """A failure text the server took in one request goes out again in larger
    replies: escaped twice in the details, beside other texts in a section's view."""
    _, client = report
    _one_task(client, Failed.clone(reason=HALF_A_MESSAGE, data=HALF_A_MESSAGE),
              description=HALF_A_MESSAGE)
    [section] = client.details()["tasks"][0]["sections"]
    assert section["result"].reason == section["result"].data == section["description"] == HALF_A_MESSAGE

    client.start_task(id="Task-2", name="wide.py")
    client.start_section(id="tc", type="Testcase", name=HALF_A_MESSAGE, description=HALF_A_MESSAGE)
    client.add_extra(more=HALF_A_MESSAGE)
    view = client.get_section()  # three halves: cut to fit, marked
    assert view["name"].startswith(CJK) and "characters cut to fit a report message" in view["name"]


@pytest.mark.parametrize("failure", ["ascii", "cjk"])
def test_a_failure_text_over_a_message_is_cut_and_its_result_travels(report, failure):
    _, client = report
    text = "x" * 20_000_000 if failure == "ascii" else CJK * 600_000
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


def test_a_server_out_of_descriptors_waits_without_spinning(report):
    server, client = report
    process = psutil.Process(server._process.pid)
    limits = process.rlimit(psutil.RLIMIT_NOFILE)
    process.rlimit(psutil.RLIMIT_NOFILE, (process.num_fds() + 1, limits[1]))
    with contextlib.ExitStack() as stack:
        waiting = []
        for _ in range(3):
            sock = stack.enter_context(socket.socket(socket.AF_UNIX, socket.SOCK_STREAM))
            sock.connect(server._socketpath)  # queued while the server cannot take it
            waiting.append(sock)
        time.sleep(0.3)
        cpu = sum(process.cpu_times()[:2])
        time.sleep(1)
        busy = sum(process.cpu_times()[:2]) - cpu
        process.rlimit(psutil.RLIMIT_NOFILE, limits)
        waiting[-1].sendall(protocol.encode({"op": "start", "args": {"kind": "testsuite", "fields": {}}}))
        waiting[-1].settimeout(10)
        assert protocol.recv(waiting[-1])["ok"]  # served once descriptors are free
    assert busy < 0.3, f"{busy:.2f} s of CPU in a second of waiting"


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
