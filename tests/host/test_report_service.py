"""The report service under load and faults: bounded messages, connections served
apart, clients in step after interrupts, socket files of others left alone, and a
server that ends with the process that started it."""

import json
import math
import os
import signal
import socket
import subprocess
import sys
import textwrap
import time
import xml.etree.ElementTree as ET

import psutil
import pytest

from zelkor.reporter import ReportClient, ReportError, ReportServer, client as client_module, protocol
from zelkor.reporter.output import read_results
from zelkor.results import Failed, Passed


def test_a_report_larger_than_any_message(small_messages, report, tmp_path):
    _, client = report
    client.start_testsuite(name="job")
    client.start_task(id="Task-1", name="long.py")
    client.start_section(id="tc", type="Testcase")
    name = "n" * (small_messages // 1700)  # the steps' names take four messages
    for number in range(7_000):
        client.start_section(id=str(number), type="Step", name=f"{number}{name}")
        client.stop_section(result=Passed)
    client.stop_section(result=Passed)
    client.stop_task(result=Passed)
    client.stop_testsuite()

    details = client.details()
    steps = details["tasks"][0]["sections"][0]["sections"]
    assert len(steps) == 7_000 and steps[-1]["name"] == f"6999{name}"
    client.generate_report()
    details_path, _ = client.generate_xml()
    assert len(read_results(tmp_path / "results.json")["tasks"][0]["sections"][0]["sections"]) == 7_000
    assert len(ET.parse(details_path).getroot().find("task").find("section").findall("section")) == 7_000


def test_an_interrupted_call_does_not_shift_the_next_reply(report, monkeypatch):
    _, client = report
    client.start_testsuite(name="job")
    client.start_plugin(id="p", name="plugin", type="PreJobPlugin")
    client.start_section(id="first", type="PluginSection")
    receive = protocol.recv

    def interrupted(sock):
        monkeypatch.setattr(protocol, "recv", receive)
        raise KeyboardInterrupt  # Ctrl+C between the request and its reply

    monkeypatch.setattr(protocol, "recv", interrupted)
    with pytest.raises(KeyboardInterrupt):
        client.get_section()
    client.stop_section(result=Failed)
    client.start_section(id="second", type="PluginSection")
    assert client.get_section()["id"] == "second"
    assert client.details()["name"] == "job"


def test_a_connection_that_never_reads_holds_up_only_itself(report):
    server, client = report
    client.start_testsuite(name="job")
    request = protocol.encode({"op": "get", "args": {"ref": 1}})
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as greedy:
        greedy.connect(server._socketpath)
        greedy.setblocking(False)
        sent = 0
        with pytest.raises(BlockingIOError):
            while sent < 1 << 30:  # until both sides' buffers are full
                sent += greedy.send(request * 64)
        started = time.monotonic()
        for number in range(50):
            client.start_task(id=f"Task-{number}", name="t.py")
            client.stop_task(result=Passed)
        assert time.monotonic() - started < 5
    assert len(client.details()["tasks"]) == 50


def test_a_stopped_server_gives_a_clear_error_in_bounded_time(report, monkeypatch):
    server, client = report
    client.start_testsuite(name="job")
    monkeypatch.setattr(client_module, "REPLY_TIMEOUT", 0.5)
    # In a process group of its own: a stopped member of the test's group is continued by
    # the system when another member's end leaves that group orphaned.
    os.setpgid(server._process.pid, 0)
    os.kill(server._process.pid, signal.SIGSTOP)
    try:
        started = time.monotonic()
        with pytest.raises(ReportError, match="did not answer add_testsuite_extra within 0.5 seconds"):
            client.add_testsuite_extra(suite_id="S1")
        assert time.monotonic() - started < 5
    finally:
        os.kill(server._process.pid, signal.SIGCONT)
    assert client.details()["extra"] == {"suite_id": "S1"}  # a new conversation


def test_a_users_report_sock_file_is_left_alone(tmp_path, start_report):
    (tmp_path / "report.sock").write_text("my notes\n")
    server, client = start_report(tmp_path)
    try:
        assert server._socketpath != str(tmp_path / "report.sock")
        client.start_testsuite(name="job")
        client.stop_testsuite()
        client.generate_report()
    finally:
        client.close()
        server.stop_server()
    assert (tmp_path / "report.sock").read_text() == "my notes\n"
    assert not os.path.exists(server._socketpath)


def test_two_runs_in_one_directory_each_keep_their_report(tmp_path, start_report):
    first, first_client = start_report(tmp_path)
    second, second_client = start_report(tmp_path)
    try:
        assert first._socketpath != second._socketpath
        for client, name in ((first_client, "first"), (second_client, "second")):
            client.start_testsuite(name=name)
        first_client.close()
        first.stop_server()
        assert os.path.exists(second._socketpath)
        second_client.stop_testsuite()
        assert second_client.details()["name"] == "second"
    finally:
        second_client.close()
        second.stop_server()
    assert os.listdir(tmp_path) == []


SERVER_OF_A_KILLED_JOB = textwrap.dedent("""
    import os, sys, time
    from zelkor.reporter import ReportServer
    server = ReportServer(runtimedir=sys.argv[1])
    server.start_server()
    if os.fork() == 0:  # a task: it holds whatever the job process held
        time.sleep(60)
        os._exit(0)
    print(server._process.pid, flush=True)
    time.sleep(60)
""")


def test_the_server_ends_when_its_job_process_is_killed(tmp_path):
    job = subprocess.Popen([sys.executable, "-c", SERVER_OF_A_KILLED_JOB, str(tmp_path)],
                           stdout=subprocess.PIPE, text=True)
    server = psutil.Process(int(job.stdout.readline()))
    task = [child for child in psutil.Process(job.pid).children() if child.pid != server.pid]
    try:
        job.kill()
        job.wait()
        server.wait(timeout=5)
        assert not os.path.exists(tmp_path / "report.sock")
    finally:
        for process in task:
            process.kill()


def test_user_data_travels_as_itself(report, tmp_path):
    _, client = report
    tagged = {"__result__": "passed", "__datetime__": "2020-01-01T00:00:00", "__mapping__": []}
    client.start_testsuite(name="job")
    client.start_task(id="Task-1", name="t.py")
    client.start_section(id="tc", type="Testcase")
    client.stop_section(result=Failed.clone(reason="bad", data={"seen": tagged, ("r1", 2): "tuple key",
                                                                "ratio": math.nan}))
    client.stop_task(result=Failed)
    client.stop_testsuite()
    data = client.details()["tasks"][0]["sections"][0]["result"].data
    assert data == {"seen": tagged, "('r1', 2)": "tuple key", "ratio": "nan"}
    client.generate_report()

    def refuse(constant):
        raise ValueError(constant)

    with open(tmp_path / "results.json", encoding="utf-8") as stream:
        json.load(stream, parse_constant=refuse)  # strict JSON: no NaN


@pytest.mark.parametrize("text", ["Task-1.c7", "", "quote \" backslash \\ é \ud800 \x00"])
def test_a_reply_of_a_text_is_the_frame_of_any_reply(text):
    assert protocol.encode_text_reply(text) == protocol.encode({"ok": True, "value": text})
    assert protocol.loads(protocol.encode_text_reply(text)[4:].decode()) == {"ok": True, "value": text}


def test_any_text_makes_well_formed_files(report, tmp_path):
    _, client = report
    text = "\x1b[31mred\x1b[0m, NUL \x00, byte " + b"\xff".decode("utf-8", "surrogateescape") + " <&>\""
    client.start_testsuite(name="job")
    client.start_task(id="Task-1", name=text)
    client.start_section(id="tc", type="Testcase", name=text)
    client.stop_section(result=Failed.clone(reason=text))
    client.stop_task(result=Failed)
    client.add_detail(detail=text)
    client.stop_testsuite()
    client.generate_report()
    details_path, summary_path = client.generate_xml()

    visible = "\\x1b[31mred\\x1b[0m, NUL \\x00, byte \\xff <&>\""
    task = ET.parse(details_path).getroot().find("task")
    assert task.get("name") == visible and task.find("detail").text == visible
    assert task.find("section").find("reason").text == visible
    ET.parse(summary_path)
    results = json.loads((tmp_path / "results.json").read_bytes().decode("utf-8"))
    assert results["tasks"][0]["sections"][0]["name"] == text.replace(
        b"\xff".decode("utf-8", "surrogateescape"), "\\xff")
    files = [name for name in os.listdir(tmp_path) if not name.endswith(".journal")]
    assert sorted(files) == ["ResultsDetails.xml", "ResultsSummary.xml", "report.sock", "results.json"]


def test_a_refused_section_of_a_task_is_raised_by_the_next_call_that_waits(report):
    _, client = report
    client.start_testsuite(name="job")
    client.start_task(id="Task-1", name="t.py")
    client.start_section(id="tc", type="Testcase")
    client.stop_section(result="passed")  # not a result object: refused by the server
    client.start_section(id="tc2", type="Testcase")
    client.stop_section(result=Passed)
    with pytest.raises(ReportError, match="a result must be a result object, not 'passed'"):
        client.stop_task(result=Passed)
    task = client.details()["tasks"][0]  # the conversation stayed in step
    assert [(s["id"], s["result"]) for s in task["sections"]] == [("tc", None), ("tc2", Passed)]
    assert task["result"] == Passed


def test_a_file_that_cannot_be_written_whole_is_not_written(tmp_path):
    from zelkor.reporter import output
    from zelkor.reporter.store import Report

    report = Report()
    report.start("testsuite", None, {"name": "job"})
    output.write_results(tmp_path, report)
    before = (tmp_path / "results.json").read_text()

    class Broken(Report):
        def events(self, bare_leaves=False):
            yield from super().events(bare_leaves)
            raise OSError("disk full")

    broken = Broken()
    broken.start("testsuite", None, {"name": "other"})
    with pytest.raises(OSError, match="disk full"):
        output.write_results(tmp_path, broken)
    with pytest.raises(output.FilesNotWritten,
                       match="^ResultsDetails.xml is not written: OSError: disk full$"):
        output.write_xml(tmp_path, broken)
    assert (tmp_path / "results.json").read_text() == before  # the last whole file stays
    # no temporary file left; the summary, which does not take the failed walk, is there
    assert sorted(os.listdir(tmp_path)) == ["ResultsSummary.xml", "results.json"]


def _report_with_one_task(client, result):
    client.start_testsuite(name="job")
    client.start_task(id="Task-1", name="bgp.py")
    client.stop_task(result=result)


def test_xml_files_not_asked_for_are_not_left_behind(tmp_path, start_report):
    server, client = start_report(tmp_path)
    _report_with_one_task(client, Passed)
    client.generate_report()
    client.close()
    server.stop_server()
    assert sorted(os.listdir(tmp_path)) == ["results.json"]


def _signal_set(pid, field):
    """The signals of a `field` ("SigIgn", "SigCgt") line of the process's status."""
    with open(f"/proc/{pid}/status") as status:
        mask = int(next(line for line in status if line.startswith(field + ":")).split()[1], 16)
    return {signum for signum in signal.Signals if mask & (1 << (signum - 1))}


def test_the_forked_server_keeps_nothing_of_the_job(tmp_path, start_report):
    """A descriptor of the job (another server's input among them) or a signal handler
    of the job stays the job's: the server holds its standard streams and what it opens."""
    (tmp_path / "first").mkdir()
    (tmp_path / "second").mkdir()
    previous = signal.signal(signal.SIGUSR2, lambda *_: None)
    try:
        with open(tmp_path / "job.log", "w"):
            start_report(tmp_path / "first")  # its input is a pipe the second must not hold
            second, _ = start_report(tmp_path / "second")
    finally:
        signal.signal(signal.SIGUSR2, previous)
    pid = second._process.pid
    held = [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")
            if int(fd) > 2]
    # sockets, its journal, and once it serves the selector and a descriptor in reserve
    assert {link for link in held if not link.startswith("socket:")} <= {
        "anon_inode:[eventpoll]", second._journal, os.devnull}
    assert {signal.SIGINT, signal.SIGTERM, signal.SIGHUP} <= _signal_set(pid, "SigIgn")
    assert signal.SIGUSR2 not in _signal_set(pid, "SigCgt")
    assert psutil.Process(pid).name() == "zelkor-report"
