"""A report server that dies while its clients work: the server is started anew from
its journal (again when that start dies too, else the job keeps the report itself),
every request a client sent and never had answered goes to the new server, each
made once, and every death is recorded once."""

import os
import pwd
import signal
import socket
import xml.etree.ElementTree as ET

import pytest

from zelkor.reporter import ReportError, client as client_module, protocol, service
from zelkor.reporter.output import read_results
from zelkor.results import Failed, Passed


def _kill(server):
    os.kill(server._process.pid, signal.SIGKILL)


def _one_task(client, task_id="Task-1"):
    client.start_task(id=task_id, name="check.py")
    client.start_section(id="tc", type="Testcase")
    client.stop_section(result=Passed)
    client.stop_task(result=Passed)


def _written(client, tmp_path):
    client.stop_testsuite()
    client.generate_report()
    client.generate_xml()
    results = read_results(tmp_path / "results.json")
    assert ET.parse(tmp_path / "ResultsSummary.xml").getroot().get("result") == "errored"
    return results


def test_a_death_whose_end_shows_late_is_found(report, tmp_path):
    """The kernel closes a killed process's pipes a moment after its socket: a client
    that lost its connection waits for that end, and a process that lingers without
    answering is ended and replaced."""
    server, client = report
    client.start_testsuite(name="job")
    _one_task(client)
    lingering_output = os.open(f"/proc/{server._process.pid}/fd/1", os.O_WRONLY)
    try:
        _kill(server)
        assert [task["id"] for task in client.details()["tasks"]] == ["Task-1"]
    finally:
        os.close(lingering_output)
    results = _written(client, tmp_path)
    [death] = server.deaths
    assert "was killed by SIGKILL" in death and results["details"] == [death]


class _KillAfterReply:
    """Kills the server once the reply to the `nth` waiting call of `op` is ready
    to be read: the server took the request, the client never saw it taken."""

    def __init__(self, server, client, op, nth=1):
        self.server, self.client, self.op, self.left = server, client, op, nth
        self.recv = protocol.recv

    def __call__(self, sock):
        if self.left and self.last_op(sock) == self.op:
            self.left -= 1
            if not self.left:
                socket.socket.recv(sock, 1, socket.MSG_PEEK)  # the reply is there
                _kill(self.server)
                self.server._process.wait(10)
        return self.recv(sock)

    def last_op(self, sock):
        unanswered = self.client._unanswered
        return unanswered and protocol.decode(unanswered[-1][protocol.HEADER.size:])["op"]


@pytest.mark.parametrize("op, call", [
    ("add_detail", lambda client: client.add_detail(detail="link flapped")),
    ("add_testsuite_extra", lambda client: client.add_testsuite_extra(suite_id="S-1")),
    ("finalize_task", lambda client: client.finalize_task(id="Task-2", result=Failed,
                                                           testscript="second.py")),
])
def test_a_request_taken_by_a_server_that_then_died_is_made_once(report, tmp_path, monkeypatch,
                                                                 op, call):
    server, client = report
    client.start_testsuite(name="job")
    _one_task(client)
    killer = _KillAfterReply(server, client, op)
    monkeypatch.setattr(protocol, "recv", killer)
    call(client)
    monkeypatch.undo()
    results = _written(client, tmp_path)
    assert len(server.deaths) == 1 and server.deaths[0] in results["details"]
    if op == "add_detail":  # to the task the client reported last
        assert results["tasks"][0]["details"] == ["link flapped"]
    elif op == "add_testsuite_extra":
        assert results["extra"] == {"suite_id": "S-1"}
    else:
        assert [(task["id"], str(task["result"])) for task in results["tasks"]] == [
            ("Task-1", "passed"), ("Task-2", "failed")]


def test_a_paged_read_cut_by_a_death_is_read_again_whole(tmp_path, start_report, monkeypatch):
    monkeypatch.setattr(service, "DETAILS_PIECE", 100)  # the details come in many pieces
    server, client = start_report(tmp_path)
    client.start_testsuite(name="job")
    for number in range(3):
        _one_task(client, f"Task-{number}")
    expected = client.details()
    killer = _KillAfterReply(server, client, "details_read")
    monkeypatch.setattr(protocol, "recv", killer)
    got = client.details()
    assert len(server.deaths) == 1
    assert got["tasks"] == expected["tasks"]


@pytest.mark.parametrize("when", ["the server took some", "the server is up again"])
def test_sections_posted_across_a_death_are_each_made_once(report, tmp_path, monkeypatch, when):
    """A task's sections go without waiting for their replies: those the dead server
    took and those it never read go again, before any sent later; each is in the
    report once."""
    server, client = report
    monkeypatch.setattr(client_module, "REPLY_TIMEOUT", 10)
    client.start_testsuite(name="job")
    client.start_task(id="Task-1", name="many.py")
    for number in range(100):
        if number == 50 and when == "the server is up again":
            _kill(server)
            client.start_section(id=f"tc{number}", type="Testcase")  # to the dead one
            server._process.wait(10)
            assert server.revive()
            client.stop_section(result=Passed)  # on a new connection
            continue
        client.start_section(id=f"tc{number}", type="Testcase")
        client.stop_section(result=Passed)
    if when == "the server took some":
        monkeypatch.setattr(protocol, "recv", _KillAfterReply(server, client, "stop"))
    client.stop_task(result=Passed)
    monkeypatch.undo()
    [task] = _written(client, tmp_path)["tasks"]
    assert [section["id"] for section in task["sections"]] == [f"tc{number}" for number in range(100)]
    assert str(task["result"]) == "passed" and len(server.deaths) == 1


