"""`zelkor logs view`: a run directory or archive served read-only over HTTP."""

import http.client
import http.server
import json
import os
import select
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import zipfile

import pytest

from helpers.local_users import can_run, local_user, setpriv_command

WAIT = 30
KEY = "k3y-0f-22-characters-or-more"  # a key as long as a made one


def zelkor_logs_view(*args, env=None, limits=None):
    """A viewer started as `zelkor logs view ARGS`, with `env` added to the environment;
    `limits` sets module constants of the viewer first."""
    program = textwrap.dedent(f"""
        import sys
        from zelkor.cli import logs_view
        for name, value in {limits or {}!r}.items():
            setattr(logs_view, name, value)
        from zelkor.cli.main import main
        sys.argv = ["zelkor", "logs", "view", *{list(args)!r}]
        raise SystemExit(main())
    """)
    return subprocess.Popen([sys.executable, "-c", program], env=dict(os.environ, **(env or {})),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@pytest.fixture
def viewers():
    """Starts viewers; each is sent SIGTERM at the end and must exit 0 (one that does
    not end is killed)."""
    started = []

    def start(*args, env=None, limits=None):
        process = zelkor_logs_view(*args, env=env, limits=limits)
        started.append(process)
        return process

    yield start
    for process in started:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
    for process in started:
        try:
            status = process.wait(WAIT)
        except subprocess.TimeoutExpired:
            process.kill()  # a viewer deaf to SIGTERM is not left running
            process.wait()
            raise
        assert status == 0, process.stderr.read()


def served_address(process):
    """The address a viewer prints when it starts."""
    line = process.stdout.readline()
    assert line.startswith("Serving the logs"), line + process.stderr.read()
    return line.rsplit(" at ", 1)[1].strip()


def fetch(url, method="GET"):
    request = urllib.request.Request(url, method=method)
    with urllib.request.urlopen(request, timeout=WAIT) as response:
        return response.status, response.headers, response.read()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return str(probe.getsockname()[1])


@pytest.fixture
def run_dir(tmp_path):
    run = tmp_path / "run"
    run.mkdir()
    (run / "JobLog.nightly").write_text("job record \u2713\n", encoding="utf-8")
    (run / "report.html").write_text("<p>report</p>")
    (tmp_path / "secret.txt").write_text("outside the run")
    return run


def test_directory_is_served_read_only(viewers, run_dir):
    viewer = viewers(str(run_dir), "--host", "127.0.0.1", "--port", "")
    url = served_address(viewer)
    assert url.startswith("http://127.0.0.1:")

    status, headers, body = fetch(url + "JobLog.nightly")
    assert (status, body.decode("utf-8")) == (200, "job record \u2713\n")
    assert headers["Content-Type"] == "text/plain; charset=utf-8"
    assert "Cache-Control" not in headers
    assert fetch(url + "report.html")[1]["Content-Type"] == "text/html"
    assert b"JobLog.nightly" in fetch(url)[2]  # the listing
    for path, method, code in [("../secret.txt", "GET", 404), ("%2e%2e/secret.txt", "GET", 404),
                               ("JobLog.nightly", "PUT", 501), ("JobLog.nightly", "POST", 501)]:
        with pytest.raises(urllib.error.HTTPError) as refused:
            fetch(url + path, method)
        assert refused.value.code == code, path


def test_live_view_is_never_cached_and_shows_the_address_given(viewers, run_dir):
    viewer = viewers(str(run_dir), "--liveview", "--host", "127.0.0.1", "--hostname", "logs.example",
                     "--job-uid", "nightly-1", "--no-browser")
    line = viewer.stdout.readline()
    assert line.startswith("Serving the logs of job nightly-1 at http://logs.example:")
    port, key = line.rsplit(":", 1)[1].strip("/\n").split("/")
    assert fetch(f"http://127.0.0.1:{port}/{key}/JobLog.nightly")[1]["Cache-Control"] == "no-store"

    shown = viewers(str(run_dir), "--host", "127.0.0.1", "--displayed-url", "https://front/x",
                    env={"ZELKOR_LOGS_VIEW_KEY": "the-key-shown-in-the-address"})
    assert served_address(shown) == "https://front/x/the-key-shown-in-the-address/"


def test_quiet_viewer_logs_no_request_and_reuses_its_port(viewers, run_dir):
    port = free_port()
    key = {"ZELKOR_LOGS_VIEW_KEY": "one-key_for-both-of-the-viewers"}
    first = viewers(str(run_dir), "--host", "127.0.0.1", "--port", port, "--reuse-port", "-q", env=key)
    second = viewers(str(run_dir), "--host", "127.0.0.1", "--port", port, "--reuse-port", "-q", env=key)
    for viewer in (first, second):  # both listen on the one port, with the one key
        assert served_address(viewer) == f"http://127.0.0.1:{port}/one-key_for-both-of-the-viewers/"
    for _ in range(4):
        assert fetch(f"http://127.0.0.1:{port}/one-key_for-both-of-the-viewers/JobLog.nightly")[0] == 200
    with pytest.raises(urllib.error.HTTPError):
        fetch(f"http://127.0.0.1:{port}/one-key_for-both-of-the-viewers/missing")
    for viewer in (first, second):
        viewer.send_signal(signal.SIGTERM)
        assert viewer.wait(WAIT) == 0
        assert viewer.stderr.read() == ""


def test_requests_are_logged_unless_quiet(viewers, run_dir):
    viewer = viewers(str(run_dir), "--host", "127.0.0.1")
    url = served_address(viewer)
    fetch(url + "JobLog.nightly")
    viewer.send_signal(signal.SIGTERM)
    assert viewer.wait(WAIT) == 0
    key = url.rstrip("/").rsplit("/", 1)[1]
    assert f'"GET /{key}/JobLog.nightly HTTP/1.1" 200' in viewer.stderr.read()


def test_archive_members_are_served(viewers, tmp_path):
    archive = tmp_path / "run.zip"
    with zipfile.ZipFile(archive, "w") as stream:
        stream.writestr("run/", "")
        stream.writestr("run/TaskLog.Task-1", "task record\n")
        stream.writestr("run/xunit.xml", "<testsuites/>")
    viewer = viewers("--archive", str(archive), "--host", "127.0.0.1", "--port", "", "--no-browser",
                     "--reuse-port")
    url = served_address(viewer)
    status, headers, body = fetch(url + "run/TaskLog.Task-1")
    assert (status, body, headers["Content-Type"]) == (200, b"task record\n", "text/plain; charset=utf-8")
    assert fetch(url + "run/TaskLog.Task-1", "HEAD")[2] == b""
    listing = fetch(url)[2].decode()
    base = urllib.parse.urlsplit(url).path
    assert f'<a href="{base}run/TaskLog.Task-1">run/TaskLog.Task-1</a>' in listing
    assert f'<a href="{base}run/xunit.xml">xunit.xml</a>' in fetch(url + "run/")[2].decode()
    assert "run/\"" not in listing  # folders are not listed as files
    for path, method, code in [("run/missing", "GET", 404), ("run/xunit.xml", "POST", 501)]:
        with pytest.raises(urllib.error.HTTPError) as refused:
            fetch(url + path, method)
        assert refused.value.code == code


LOG_RECORD = "2026-12-17 10:00:00,000: INFO: script: <script>alert(1)</script>\n"
VIEW_PAGE = "<!DOCTYPE html>\n<html><body>the view</body></html>\n"


@pytest.fixture
def exposed_run(run_dir, tmp_path):
    """A run directory with links out of it, a link within it, logs whose names end in
    .html and .svg, the HTML view, env.txt and a named pipe."""
    (run_dir / "passwd").symlink_to("/etc/passwd")
    (run_dir / "root").symlink_to("/")
    (run_dir / "outside").symlink_to(tmp_path / "secret.txt")
    (run_dir / "latest").symlink_to("JobLog.nightly")
    (run_dir / "TaskLog.x.html").write_text(LOG_RECORD)
    (run_dir / "TaskLog.x.svg").write_text(LOG_RECORD)
    (run_dir / "TaskLog.nightly.html").write_text(VIEW_PAGE)
    (run_dir / "env.txt").write_text("DB_PASS: hunter2\n")
    (run_dir / ".report-x1.journal").write_text("the requests of a report\n")
    (run_dir / "env-link").symlink_to("env.txt")
    (run_dir / "sub").mkdir()
    (run_dir / "sub" / "env-link").symlink_to("../env.txt")
    os.link(run_dir / "env.txt", run_dir / "notes.txt")
    (tmp_path / "private.key").write_text("-----BEGIN PRIVATE KEY-----\n")
    os.link(tmp_path / "private.key", run_dir / "taken.log")
    if os.geteuid() == 0:
        (run_dir / "planted.log").write_text("written by someone else\n")
        os.chown(run_dir / "planted.log", 65534, 65534)
    os.mkfifo(run_dir / "pipe")
    return run_dir


@pytest.mark.parametrize("path, status, content_type", [
    ("passwd", 404, None),
    ("root/etc/passwd", 404, None),
    ("root/", 404, None),
    ("outside", 404, None),
    ("env.txt", 404, None),
    (".report-x1.journal", 404, None),  # the report's journal
    ("env-link", 404, None),  # the private name is the resolved one
    ("sub/env-link", 404, None),
    ("notes.txt", 404, None),  # a second name of env.txt
    ("taken.log", 404, None),  # a second name of a file outside the run
    ("planted.log", 404, None),  # another user's file
    ("pipe", 404, None),
    ("latest", 200, "text/plain; charset=utf-8"),
    ("TaskLog.x.html", 200, "text/plain; charset=utf-8"),
    ("TaskLog.x.svg", 200, "text/plain; charset=utf-8"),
    ("TaskLog.nightly.html", 200, "text/html"),
])
def test_only_regular_files_inside_the_directory_are_served_and_logs_as_text(
        viewers, exposed_run, path, status, content_type):
    if not (exposed_run / path).exists() and not (exposed_run / path).is_symlink():
        pytest.skip("only root can give a file to another user")
    url = served_address(viewers(str(exposed_run), "--host", "127.0.0.1", "-q"))
    if status == 404:
        with pytest.raises(urllib.error.HTTPError) as refused:
            fetch(url + path)
        assert refused.value.code == 404
        return
    code, headers, _ = fetch(url + path)
    assert (code, headers["Content-Type"]) == (status, content_type)
    assert headers["X-Content-Type-Options"] == "nosniff"


def test_listing_shows_what_can_be_fetched(viewers, exposed_run):
    url = served_address(viewers(str(exposed_run), "--host", "127.0.0.1", "-q"))
    listing = fetch(url)[2].decode()
    for shown in ("JobLog.nightly", "latest", "TaskLog.x.html"):
        assert f">{shown}</a>" in listing
    for hidden in ("passwd", "root", "outside", "env.txt", "env-link", "notes.txt", "taken.log",
                   "planted.log", "pipe", ".report-x1.journal"):
        assert f">{hidden}" not in listing


def test_a_directory_served_through_a_link_is_served(viewers, exposed_run, tmp_path):
    (tmp_path / "nightly").symlink_to(exposed_run)
    url = served_address(viewers(str(tmp_path / "nightly"), "--host", "127.0.0.1", "-q"))
    assert fetch(url + "JobLog.nightly")[0] == 200
    with pytest.raises(urllib.error.HTTPError):
        fetch(url + "passwd")


def test_archive_links_and_private_files_are_not_served(viewers, tmp_path):
    archive = tmp_path / "run.zip"
    with zipfile.ZipFile(archive, "w") as stream:
        link = zipfile.ZipInfo("run/passwd")
        link.external_attr = 0o120777 << 16
        stream.writestr(link, "/etc/passwd")
        stream.writestr("run/env.txt", "DB_PASS: hunter2\n")
        stream.writestr("run/TaskLog.x.html", LOG_RECORD)
        stream.writestr("run/TaskLog.nightly.html", VIEW_PAGE)
    url = served_address(viewers("--archive", str(archive), "--host", "127.0.0.1", "-q"))
    for path in ("run/passwd", "run/env.txt"):
        with pytest.raises(urllib.error.HTTPError) as refused:
            fetch(url + path)
        assert refused.value.code == 404
    assert fetch(url + "run/TaskLog.x.html")[1]["Content-Type"] == "text/plain; charset=utf-8"
    assert fetch(url + "run/TaskLog.nightly.html")[1]["Content-Type"] == "text/html"
    listing = fetch(url + "run/")[2].decode()
    assert "passwd" not in listing and "env.txt" not in listing


class CallbackSink(http.server.BaseHTTPRequestHandler):
    received = []

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.received.append((self.path, self.headers.get("Authorization"), json.loads(body)))
        self.moved() if self.path.endswith("?moved") else self.send_response(204)
        self.end_headers()

    def do_GET(self):  # a POST redirected with 302 comes back as a GET
        self.received.append((self.path, self.headers.get("Authorization"), None))
        self.send_response(204)
        self.end_headers()

    def moved(self):
        self.send_response(302)
        self.send_header("Location", self.path.removesuffix("?moved"))

    def log_message(self, format, *args):
        pass


@pytest.fixture
def callback_sink():
    server = http.server.HTTPServer(("127.0.0.1", 0), CallbackSink)
    CallbackSink.received = []
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}/hook", CallbackSink.received
    server.shutdown()
    server.server_close()


