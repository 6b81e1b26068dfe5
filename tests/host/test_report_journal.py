"""The report server's journal: it holds nothing the report masks, a server started
anew takes up only a regular file of the run's own at its name, and a journal that
cannot be written is an error of the run at once that loses nothing once it can be
written again."""

import os
import resource
import signal

import pytest

from zelkor.reporter import server as server_module
from zelkor.reporter.output import read_results
from zelkor.results import Passed

SECRETS = ("hunter2", "s3cret", "t0k3n")


def _journal_bytes(server):
    with open(server._journal, "rb") as stream:
        return stream.read()


def _kill(server):
    os.kill(server._process.pid, signal.SIGKILL)
    server._process.wait(10)


def _sections(client, first, count):
    for number in range(first, first + count):
        client.start_section(id=f"tc{number}", type="Testcase")
        client.stop_section(result=Passed)


def test_the_journal_holds_nothing_the_report_masks(report):
    server, client = report
    client.start_testsuite(name="job", meta={"password": "hunter2",
                                             "lab": "http://ann:s3cret@lab.example/x"})
    client.add_testsuite_extra(auth_key="t0k3n")
    masked = client.details()
    journal = _journal_bytes(server)
    assert journal and not [secret for secret in SECRETS if secret.encode() in journal]
    _kill(server)
    taken_up = client.details()  # from the journal
    assert (taken_up["meta"], taken_up["extra"]) == (masked["meta"], masked["extra"])


@pytest.mark.parametrize("planted", ["named pipe", "link to a forged journal", "second name"])
def test_only_a_regular_journal_of_the_run_is_taken_up(report, tmp_path, planted):
    server, client = report
    client.start_testsuite(name="job")
    client.start_task(id="Task-1", name="real.py")
    client.stop_task(result=Passed)
    forged = tmp_path / "forged"
    forged.write_bytes(_journal_bytes(server))  # a report with the task, said to be another
    os.unlink(server._journal)
    if planted == "named pipe":
        os.mkfifo(server._journal)  # held the take-up until its bound
    elif planted == "link to a forged journal":
        os.symlink(forged, server._journal)
    else:
        os.link(forged, server._journal)
    _kill(server)
    assert client.details()["tasks"] == []
    # the report before the death is lost: what happened waits for the next testsuite
    client.stop_open_contexts()
    client.start_testsuite(name="job, taken up")
    [lost, death] = client.details()["details"]
    assert death == server.deaths[0]
    assert lost.startswith(f"The report journal {server._journal} cannot be read")
    assert lost.endswith("the report before the death is lost")


def test_a_journal_that_cannot_be_written_is_an_error_at_once_and_then_catches_up(report, tmp_path):
    server, client = report
    client.start_testsuite(name="job")
    client.start_task(id="Task-1", name="many.py")
    _sections(client, 0, 10)
    client.details()  # every section answered, so journaled
    size = len(_journal_bytes(server))
    resource.prlimit(server._process.pid, resource.RLIMIT_FSIZE, (size, resource.RLIM_INFINITY))
    _sections(client, 10, 10)  # a full disk, as the journal sees it
    [failure] = client.details()["details"]
    assert failure.startswith(f"The report journal {server._journal} cannot be written")
    assert len(_journal_bytes(server)) == size  # nothing written in part
    resource.prlimit(server._process.pid, resource.RLIMIT_FSIZE,
                     (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    _sections(client, 20, 10)  # room again: what waited is written first
    client.details()
    _kill(server)
    client.stop_task(result=Passed)
    client.stop_testsuite()
    client.generate_report()
    results = read_results(tmp_path / "results.json")
    assert [section["id"] for section in results["tasks"][0]["sections"]] == [
        f"tc{number}" for number in range(30)]
    assert results["details"] == [failure, server.deaths[0]]


def test_a_server_that_ends_slowly_when_told_to_leaves_no_journal(report, monkeypatch):
    """A large report's server may outlast the wait for its end and be killed: the
    files it wrote hold the report, so its journal goes as after any ordinary end."""
    server, client = report
    client.start_testsuite(name="job")
    client.stop_testsuite()
    client.generate_report()
    client.close()
    monkeypatch.setattr(server_module, "STOP_GRACE", 0.1)
    monkeypatch.setattr(server_module, "STOP_TIMEOUT", 0.1)
    journal_path = server._journal
    os.kill(server._process.pid, signal.SIGSTOP)  # as busy as can be
    server.stop_server()
    assert not os.path.exists(journal_path)
