"""The live log viewer plugin: its options, the viewer child and the exec at exit."""

import argparse
import json
import os
import signal
import socket
import stat
import subprocess
import sys
import textwrap
import time
import types
import urllib.error
import urllib.request
import zipfile
from pathlib import Path

import pytest

from zelkor.ombrel.plugins import logs
from zelkor.ombrel.plugins.logs import LiveviewPlugin
from zelkor.ombrel.plugins.stages import PluginStage

from helpers.options import option_table

WAIT = 30

# ---------------------------------------------------------------- options

OPTIONS = [
    # legacy form, new form, destination, default, metavar, help
    ("-liveview", "--liveview", "liveview", False, None,
     "Starts a liveview server in a separate process"),
    ("-liveview_host", "--liveview-host", "liveview_host", "localhost", "HOST",
     "Specify host for liveview server. Default is localhost"),
    ("-liveview_port", "--liveview-port", "liveview_port", "", "PORT",
     "Specify port for liveview server."),
    ("-liveview_hostname", "--liveview-hostname", "liveview_hostname", "", "HOSTNAME",
     "Displayed hostname for liveview."),
    ("-liveview_displayed_url", "--liveview-displayed-url", "liveview_displayed_url", "", None,
     "Displayed url for liveview, for example, http://<liveview_hostname>:<port>"),
    ("-liveview_keepalive", "--liveview-keepalive", "liveview_keepalive", False, None,
     "Keep log viewer server alive after the run finishes."),
    ("-liveview_callback_url", "--liveview-callback-url", "liveview_callback_url", None, None,
     "Specify quendal callback url for jenkins run."),
    ("-liveview_callback_token", "--liveview-callback-token", "liveview_callback_token", None, None,
     "Specify quendal token for jenkins run."),
]


@pytest.mark.parametrize("legacy_cli", [True, False, None], ids=["legacy", "new", "none"])
def test_options_are_added_to_the_liveview_group(legacy_cli):
    parser = argparse.ArgumentParser()
    assert LiveviewPlugin.configure_parser(parser, legacy_cli=legacy_cli) is None
    assert option_table(parser, "Liveview", "option_strings") == [
        [row[0] if legacy_cli else row[1]] for row in OPTIONS]
    assert option_table(parser, "Liveview", "dest", "default", "metavar", "help") == [
        row[2:] for row in OPTIONS]
    switches = [dest for dest, nargs, const in option_table(parser, "Liveview", "dest", "nargs", "const")
                if nargs == 0 and const is True]
    assert switches == ["liveview", "liveview_keepalive"]


def test_port_is_passed_on_as_text():
    parser = argparse.ArgumentParser()
    LiveviewPlugin.configure_parser(parser, legacy_cli=False)
    args = parser.parse_args(["--liveview", "--liveview-port", "0x10"])
    assert (args.liveview, args.liveview_port) == (True, "0x10")


# ---------------------------------------------------------------- the viewer child

RECORDER = """#!/bin/sh
printf '%s\\n' "$@" > "$RECORD"
exec sleep 600
"""


def runtime_args(**given):
    values = {row[2]: row[3] for row in OPTIONS}
    values["job_uid"] = None
    values.update(given)
    return types.SimpleNamespace(**values)


@pytest.fixture
def recorder(tmp_path, monkeypatch):
    """The installation's interpreter replaced by a program that records its arguments
    and waits for a signal."""
    program = tmp_path / "python"
    program.write_text(RECORDER)
    program.chmod(program.stat().st_mode | stat.S_IXUSR)
    record = tmp_path / "argv"
    monkeypatch.setattr(sys, "executable", str(program))
    monkeypatch.setenv("RECORD", str(record))
    return record


@pytest.fixture
def plugin(runtime, tmp_path):
    runtime.sabrin = types.SimpleNamespace(sabrin_dir=tmp_path / "run")
    runtime.args = runtime_args()
    runtime.plugins.load({"liveview": {"enabled": True, "order": 1, "class": LiveviewPlugin, "kwargs": {}}})
    plugin = runtime.plugins[0]
    yield plugin
    process = getattr(plugin, "liveview_process", None)
    if process is not None:
        process.kill()
        process.wait()


@pytest.fixture
def exit_handlers(monkeypatch):
    registered = []
    monkeypatch.setattr(logs, "atexit", types.SimpleNamespace(register=registered.append))
    return registered