def wait_for(received, count):
    deadline = time.monotonic() + WAIT
    while len(received) < count:
        assert time.monotonic() < deadline
        time.sleep(0.05)


@pytest.mark.parametrize("user_info, token_args, env, authorization", [
    ("", ["--callback-token", "T0k"], {}, "Bearer T0k"),
    ("", [], {"ZELKOR_LOGS_VIEW_CALLBACK_TOKEN": "T0k"}, "Bearer T0k"),  # as the runner hands it
    ("", [], {}, None),
    ("ann:pw@", [], {}, "Basic YW5uOnB3"),
])
def test_callback_gets_the_served_address(viewers, run_dir, callback_sink, user_info, token_args, env,
                                          authorization):
    callback_url, received = callback_sink
    callback_url = callback_url.replace("//", "//" + user_info, 1)
    args = [str(run_dir), "--host", "127.0.0.1", "--callback-url", callback_url, "--no-browser",
            "--job-uid", "nightly-1", *token_args]
    url = served_address(viewers(*args, env=env))
    wait_for(received, 1)
    assert received == [("/hook", authorization, {"url": url, "job_uid": "nightly-1"})]


def test_the_callback_token_is_not_carried_on_by_a_redirect(viewers, run_dir, callback_sink):
    callback_url, received = callback_sink
    viewers(str(run_dir), "--host", "127.0.0.1", "--callback-url", callback_url + "?moved",
            env={"ZELKOR_LOGS_VIEW_CALLBACK_TOKEN": "T0k"})
    wait_for(received, 2)
    assert [(path, authorization) for path, authorization, _ in received] == [
        ("/hook?moved", "Bearer T0k"), ("/hook", None)]


