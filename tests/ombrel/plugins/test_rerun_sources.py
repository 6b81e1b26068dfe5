"""Reading an earlier run's rerun report: local files, run archives, and addresses
served by a real loopback HTTP server."""

import base64
import json
import logging
import os
import random
import struct
import tempfile
import zipfile

import pytest

import zelkor.ombrel.utils
from zelkor.ombrel.plugins import rerun
from zelkor.utils import web

from rerun_support import LoopbackServer, load_rerun_plugin

REPORT_TEXT = "Task-1:\n  testcases:\n  - name: tc_a\n    result: FAILED\n  testscript: /s/t.py\n"
REPORT = {"Task-1": {"testcases": [{"name": "tc_a", "result": "FAILED"}], "testscript": "/s/t.py"}}
LOGGER = "zelkor.ombrel.plugins.rerun"
TOKEN = "s3cr3t-t0ken"


@pytest.fixture
def plugin(runtime, tmp_path):
    return load_rerun_plugin(runtime, tmp_path)


@pytest.fixture
def temporary_dir(tmp_path, monkeypatch):
    """The system's temporary directory, for this test only."""
    path = tmp_path / "tmp"
    path.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(path))
    return path


def make_archive(path, members):
    with zipfile.ZipFile(path, "w") as archive:
        for name, text in members.items():
            archive.writestr(name, text)
    return path


def records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


# ---------------------------------------------------------------- local sources


@pytest.mark.parametrize("name, members", [
    ("run.zip", {"rerun.results": REPORT_TEXT, "TaskLog.Task-1": "log"}),
    ("RUN.ZIP", {"rerun.results": REPORT_TEXT}),
    ("run.Zip", {"rerun.results": REPORT_TEXT}),
])
def test_a_local_archive_gives_its_top_level_member(plugin, tmp_path, caplog, name, members):
    path = make_archive(tmp_path / name, members)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert plugin.get_file_rerun_report(str(path)) == REPORT
    assert records(caplog) == []  # a local archive is not announced


@pytest.mark.parametrize("name, text, expected", [
    ("rerun.results", REPORT_TEXT, REPORT),
    ("input.yaml", REPORT_TEXT, REPORT),
    ("empty", "", None),
    ("comments", "# only a comment\n", None),
])
def test_any_other_local_file_is_read_as_yaml(plugin, tmp_path, caplog, name, text, expected):
    (tmp_path / name).write_text(text)
    assert plugin.get_file_rerun_report(str(tmp_path / name)) == expected
    assert records(caplog) == []


@pytest.mark.parametrize("name", ["missing.results", "."])
def test_a_path_that_is_not_a_regular_file_runs_everything(plugin, tmp_path, caplog, name):
    path = os.path.join(tmp_path, name)
    assert plugin.get_file_rerun_report(path) == {}
    assert records(caplog) == [
        ("WARNING", f"Rerun file: {path} does not exist.\nEverything will run.")]


# 218 bytes of nested aliases standing for a million texts
ALIASES = "a: &a [x,x,x,x,x,x,x,x,x,x]\n" + "".join(
    f"{name}: &{name} [{','.join(['*' + inner] * 10)}]\n" for inner, name in zip("abcde", "bcdef"))


@pytest.mark.parametrize("make, error", [
    (lambda d: make_archive(d / "run.zip", {"logs/rerun.results": REPORT_TEXT}), "KeyError"),
    (lambda d: make_archive(d / "run.zip", {"../rerun.results": REPORT_TEXT}), "KeyError"),
    (lambda d: make_archive(d / "run.zip", {"rerun.results": "a: [unclosed"}), "ParserError"),
    (lambda d: d / "run.zip", "BadZipFile"),
    (lambda d: d / "bad.yaml", "ScannerError"),
    (lambda d: make_archive(d / "big.zip", {"rerun.results": "x" * 2048}),
     "ValueError: The archive member rerun.results holds 2048 bytes, more than the 1024 bytes"),
    (lambda d: d / "big.yaml", "ValueError: The rerun file holds 1100 bytes, more than the 1024 bytes"),
    # nested aliases would print as a huge text in the debug log
    (lambda d: d / "aliases.yaml", "the aliases of this document stand for more than 20000 nodes"),
    (lambda d: make_archive(d / "aliases.zip", {"rerun.results": ALIASES}),
     "the aliases of this document stand for more than 20000 nodes"),
])
def test_an_unreadable_local_source_runs_everything(plugin, tmp_path, caplog, monkeypatch, make, error):
    (tmp_path / "run.zip").write_text("not an archive")
    (tmp_path / "bad.yaml").write_text("a: b: c\n\t- x")
    (tmp_path / "big.yaml").write_text("x" * 1100)
    (tmp_path / "aliases.yaml").write_text(ALIASES)
    monkeypatch.setattr(rerun, "MAX_REPORT_SIZE", 1024)
    path = str(make(tmp_path))
    assert plugin.get_file_rerun_report(path) == {}
    warning, everything = [r for r in caplog.records if r.name == LOGGER]
    assert warning.getMessage() == (
        f"Unable to read rerun file: {path}. There might be a problem with the yaml format "
        "or the archive that contains it.")
    assert warning.levelname == "WARNING" and error in caplog.text
    assert (everything.levelname, everything.getMessage()) == ("WARNING", "Everything will run.")