def wait_for_file(path):
    deadline = time.monotonic() + WAIT
    while not (path.exists() and path.read_text().endswith("\n")):
        assert time.monotonic() < deadline, f"{path} was not written"
        time.sleep(0.05)
    return path.read_text().splitlines()


def settled_environment(pid):
    """The environment of the recorder once it waits in `sleep`: while it execs, the
    kernel may show its environment empty."""
    process = Path("/proc") / str(pid)
    deadline = time.monotonic() + WAIT
    while not (process / "cmdline").read_bytes().startswith(b"sleep\0"):
        assert time.monotonic() < deadline, "the recorder never went on to sleep"
        time.sleep(0.01)
    return dict(entry.split(b"=", 1) for entry in (process / "environ").read_bytes().split(b"\0")
                if entry)


def head(sabrin_dir):
    return [sys.executable, "-P", "-m", "zelkor", "logs", "view", sabrin_dir, "--liveview", "--host",
            "localhost"]


@pytest.mark.parametrize("given, tail", [
    ({}, ["-q"]),
    ({"liveview_port": "8123", "liveview_keepalive": True}, ["--port", "8123", "-q"]),
    ({"liveview_port": "0"}, ["--port", "0", "-q"]),
    ({"liveview_hostname": "logs.example", "liveview_displayed_url": "http://logs.example:9/"},
     ["--hostname", "logs.example", "--displayed-url", "http://logs.example:9/", "-q"]),
    ({"liveview_callback_url": "http://cb.example/x", "liveview_callback_token": "T0ken"},
     ["--callback-url", "http://cb.example/x", "--no-browser", "-q"]),
    ({"liveview_callback_url": "http://cb.example/x", "job_uid": "uid-7"},
     ["--callback-url", "http://cb.example/x", "--no-browser", "--job-uid", "uid-7", "-q"]),
    ({"liveview_callback_token": "T0ken", "job_uid": "uid-7"}, ["--job-uid", "uid-7", "-q"]),
], ids=["alone", "port-and-keepalive", "port-zero", "shown-address", "callback", "callback-and-uid",
        "token-and-uid"])
def test_viewer_child_gets_the_command_line(plugin, recorder, exit_handlers, given, tail):
    plugin.runtime.args = runtime_args(liveview=True, **given)
    plugin.pre_job()
    expected = head(str(plugin.runtime.sabrin.sabrin_dir)) + tail
    assert plugin.liveview_process.args == expected
    assert wait_for_file(recorder) == expected[1:]
    assert plugin.liveview_process.poll() is None  # not waited for: still running
    # the secrets go through the environment, which only the user can read
    environment = settled_environment(plugin.liveview_process.pid)
    assert environment[b"ZELKOR_LOGS_VIEW_KEY"] == plugin.viewer_key.encode()
    assert len(plugin.viewer_key) >= 16
    assert environment.get(b"ZELKOR_LOGS_VIEW_CALLBACK_TOKEN") == (
        b"T0ken" if "liveview_callback_token" in given else None)

    plugin.post_job()
    assert plugin.liveview_process.wait(WAIT) == -signal.SIGTERM
    assert exit_handlers == ([plugin.hijack_main] if given.get("liveview_keepalive") else [])


def test_keepalive_without_a_port_probes_one(plugin, recorder, exit_handlers):
    plugin.runtime.args = runtime_args(liveview=True, liveview_keepalive=True, liveview_host="127.0.0.1")
    plugin.pre_job()
    port = plugin.runtime.args.liveview_port
    assert isinstance(port, str) and port.isdigit() and 0 < int(port) < 65536
    assert plugin.liveview_process.args[-4:] == ["--port", port, "--reuse-port", "-q"]
    assert plugin.liveview_process.args[8:10] == ["--host", "127.0.0.1"]
    plugin.post_job()
    plugin.post_job()  # a child that has ended is not signalled again
    assert plugin.liveview_process.wait(WAIT) == -signal.SIGTERM
    assert exit_handlers == [plugin.hijack_main, plugin.hijack_main]


@pytest.fixture
def taken_port():
    with socket.socket() as taken:
        taken.bind(("localhost", 0))
        taken.listen()
        yield str(taken.getsockname()[1])