DIES_IN_TAKE_UP = '''
import os, signal
from zelkor.reporter import service

take_up = service.ReportService.take_up


def dying_take_up(self, path):
    marker = {marker!r}
    if os.getpid() != {pid} and ({always!r} or not os.path.exists(marker)):
        open(marker, "w").close()
        os.kill(os.getpid(), signal.SIGKILL)
    take_up(self, path)
'''


@pytest.mark.parametrize("always", [False, True], ids=["second start", "no server at all"])
def test_a_death_during_the_take_up_is_one_more_death(report, tmp_path, monkeypatch, always):
    server, client = report
    client.start_testsuite(name="job")
    _one_task(client)
    namespace = {}
    exec(DIES_IN_TAKE_UP.format(marker=str(tmp_path / "died once"), always=always, pid=os.getpid()),
         namespace)
    # the servers started anew are forked from this process: they take the report up so
    monkeypatch.setattr(service.ReportService, "take_up", namespace["dying_take_up"])
    _kill(server)
    _one_task(client, "Task-2")
    results = _written(client, tmp_path)
    assert [task["id"] for task in results["tasks"]] == ["Task-1", "Task-2"]
    assert len(server.deaths) == (4 if always else 2)
    assert "while it took up the report" in server.deaths[1]
    assert results["details"] == server.deaths
    assert (server.local is not None) == always


def test_a_change_sent_again_is_made_once_also_after_a_take_up(tmp_path):
    """The numbers of the changes travel in the journal: a server that took the
    report up knows which changes it holds."""
    journal_path = tmp_path / "journal"
    journal_path.touch()
    first = service.ReportService(str(tmp_path))
    first.keep_journal(str(journal_path))
    frames = [protocol.encode({"op": "start", "from": "task", "seq": 1,
                               "args": {"kind": "testsuite", "fields": {"name": "job"}}}),
              protocol.encode({"op": "add_detail", "from": "task", "seq": 2,
                               "args": {"ref": None, "detail": "once"}})]
    for frame in frames:
        first.handle(frame[protocol.HEADER.size:])
    first.flush_journal()
    second = service.ReportService(str(tmp_path))
    second.take_up(str(journal_path))
    replies = [protocol.decode(second.handle(frame[protocol.HEADER.size:])[protocol.HEADER.size:])
               for frame in frames]
    assert replies == [{"ok": True, "value": None}, {"ok": True, "value": None}]
    assert second.report.testsuite().details == ["once"]
    refused = protocol.decode(second.handle(protocol.encode(
        {"op": "add_detail", "from": "task", "seq": "2", "args": {"ref": None, "detail": "x"}})
        [protocol.HEADER.size:])[protocol.HEADER.size:])
    assert not refused["ok"] and "numbered" in refused["error"]


def test_a_client_of_another_process_waits_for_the_server_started_anew(report):
    """A task's process cannot start the server: it waits for the job's process to."""
    server, client = report
    client.start_testsuite(name="job")
    client.enable_forked()
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(writer)
            os.read(reader, 1)  # the server is dead by now
            _one_task(client, "Task-2")
            status = 0
        finally:
            os._exit(status)
    os.close(reader)
    _kill(server)
    server._process.wait(10)
    os.close(writer)
    assert server.revive()
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    assert [task["id"] for task in client.details()["tasks"]] == ["Task-2"]


@pytest.mark.skipif(os.geteuid() != 0, reason="serving as another user needs root")
def test_a_socket_another_user_serves_gets_nothing(workdir):
    """A socket planted at the report socket's name by another local user: the client
    sees who serves it and sends nothing there."""
    other = pwd.getpwnam("nobody").pw_uid
    os.chmod(workdir, 0o777)
    socketpath = os.path.join(workdir, "report.sock")
    ready_reader, ready_writer = os.pipe()
    heard_reader, heard_writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.setgroups([])
            os.setgid(other)
            os.setuid(other)
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as planted:
                planted.bind(socketpath)
                os.chmod(socketpath, 0o777)
                planted.listen(1)
                os.write(ready_writer, b"x")
                connection, _ = planted.accept()
                connection.settimeout(10)
                os.write(heard_writer, connection.recv(1 << 16) or b"nothing")
            status = 0
        finally:
            os._exit(status)
    os.close(ready_writer)
    os.close(heard_writer)
    assert os.read(ready_reader, 1) == b"x"
    client = client_module.ReportClient(socketpath=socketpath)
    with pytest.raises(ReportError, match=f"served by another user \\(uid {other}\\)"):
        client.connect()
    assert os.read(heard_reader, 1 << 16) == b"nothing"
    os.waitpid(pid, 0)


def test_a_server_that_cannot_start_again_records_its_one_death(report, tmp_path, monkeypatch):
    """Every start in place of the dead server fails (its socket cannot be made, as in
    a run directory that can no longer be written): the job keeps the report itself,
    and the one death is recorded once."""
    server, client = report
    client.start_testsuite(name="job")
    _one_task(client)

    def unwritable(socketpath):
        raise PermissionError(13, "Permission denied", socketpath)

    monkeypatch.setattr(service, "listen_at", unwritable)  # the starts fork from here
    _kill(server)
    _one_task(client, "Task-2")
    results = _written(client, tmp_path)
    assert server.local is not None
    [death] = server.deaths
    assert results["details"] == [death]
    assert [task["id"] for task in results["tasks"]] == ["Task-1", "Task-2"]
