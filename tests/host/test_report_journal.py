"""The report server's journal: it holds nothing the report masks, a server started
anew takes up only a regular file of the run's own at its name, a journal cut or
written over by something else costs only the records it spoiled, and a journal that
cannot be written is an error of the run at once that loses nothing once it can be
written again."""

import json
import os
import resource
import signal

import pytest

from zelkor.reporter import journal, server as server_module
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


def _numbered_journal(path, sizes):
    """A journal of a record for each of `sizes`, each a request of about that size
    naming its number; gives where each record begins and where the file ends."""
    path.touch()
    kept = journal.Journal(str(path))
    starts = []
    for number, size in enumerate(sizes):
        starts.append(path.stat().st_size)
        kept.record(float(number), number, json.dumps({"number": number, "fill": "x" * size}).encode())
        kept.flush()
    kept.close()
    return starts + [path.stat().st_size]


def _append_records(path, numbers):
    kept = journal.Journal(str(path))
    for number in numbers:
        kept.record(float(number), number, json.dumps({"number": number}).encode())
    kept.flush()
    kept.close()


def _cut(path, at):
    os.truncate(path, at)


def _write_over(path, at, data):
    with open(path, "r+b") as stream:
        stream.seek(at)
        stream.write(data)


# Record 4 is longer than all that is appended after a cut in it: its head says it
# ends past the end of the file.
SIZES = [10, 20, 30, 40, 5000, 60, 70, 80, 90, 100]
DAMAGES = {
    # damage: (what is done to the journal given where its records begin,
    #          the numbers read, the stretches lost (as record and bytes from its start))
    "a long record cut, then more written": (
        lambda path, at: (_cut(path, at[4] + 30), _append_records(path, [10, 11])),
        [0, 1, 2, 3, 10, 11], [(4, 30)]),
    "a short record cut, then more written": (
        lambda path, at: (_cut(path, at[2] + 20), _append_records(path, [10, 11])),
        [0, 1, 10, 11], [(2, 20)]),
    "a request written over": (
        lambda path, at: _write_over(path, at[6] + 40, b"#####"),
        [0, 1, 2, 3, 4, 5, 7, 8, 9], [(6, None)]),
    "a record's head written over": (
        lambda path, at: _write_over(path, at[3], b"\0" * 8),
        [0, 1, 2, 4, 5, 6, 7, 8, 9], [(3, None)]),
    "bytes of no record at the end": (
        lambda path, at: _write_over(path, at[10], b"no record"),
        list(range(10)), [(10, 9)]),
    "the last record cut short, as its writer's death leaves it": (
        lambda path, at: _cut(path, at[9] + 50),
        list(range(9)), []),
}


@pytest.mark.parametrize("read_size", [7, journal.READ_SIZE])
@pytest.mark.parametrize("damage", DAMAGES)
def test_a_damaged_journal_loses_only_the_records_it_spoiled(tmp_path, monkeypatch, damage,
                                                             read_size):
    do, numbers, lost = DAMAGES[damage]
    path = tmp_path / "journal"
    at = _numbered_journal(path, SIZES)
    do(path, at)
    monkeypatch.setattr(journal, "READ_SIZE", read_size)  # records across many reads
    reading = journal.Reading(str(path))
    assert [(next_ref, json.loads(payload)["number"]) for _, next_ref, payload in reading] == [
        (number, number) for number in numbers]
    assert reading.lost == [(at[record], size if size is not None else at[record + 1] - at[record])
                            for record, size in lost]


def test_a_journal_cut_by_something_else_costs_what_the_death_message_says(report, tmp_path):
    server, client = report
    client.start_testsuite(name="job")
    client.start_task(id="Task-1", name="before.py")
    _sections(client, 0, 3)
    client.stop_task(result=Passed)
    client.details()  # every change answered, so journaled
    cut_at = len(_journal_bytes(server))
    client.start_task(id="Task-2", name="cut.py")
    _sections(client, 0, 3)
    client.stop_task(result=Passed)
    client.details()
    os.truncate(server._journal, cut_at + 10)  # a clean-up gone wrong, say
    client.start_task(id="Task-3", name="after.py")
    _sections(client, 0, 3)
    client.stop_task(result=Passed)
    client.details()
    _kill(server)
    client.stop_testsuite()
    client.generate_report()
    results = read_results(tmp_path / "results.json")
    assert [(task["id"], len(task["sections"])) for task in results["tasks"]] == [
        ("Task-1", 3), ("Task-3", 3)]
    [death] = server.deaths
    assert results["details"] == [death]
    assert "was killed by SIGKILL; found dead at" in death
    assert (f"the journal was cut: 10 bytes of it held no whole change (bytes {cut_at} to "
            f"{cut_at + 9}), and the changes recorded there are lost") in death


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
    assert server.journal_failures == [failure]  # for the mail, told by the dead server
    assert "Its journal could not always be written" in server.deaths[0]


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
