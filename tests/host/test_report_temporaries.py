"""The report files' temporaries: each writer's own, and none left behind when two runs
share a directory, when a file cannot be put in place, or when the server is killed; the
XML files, written with results.json, unseen until they are asked for, and the same as
when they are written alone."""

import os
import signal
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from helpers.varied_reports import REPORTS
from zelkor.reporter import ReportClient, ReportServer, output, protocol
from zelkor.reporter.output import read_results
from zelkor.reporter.service import ReportService
from zelkor.reporter.store import ReportError
from zelkor.results import Errored, Passed


def temporaries(directory):
    return [name for name in os.listdir(directory) if name.endswith(".tmp")]


def service_of(directory, name):
    service = ReportService(str(directory))
    service.op_start("testsuite", {"name": name})
    return service


def test_two_runs_in_one_directory_prepare_and_write_their_own_files(tmp_path):
    """Both report at once: each puts its own whole files in place."""
    first, second = service_of(tmp_path, "first"), service_of(tmp_path, "second")
    first.op_generate_report()
    second.op_generate_report()
    assert first.op_generate_xml() == second.op_generate_xml()
    assert read_results(tmp_path / "results.json")["name"] == "second"
    assert ET.parse(tmp_path / "ResultsDetails.xml").getroot().get("name") == "second"
    ET.parse(tmp_path / "ResultsSummary.xml")
    assert temporaries(tmp_path) == []


@pytest.mark.parametrize("taken, written", [("ResultsDetails.xml", "ResultsSummary.xml"),
                                             ("ResultsSummary.xml", "ResultsDetails.xml")])
def test_files_that_cannot_be_put_in_place_leave_no_temporary(tmp_path, taken, written):
    service = service_of(tmp_path, "job")
    service.op_generate_report()
    os.mkdir(tmp_path / taken)  # its name taken by a folder
    with pytest.raises(ReportError, match=f"^{taken} is not written: IsADirectoryError: "):
        service.op_generate_xml()
    assert temporaries(tmp_path) == []
    # the other one is in place all the same
    ET.parse(tmp_path / written)


def test_a_killed_server_leaves_no_temporary(tmp_path):
    server = ReportServer(runtimedir=tmp_path)
    server.start_server()
    client = ReportClient(socketpath=server._socketpath)
    client.connect()
    try:
        client.start_testsuite(name="job")
        client.start_task(id="Task-1", name="bgp.py")
        client.stop_task(result=Passed)
        client.generate_report()
        os.kill(server._process.pid, signal.SIGKILL)
    finally:
        client.close()
        server.stop_server()
    assert temporaries(tmp_path) == []
    assert read_results(tmp_path / "results.json")["name"] == "job"


def files_without_a_name(pid, directory):
    """The files without a name in `directory` that process `pid` holds open."""
    held = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue
        if target.startswith(f"{directory}/#") and target.endswith(" (deleted)"):
            held.append(target)
    return held


@pytest.mark.parametrize("xml", [True, False], ids=["xml asked for", "no xml"])
def test_a_run_without_xml_takes_no_room_for_it(tmp_path, start_report, xml):
    """On a nearly full disk the room XML files would take can be what results.json
    lacks: a run that will not ask for them has none written."""
    server, client = start_report(tmp_path)
    client.start_testsuite(name="job")
    client.stop_testsuite()
    client.generate_report(xml=xml)
    held = files_without_a_name(server._process.pid, tmp_path)
    assert len(held) == (2 if xml else 0), held


def test_a_server_in_a_run_directory_whose_name_holds_a_line_break(tmp_path, start_report):
    directory = tmp_path / "job\nBcc: x_2026Dec18"
    directory.mkdir()
    _, client = start_report(directory)
    client.start_testsuite(name="job")
    client.stop_testsuite()
    assert read_results(client.generate_report())["name"] == "job"


@pytest.mark.parametrize("changed", [False, True], ids=["same state", "changed since"])
def test_xml_files_written_with_results_json_wait_unseen_for_their_request(tmp_path, changed):
    service = service_of(tmp_path, "job")
    service.op_generate_report()
    assert sorted(os.listdir(tmp_path)) == ["results.json"]
    if changed:
        request = {"op": "add_testsuite_detail", "args": {"detail": "late", "result": Errored}}
        service.handle(protocol.encode(request)[protocol.HEADER.size:])
    service.op_generate_xml()
    assert sorted(os.listdir(tmp_path)) == ["ResultsDetails.xml", "ResultsSummary.xml", "results.json"]
    expected = "errored" if changed else ""
    assert read_results(tmp_path / "results.json")["result"] == (Errored if changed else None)
    assert ET.parse(tmp_path / "ResultsDetails.xml").getroot().get("result") == expected
    assert ET.parse(tmp_path / "ResultsSummary.xml").getroot().get("result") == expected


@pytest.mark.parametrize("name", REPORTS)
def test_xml_files_written_with_results_json_are_those_written_alone(report, tmp_path, name):
    _, client = report
    REPORTS[name](client)
    client.generate_report()
    with_results = [Path(path).read_bytes() for path in client.generate_xml()]
    alone = [Path(path).read_bytes() for path in client.generate_xml()]  # nothing staged now
    assert with_results == alone


def test_without_files_without_a_name_the_xml_files_are_written_when_asked_for(tmp_path, monkeypatch):
    monkeypatch.setattr(output, "_ANONYMOUS", os.O_WRONLY)  # opening the directory fails so
    service = service_of(tmp_path, "job")
    service.op_generate_report()
    assert sorted(os.listdir(tmp_path)) == ["results.json"]
    service.op_generate_xml()
    assert ET.parse(tmp_path / "ResultsDetails.xml").getroot().get("name") == "job"
    assert sorted(os.listdir(tmp_path)) == ["ResultsDetails.xml", "ResultsSummary.xml", "results.json"]
