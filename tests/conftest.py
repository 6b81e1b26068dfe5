import functools
import http.server
import os
import shutil
import signal
import tempfile
import threading

import pytest

from zelkor.configuration import configuration
from zelkor.reporter import ReportClient, ReportServer, protocol

# A suite started in the background of a script or under nohup inherits Ctrl+C, quit
# and hang-up ignored, and every job it starts would keep them ignored. The tests stand
# for a user at a terminal, where all three have their default action.
for _signum, _handler in ((signal.SIGINT, signal.default_int_handler),
                          (signal.SIGQUIT, signal.SIG_DFL),
                          (signal.SIGHUP, signal.SIG_DFL)):
    if signal.getsignal(_signum) == signal.SIG_IGN:
        signal.signal(_signum, _handler)


def _sanitizer_runtime_loaded():
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


# Cases the memory checker cannot run as they mean: marker -> why they are skipped there.
NOT_UNDER_THE_MEMORY_CHECKER = {
    "crashes_on_purpose": "provokes a memory fault, which the memory checker reports and "
                          "turns into exit status 1",
    "measures_memory": "weighs a process's peak memory, which the memory checker's "
                       "quarantine of freed blocks inflates",
}


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "crashes_on_purpose: the case makes a process fault; the memory checker "
        "reports the fault and ends that process in its own way, so the case is skipped "
        "where it runs")
    config.addinivalue_line(
        "markers", "measures_memory: the case weighs a process's peak memory, which the "
        "memory checker inflates, so the case is skipped where it runs")


def pytest_collection_modifyitems(config, items):
    if not _sanitizer_runtime_loaded():
        return
    for item in items:
        for marker, reason in NOT_UNDER_THE_MEMORY_CHECKER.items():
            if item.get_closest_marker(marker):
                item.add_marker(pytest.mark.skip(reason=reason))


@pytest.fixture
def config():
    """The framework configuration, restored after the test."""
    saved = {key: value for key, value in configuration.items()}
    yield configuration
    configuration.clear()
    configuration.update(saved)


@pytest.fixture
def workdir():
    """A short working directory for a whole run (its report socket is made inside it,
    and a socket's path has a small limit), removed after the test."""
    path = tempfile.mkdtemp(prefix="zrj")
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def in_child_as():
    """Runs `action()` in a forked child, as the user `user_id` (none: as the caller),
    and gives the text it returns. Root passes every permission check, so permission
    cases drop to an unprivileged user this way."""

    def run(user_id, action):
        reader, writer = os.pipe()
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                os.close(reader)
                if user_id is not None:
                    os.setgroups([])
                    os.setgid(user_id)
                    os.setuid(user_id)
                os.write(writer, action().encode())
                status = 0
            finally:
                os._exit(status)
        os.close(writer)
        with os.fdopen(reader) as stream:
            output = stream.read()
        assert os.waitpid(pid, 0)[1] == 0
        return output

    return run


@pytest.fixture
def start_report():
    """Starts a report server in a directory and connects a client: gives both.
    Whatever it started is stopped after the test."""
    servers, clients = [], []

    def start(directory):
        servers.append(ReportServer(runtimedir=directory))
        servers[-1].start_server()
        clients.append(ReportClient(socketpath=servers[-1]._socketpath))
        clients[-1].connect()
        return servers[-1], clients[-1]

    yield start
    for client in clients:
        client.close()
    for server in servers:
        server.stop_server()


# A report message bound small enough that tests of what happens past it need no texts of
# many megabytes.
SMALL_MESSAGE_SIZE = 128 * 1024


@pytest.fixture
def small_messages(monkeypatch):
    """Report messages bound to SMALL_MESSAGE_SIZE bytes in this process and in the report
    servers it starts from now on (ask for it before `report`); gives the bound."""
    monkeypatch.setattr(protocol, "MAX_MESSAGE_SIZE", SMALL_MESSAGE_SIZE)
    return SMALL_MESSAGE_SIZE


@pytest.fixture
def report(tmp_path, start_report):
    """A started report server in tmp_path and a connected client; both stopped after."""
    return start_report(tmp_path)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture
def web(tmp_path):
    """A loopback HTTP server of the files in tmp_path/www; gives (that directory, the
    server's base address)."""
    root = tmp_path / "www"
    root.mkdir()
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(QuietHandler, directory=str(root)))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield root, f"http://127.0.0.1:{server.server_port}"
    server.shutdown()
    server.server_close()
    thread.join()


def aliased_yaml(levels, key="bomb"):
    """A YAML mapping of a few hundred bytes whose entry `key` stands, through nested
    aliases, for 10 ** `levels` texts."""
    lines = ["l0: &l0 [x,x,x,x,x,x,x,x,x,x]"]
    for level in range(1, levels):
        lines.append(f"l{level}: &l{level} [" + ",".join([f"*l{level - 1}"] * 10) + "]")
    lines.append(f"{key}: [" + ",".join([f"*l{levels - 1}"] * 10) + "]")
    return "\n".join(lines) + "\n"


@pytest.fixture
def nested_aliases():
    """`aliased_yaml`, for tests in any folder."""
    return aliased_yaml


@pytest.fixture
def alias_bomb():
    """A YAML mapping of less than 500 bytes that stands for 10 ** 9 texts."""
    text = aliased_yaml(8)
    assert len(text) < 500
    return text
