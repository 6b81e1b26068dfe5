"""What another local user reads of a running job's command lines: the job's, its
tasks', the report server's and the live viewer's. None shows a secret given on the
command line, and the viewer's callback token given through the environment reaches
the callback but no task."""

import http.server
import json
import os
import subprocess
import sys
import threading
import time

import pytest

from entry_support import write

from helpers import whole_run
from helpers.local_users import local_user, setpriv_command

VENV_BIN = os.path.dirname(sys.executable)
WAIT = 60

# Tells the test it runs (and which of the viewer's variables it has), then waits for
# the test to have looked.
WAITING_SCRIPT = """
import json, os, time
from zelkor import morvit

HERE = os.path.dirname(os.path.abspath(__file__))


class Waits(morvit.Testcase):
    @morvit.test
    def until_looked_at(self):
        with open(os.path.join(HERE, "ready.tmp"), "w") as stream:
            json.dump(sorted(name for name in os.environ if name.startswith("ZELKOR_LOGS_VIEW")), stream)
        os.rename(os.path.join(HERE, "ready.tmp"), os.path.join(HERE, "ready"))
        deadline = time.monotonic() + 120
        while not os.path.exists(os.path.join(HERE, "go")) and time.monotonic() < deadline:
            time.sleep(0.05)
"""
JOBFILE = """
import os

from zelkor.ombrel import run


def main():
    run(testscript=os.path.join(os.path.dirname(os.path.abspath(__file__)), "waits.py"), taskid="T1")
"""
TESTBED = "testbed:\n  name: lab\ndevices: {}\n"
# Every process's command line, one a line, as the reading user sees it.
READ_COMMAND_LINES = r"""
for f in /proc/[0-9]*/cmdline; do
    printf '%s: ' "$f"; tr '\0' ' ' < "$f" 2>/dev/null; echo
done
"""


class Service(http.server.BaseHTTPRequestHandler):
    """Serves the testbed; records each callback's Authorization header."""

    callbacks = None

    def do_GET(self):
        if self.path != "/testbed.yaml":
            self.send_error(404)
            return
        body = TESTBED.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        self.callbacks.append(self.headers.get("Authorization"))
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture
def service():
    """A loopback service: gives its address and the Authorization headers of the
    callbacks it received."""
    callbacks = []
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), type("Handler", (Service,), {"callbacks": callbacks}))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"127.0.0.1:{server.server_address[1]}", callbacks
    server.shutdown()
    server.server_close()


def command_lines_seen_by_another_user():
    """Every process's command line as another local user reads it. A command line is the
    same text for every reader, so an ordinary user reads it as itself."""
    command = ["sh", "-c", READ_COMMAND_LINES]
    if os.geteuid() == 0:
        command = setpriv_command(local_user("secretsother"), command)
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


def wait_for(condition, what):
    deadline = time.monotonic() + WAIT
    while not condition():
        assert time.monotonic() < deadline, f"no {what} within {WAIT} s"
        time.sleep(0.05)


@pytest.mark.parametrize("token_given_as", ["option", "environment"])
def test_no_command_line_of_a_running_job_shows_a_secret(workdir, service, token_given_as):
    address, callbacks = service
    write(workdir, "waits.py", WAITING_SCRIPT)
    write(workdir, "job.py", JOBFILE)
    secrets = ["cbtoken-1", "cbpw-2", "tbpw-3", "rrpw-4", "metapw-5", "ovpw-6", "imgpw-7"]
    token = ["--liveview-callback-token", "cbtoken-1"] if token_given_as == "option" else []
    environment = {"PATH": f"{VENV_BIN}{os.pathsep}{os.environ['PATH']}"}
    if token_given_as == "environment":
        environment["ZELKOR_LOGS_VIEW_CALLBACK_TOKEN"] = "cbtoken-1"
    process = whole_run.start_job(
        "job.py", "--no-mail", "--sabrin-dir", "here", "--liveview", *token,
        "--liveview-callback-url", f"http://cb:cbpw-2@{address}/hook",
        "--testbed-file", f"http://tb:tbpw-3@{address}/testbed.yaml",
        "--rerun-file", f"http://rr:rrpw-4@{address}/rerun.results",
        "--meta", "db_password=metapw-5", "--clean-config-override", "devices__R1__password=ovpw-6",
        "--clean-device-image", f"R1:https://img:imgpw-7@{address}/image.bin",
        cwd=workdir, env=environment)
    try:
        # the task runs, and the viewer has started and called back
        wait_for(lambda: os.path.exists(os.path.join(workdir, "ready")), "task")
        wait_for(lambda: callbacks, "callback")
        seen = command_lines_seen_by_another_user()
    finally:
        write(workdir, "go", "")
        done = whole_run.finish(process)
    assert done.returncode == 0, done.output
    assert f"/{process.pid}/cmdline: " in seen and "logs view" in seen
    shown = [line for line in seen.splitlines() if any(secret in line for secret in secrets)]
    assert not shown
    assert callbacks == ["Bearer cbtoken-1"]
    with open(os.path.join(workdir, "ready")) as stream:
        assert json.load(stream) == []  # the viewer's variables are no task's