@pytest.mark.parametrize("callback_url, message", [
    ("file:///etc/passwd", "callback URL must be http or https: 'file:///etc/passwd'"),
    ("http://127.0.0.1:1/hook", "callback to 'http://127.0.0.1:1/hook' failed: "),
    ("http://ann:pa55@127.0.0.1:1/hook", "callback to 'http://***@127.0.0.1:1/hook' failed: "),
    # the token would cross the network in the clear: nothing is sent
    ("http://hooks.example.invalid/hook", "refusing to send the callback credentials over plain http "
                                          "to 'http://hooks.example.invalid/hook'; use https"),
])
def test_failed_callback_is_reported_and_serving_goes_on(viewers, run_dir, callback_url, message):
    viewer = viewers(str(run_dir), "--host", "127.0.0.1", "--callback-url", callback_url,
                     env={"ZELKOR_LOGS_VIEW_CALLBACK_TOKEN": "S3cret"})
    url = served_address(viewer)
    error = viewer.stderr.readline()
    assert error.startswith(f"zelkor logs view: {message}")
    assert "S3cret" not in error and "pa55" not in error
    assert fetch(url + "JobLog.nightly")[0] == 200


def raw_get(port, path, host):
    """The status of GET `path` sent to the viewer with the Host header `host`."""
    connection = http.client.HTTPConnection("127.0.0.1", int(port), timeout=WAIT)
    try:
        connection.putrequest("GET", path, skip_host=True)
        if host is not None:
            connection.putheader("Host", host)
        connection.endheaders()
        return connection.getresponse().status
    finally:
        connection.close()