def lying_archive(path, size, declared):
    """A run archive whose member rerun.results unpacks to `size` bytes while its
    headers declare `declared`."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
        with archive.open("rerun.results", "w") as member:
            for _ in range(size // (1024 * 1024)):
                member.write(b"#" * (1024 * 1024))
    data = bytearray(path.read_bytes())
    local = data.index(b"PK\x03\x04")
    central = data.index(b"PK\x01\x02")
    data[local + 22:local + 26] = struct.pack("<I", declared)
    data[central + 24:central + 28] = struct.pack("<I", declared)
    path.write_bytes(bytes(data))
    return path


def peak_memory_kib():
    with open("/proc/self/status") as status:
        return int(next(line for line in status if line.startswith("VmHWM:")).split()[1])


@pytest.mark.measures_memory
def test_an_archive_member_is_never_unpacked_past_the_limit(plugin, tmp_path, caplog, monkeypatch,
                                                             in_child_as):
    """A small archive whose member declares 100 bytes and holds 128 MiB: the declared
    size passes every check, so only what is read can be bounded."""
    monkeypatch.setattr(rerun, "MAX_REPORT_SIZE", 1024)
    path = lying_archive(tmp_path / "bomb.zip", 128 * 1024 * 1024, 100)
    assert path.stat().st_size < 2 * 1024 * 1024

    def read():
        before = peak_memory_kib()
        report = plugin.get_file_rerun_report(str(path))
        return json.dumps([report, peak_memory_kib() - before, caplog.text])

    report, grown_kib, log = json.loads(in_child_as(None, read))
    assert report == {}
    assert "Unable to read rerun file" in log
    assert grown_kib < 32 * 1024  # the 128 MiB were never unpacked at once


# ---------------------------------------------------------------- addresses


@pytest.fixture
def server():
    running = LoopbackServer()
    yield running
    running.close()


@pytest.fixture
def portless_server():
    """A portless_server on the default http port of an address of its own in 127.0.0.0/8: an
    address with a port number never has its user-info taken as a token."""
    host = "127.{}.{}.{}".format(*random.choices(range(1, 255), k=3))
    try:
        running = LoopbackServer(host, 80)
    except OSError as error:
        pytest.skip(f"cannot serve on {host}:80: {error}")
    yield running
    running.close()


def archive_bytes(tmp_path, members):
    return make_archive(tmp_path / "served.zip", members).read_bytes()


def test_an_archive_from_an_address_is_extracted_with_the_token_sent_apart(
        plugin, portless_server, tmp_path, temporary_dir, caplog):
    portless_server.body = archive_bytes(tmp_path, {"rerun.results": REPORT_TEXT})
    with caplog.at_level(logging.INFO, logger=LOGGER):
        report = plugin.get_http_rerun_report(portless_server.address("/runs/1.zip", f"{TOKEN}@"))
    assert report == REPORT
    assert records(caplog) == [("INFO", "Downloading rerun results file"),
                               ("INFO", "Extracting rerun.results file")]
    (path, headers), = portless_server.requests
    assert path == "/runs/1.zip" and headers["Authorization"] == f"Bearer {TOKEN}"
    assert list(temporary_dir.iterdir()) == []


def test_a_plain_rerun_file_from_an_address_is_read_as_yaml(plugin, server, temporary_dir, caplog):
    server.body = REPORT_TEXT.encode()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert plugin.get_http_rerun_report(server.address("/rerun.results")) == REPORT
    assert records(caplog) == [("INFO", "Downloading rerun results file")]
    (_, headers), = server.requests
    assert "Authorization" not in headers
    assert list(temporary_dir.iterdir()) == []


def test_the_token_is_not_carried_on_by_a_redirect(plugin, portless_server, temporary_dir):
    portless_server.body = REPORT_TEXT.encode()
    portless_server.redirects["/first"] = portless_server.address("/moved")
    assert plugin.get_http_rerun_report(portless_server.address("/first", f"{TOKEN}@")) == REPORT
    (_, first), (_, moved) = portless_server.requests
    assert first["Authorization"] == f"Bearer {TOKEN}" and "Authorization" not in moved


@pytest.mark.parametrize("user_info, path, authorization", [
    # an "@" in the path or query is no user-info: the host stays the address's own
    (f"{TOKEN}@", "/users/jane@127.0.0.1/rerun.results", f"Bearer {TOKEN}"),
    ("", "/users/jane@127.0.0.1/rerun.results", None),
    (f"{TOKEN}@", "/rerun.results?owner=jane@127.0.0.1", f"Bearer {TOKEN}"),
])
def test_the_token_comes_from_the_authority_alone(plugin, portless_server, temporary_dir,
                                                  user_info, path, authorization):
    portless_server.body = REPORT_TEXT.encode()
    assert plugin.get_http_rerun_report(portless_server.address(path, user_info)) == REPORT
    (requested, headers), = portless_server.requests
    assert (requested, headers.get("Authorization")) == (path, authorization)


@pytest.mark.parametrize("user_info, pair", [
    # a password in the user-info: no token is taken, the pair goes as basic credentials
    ("ann:pa55@", b"ann:pa55"),
    # a token beside a port number is not taken as a token either
    (f"{TOKEN}@", f"{TOKEN}:".encode()),
])
def test_user_info_that_is_no_token_is_sent_as_credentials_and_never_shown(
        plugin, server, temporary_dir, caplog, user_info, pair):
    server.body = b"- not: [a mapping"  # neither an archive nor YAML: the read fails
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert plugin.get_http_rerun_report(server.address("/r", user_info)) == {}
    (_, headers), = server.requests
    assert headers["Authorization"] == "Basic " + base64.b64encode(pair).decode()
    assert [message for _, message in records(caplog)] == [
        "Downloading rerun results file",
        f"Unable to fetch/read rerun from address {server.address('/r', '***@')}.",
        "Everything will run."]
    assert "pa55" not in caplog.text and TOKEN not in caplog.text
    assert list(temporary_dir.iterdir()) == []


@pytest.mark.parametrize("address, body, error", [
    ("/empty", b"", "ValueError: Empty file - no bytes downloaded"),
    ("/archive", None, "UnicodeDecodeError"),  # no member, then no text either
    ("/big", b"x" * 2048, "/big is longer than 1024 bytes"),
])
def test_an_unreadable_address_runs_everything(plugin, portless_server, tmp_path, temporary_dir, caplog,
                                               monkeypatch, address, body, error):
    monkeypatch.setattr(web, "FETCH_SIZE_LIMIT", 1024)
    portless_server.body = body if body is not None else archive_bytes(tmp_path, {"logs/rerun.results": "x"})
    assert plugin.get_http_rerun_report(portless_server.address(address, f"{TOKEN}@")) == {}
    warning, everything = [r for r in caplog.records if r.name == LOGGER]
    assert warning.getMessage() == f"Unable to fetch/read rerun from address {portless_server.address(address)}."
    assert error in caplog.text and TOKEN not in caplog.text
    assert everything.getMessage() == "Everything will run."
    assert list(temporary_dir.iterdir()) == []


@pytest.mark.parametrize("address, error", [
    # a token over plain http to another host would cross the network in the clear
    (f"http://{TOKEN}@example.invalid/r", "refusing to send credentials over plain http to example.invalid"),
    (f"http://user:{TOKEN}@example.invalid/r", "refusing to send credentials over plain http to example.invalid"),
    (f"http://{TOKEN}\x01@127.0.0.1/r", "the access token holds characters that cannot be sent"),
    (f"http://{TOKEN}@127.0.0.1/\udcff", "UnicodeEncodeError"),  # no text: warned about too
])
def test_credentials_that_cannot_be_sent_safely_are_refused(plugin, temporary_dir, caplog, address, error):
    assert plugin.get_http_rerun_report(address) == {}
    assert error in caplog.text and TOKEN not in caplog.text
    assert list(temporary_dir.iterdir()) == []


def test_an_interrupt_passes_through_and_the_copy_is_removed(plugin, monkeypatch, temporary_dir):
    def interrupted(**kwargs):
        assert os.path.exists(kwargs["filename"])
        raise KeyboardInterrupt

    monkeypatch.setattr(zelkor.ombrel.utils, "download_file_contents", interrupted)
    with pytest.raises(KeyboardInterrupt):
        plugin.get_http_rerun_report("https://host/r")
    assert list(temporary_dir.iterdir()) == []