@pytest.mark.parametrize("port, problem", [
    ("abc", "'abc' is not a port number"),
    ("65536", "'65536' is not a port number"),
    ("-1", "'-1' is not a port number"),
    ("TAKEN", "cannot listen on localhost:TAKEN: [Errno 98] Address already in use"),
])
def test_a_port_the_viewer_cannot_listen_on_is_warned_about(plugin, recorder, exit_handlers,
                                                            taken_port, caplog, port, problem):
    port = port.replace("TAKEN", taken_port)
    plugin.runtime.args = runtime_args(liveview=True, liveview_port=port)
    plugin.pre_job()
    warnings = [record.getMessage() for record in caplog.records if record.levelname == "WARNING"]
    assert warnings == [f"The live log viewer cannot serve this run: "
                        f"{problem.replace('TAKEN', taken_port)}"]
    # the viewer still gets the port as given: it is the judge of its options
    assert plugin.liveview_process.args[10:12] == ["--port", port]
    plugin.post_job()


def test_a_port_the_viewer_can_listen_on_is_not_warned_about(plugin, recorder, exit_handlers, caplog):
    with socket.socket() as probe:
        probe.bind(("localhost", 0))
        free = str(probe.getsockname()[1])
    plugin.runtime.args = runtime_args(liveview=True, liveview_port=free)
    plugin.pre_job()
    assert [record for record in caplog.records if record.levelname == "WARNING"] == []
    plugin.post_job()


@pytest.mark.parametrize("keepalive", [False, True])
def test_without_the_viewer_option_nothing_is_started(plugin, recorder, exit_handlers, keepalive):
    plugin.runtime.args = runtime_args(liveview_keepalive=keepalive)
    plugin.pre_job()
    assert plugin.liveview_process is None
    plugin.post_job()
    assert not recorder.exists()
    assert exit_handlers == ([plugin.hijack_main] if keepalive else [])


@pytest.mark.parametrize("given, error", [
    ({"liveview": True}, "FileNotFoundError"),  # the installation's interpreter is gone
    ({"liveview": True, "liveview_keepalive": True, "liveview_host": "192.0.2.1"}, "OSError"),
])
def test_a_viewer_that_cannot_start_fails_the_pre_job_stage_alone(plugin, monkeypatch, exit_handlers,
                                                                  given, error):
    monkeypatch.setattr(sys, "executable", "/nonexistent/python")
    plugin.runtime.args = runtime_args(**given)
    plugin.runtime.plugins.run(plugin.runtime.job, PluginStage.pre_job)
    assert error in plugin.get_errors(PluginStage.pre_job)
    assert plugin.runtime.args.liveview_port == ""
    assert plugin.liveview_process is None
    plugin.runtime.plugins.run(plugin.runtime.job, PluginStage.post_job)
    assert plugin.get_errors(PluginStage.post_job) is None


def wait_until_served(url):
    deadline = time.monotonic() + WAIT
    while True:
        try:
            with urllib.request.urlopen(url, timeout=5) as response:
                return response.read().decode()
        except OSError:
            assert time.monotonic() < deadline, f"{url} was not served"
            time.sleep(0.1)


def test_real_viewer_serves_the_run_directory_until_the_job_ends(plugin, monkeypatch, exit_handlers):
    monkeypatch.setenv("PATH", os.defpath)  # the installation is not on the search path
    run = plugin.runtime.sabrin.sabrin_dir
    run.mkdir()
    (run / "JobLog.nightly").write_text("job record\n")
    plugin.runtime.args = runtime_args(liveview=True, liveview_keepalive=True, liveview_host="127.0.0.1")
    plugin.pre_job()
    base = f"http://127.0.0.1:{plugin.runtime.args.liveview_port}/"
    url = f"{base}{plugin.viewer_key}/JobLog.nightly"
    assert wait_until_served(url) == "job record\n"
    with pytest.raises(urllib.error.HTTPError) as refused:  # the run's files are the key's
        urllib.request.urlopen(base + "JobLog.nightly", timeout=5)
    assert refused.value.code == 404
    plugin.post_job()
    assert plugin.liveview_process.wait(WAIT) == 0
    with pytest.raises(OSError):
        urllib.request.urlopen(url, timeout=5)