def test_only_requests_to_the_served_host_with_the_key_are_answered(viewers, run_dir):
    url = served_address(viewers(str(run_dir), "--host", "127.0.0.1", "--hostname", "logs.example",
                                 env={"ZELKOR_LOGS_VIEW_KEY": KEY}))
    port = urllib.parse.urlsplit(url).port
    for path, host, status in [
        (f"/{KEY}/JobLog.nightly", f"127.0.0.1:{port}", 200),
        (f"/{KEY}/JobLog.nightly", f"LOGS.example:{port}", 200),  # the name shown
        (f"/{KEY}/JobLog.nightly", f"rebind.attacker.example:{port}", 421),  # DNS rebinding
        (f"/{KEY}/JobLog.nightly", f"10.0.0.1:{port}", 421),
        (f"/{KEY}/JobLog.nightly", None, 421),
        ("/JobLog.nightly", f"127.0.0.1:{port}", 404),  # no key: what another user would try
        (f"/{KEY}", f"127.0.0.1:{port}", 404),
        (f"/{KEY}x/JobLog.nightly", f"127.0.0.1:{port}", 404),
        ("/", f"127.0.0.1:{port}", 404),
    ]:
        assert raw_get(port, path, host) == status, (path, host)


@pytest.mark.parametrize("key", ["a/b" + KEY, "k3y", KEY[:21], "=" * 22])
def test_an_unusable_key_is_a_usage_error(run_dir, key):
    done = subprocess.run([sys.executable, "-m", "zelkor", "logs", "view", str(run_dir)],
                          env=dict(os.environ, ZELKOR_LOGS_VIEW_KEY=key),
                          capture_output=True, text=True, timeout=WAIT)
    assert done.returncode == 2
    assert ("ZELKOR_LOGS_VIEW_KEY must be 22 or more letters, digits, '-' and '_', as random as a "
            "made key") in done.stderr


def test_a_request_head_that_trickles_in_is_given_up_on(viewers, run_dir):
    url = served_address(viewers(str(run_dir), "--host", "127.0.0.1", "-q", limits={"HEAD_TIMEOUT": 1}))
    port = urllib.parse.urlsplit(url).port
    head = f"GET {urllib.parse.urlsplit(url).path}JobLog.nightly HTTP/1.0\r\nHost: 127.0.0.1\r\n".encode()
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as trickling:
        for byte in head * 3:  # a byte at a time, each well within any time-out between two reads
            readable, _, _ = select.select([trickling], [], [], 0.1)
            if readable:
                break
            trickling.send(bytes([byte]))
        else:
            pytest.fail("a head that took many times its bound was still read")
        assert trickling.recv(100) == b""  # ended, unanswered
    assert fetch(url + "JobLog.nightly")[0] == 200


# Holds connections to the viewer that send nothing, and reports how many the viewer ended.
HOLDER = """
import select, socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
held = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
print("holding", flush=True)
sys.stdin.readline()
print(len(select.select(held, [], [], 0)[0]), flush=True)
"""


def test_connections_without_the_key_keep_no_request_with_it_out(viewers, run_dir):
    """Another local user holds more connections than the viewer serves at once: every
    request with the key is answered all the same, and so is one made as soon as the
    connection before it closed."""
    url = served_address(viewers(str(run_dir), "--host", "127.0.0.1", "-q",
                                 limits={"MAX_CONNECTIONS": 4, "MAX_WAITING": 2}))
    port = urllib.parse.urlsplit(url).port
    command = [sys.executable, "-c", HOLDER, str(port), "8"]
    if os.geteuid() == 0 and can_run(user := local_user("secretsother"), sys.executable):
        command = setpriv_command(user, command)
    holder = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "holding\n"
        for _ in range(20):
            assert fetch(url + "JobLog.nightly")[0] == 200
        holder.stdin.write("\n")
        holder.stdin.flush()
        assert int(holder.stdout.readline()) >= 6  # the viewer ended those that waited longest
    finally:
        holder.kill()
        holder.wait()


def peak_memory_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


@pytest.mark.measures_memory
def test_a_large_archive_member_is_streamed(viewers, tmp_path):
    archive = tmp_path / "run.zip"
    size = 128 * 1024 * 1024
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as stream:
        with stream.open("run/TaskLog.big", "w") as member:
            for _ in range(size // (1024 * 1024)):
                member.write(b"\0" * (1024 * 1024))
    viewer = viewers("--archive", str(archive), "--host", "127.0.0.1", "-q")
    url = served_address(viewer)
    before = peak_memory_kib(viewer.pid)
    received = 0
    with urllib.request.urlopen(url + "run/TaskLog.big", timeout=WAIT) as response:
        assert int(response.headers["Content-Length"]) == size
        while chunk := response.read(1024 * 1024):
            received += len(chunk)
    assert received == size
    assert peak_memory_kib(viewer.pid) - before < 64 * 1024  # never the whole member at once


@pytest.mark.parametrize("args, message", [
    ([], "no run under ./runs: give a run-information directory or --archive"),
    (["missing-run"], "no such directory: 'missing-run'"),
    (["--archive", "missing.zip"], "cannot read the archive 'missing.zip'"),
    (["run", "--port", "http"], "argument --port: not a port number: 'http'"),
    (["run", "--port", "70000"], "argument --port: not a port number: '70000'"),
])
def test_unusable_arguments_end_with_a_usage_error(tmp_path, args, message):
    done = subprocess.run([sys.executable, "-m", "zelkor", "logs", "view", *args],
                          cwd=tmp_path, capture_output=True, text=True, timeout=WAIT)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.splitlines()[-1].startswith(f"zelkor logs view: error: {message}")


def test_a_port_in_use_is_reported(tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = str(taken.getsockname()[1])
        done = subprocess.run([sys.executable, "-m", "zelkor", "logs", "view", str(tmp_path),
                               "--host", "127.0.0.1", "--port", port],
                              capture_output=True, text=True, timeout=WAIT)
    assert done.returncode == 2
    assert done.stderr.startswith(f"zelkor logs view: cannot listen on 127.0.0.1:{port}: ")