def test_another_user_gets_neither_the_secrets_nor_the_files(plugin, monkeypatch, exit_handlers,
                                                             in_child_as):
    if os.geteuid() != 0:
        pytest.skip("acting as another user needs root")
    run = plugin.runtime.sabrin.sabrin_dir
    run.mkdir()
    (run / "JobLog.nightly").write_text("job record\n")
    plugin.runtime.args = runtime_args(
        liveview=True, liveview_keepalive=True, liveview_host="127.0.0.1",
        liveview_callback_url="http://127.0.0.1:1/hook", liveview_callback_token="cbtoken-7")
    plugin.pre_job()
    base = f"http://127.0.0.1:{plugin.runtime.args.liveview_port}/"
    assert wait_until_served(f"{base}{plugin.viewer_key}/JobLog.nightly") == "job record\n"
    viewer = plugin.liveview_process.pid

    def look_as_another_user():
        with open(f"/proc/{viewer}/cmdline", "rb") as stream:
            command_line = stream.read().decode()
        try:
            open(f"/proc/{viewer}/environ", "rb").close()
            environment = "readable"
        except PermissionError:
            environment = "refused"
        try:
            status = urllib.request.urlopen(base + "JobLog.nightly", timeout=5).status
        except urllib.error.HTTPError as error:
            status = error.code
        return json.dumps([command_line, environment, status])

    command_line, environment, status = json.loads(in_child_as(65534, look_as_another_user))
    assert "cbtoken-7" not in command_line and plugin.viewer_key not in command_line
    assert (environment, status) == ("refused", 404)
    plugin.post_job()


# ---------------------------------------------------------------- the exec at exit

KEEPALIVE_EXIT = textwrap.dedent("""
    import atexit, sys, types
    from zelkor.ombrel.main import OmbrelRuntime
    from zelkor.ombrel.plugins.logs import LiveviewPlugin
    from zelkor.ombrel.plugins.manager import PluginManager
    from zelkor.ombrel.synchro import start_synchro

    atexit.register(print, "earlier exit handler ran", flush=True)
    runtime = OmbrelRuntime()
    runtime.synchro = start_synchro()
    runtime.plugins = PluginManager(runtime)
    runtime.archive = sys.argv[1]
    runtime.args = types.SimpleNamespace(liveview_host="127.0.0.1", liveview_port=sys.argv[2],
                                         liveview_keepalive=True)
    plugin = LiveviewPlugin(runtime)
    plugin.liveview_process = None
    plugin.viewer_key = "k3y-of-the-run-at-its-exit"  # as the live viewer's start left it
    plugin.post_job()
    runtime.synchro.shutdown()
    print("the job has ended")  # held in the buffer of a piped standard output
""")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return str(probe.getsockname()[1])


def test_keepalive_replaces_the_job_process_with_a_viewer_of_the_archive(tmp_path):
    archive = tmp_path / "run.zip"
    with zipfile.ZipFile(archive, "w") as stream:
        stream.writestr("run/TaskLog.Task-1", "task record\n")
    port = free_port()
    env = dict(os.environ, PATH=os.defpath)  # the installation is not on the search path
    env.pop("PYTHONUNBUFFERED", None)  # the job's output waits in a buffer, as in a pipeline
    job = subprocess.Popen([sys.executable, "-c", KEEPALIVE_EXIT, str(archive), port],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        served = wait_until_served(f"http://127.0.0.1:{port}/k3y-of-the-run-at-its-exit/run/TaskLog.Task-1")
        assert served == "task record\n"
        assert job.poll() is None  # the same process, now the viewer
    finally:
        job.terminate()
        out, err = job.communicate(timeout=WAIT)
    assert job.returncode == 0, err
    # the job's own output survives the exec; the earlier exit handler never runs
    assert out.splitlines() == ["the job has ended",
                                f"Serving the logs at http://127.0.0.1:{port}/k3y-of-the-run-at-its-exit/"]


def test_keepalive_exec_goes_ahead_when_the_job_closed_its_output(tmp_path):
    archive = tmp_path / "run.zip"
    with zipfile.ZipFile(archive, "w") as stream:
        stream.writestr("run/TaskLog.Task-1", "task record\n")
    port = free_port()
    env = dict(os.environ, PATH=os.defpath)
    closing = KEEPALIVE_EXIT + "sys.stdout.close()\n"
    job = subprocess.Popen([sys.executable, "-c", closing, str(archive), port],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert wait_until_served(
            f"http://127.0.0.1:{port}/k3y-of-the-run-at-its-exit/run/TaskLog.Task-1") == "task record\n"
    finally:
        job.terminate()
        job.communicate(timeout=WAIT)


def test_keepalive_without_a_viewer_program_ends_the_process_normally(tmp_path):
    gone = "import sys\nsys.executable = '/nonexistent/python'\n"
    done = subprocess.run([sys.executable, "-c", gone + KEEPALIVE_EXIT, str(tmp_path / "run.zip"), ""],
                          capture_output=True, text=True, timeout=WAIT * 2)
    assert done.returncode == 0
    assert done.stdout.splitlines() == ["the job has ended", "earlier exit handler ran"]
    assert "FileNotFoundError" in done.stderr
