"""Whole runs given secrets and addresses: what the run records shows no secret, and
what it fetches is bounded and stays on http(s)."""

import base64
import http.server
import json
import os
import stat
import threading
import time

import pytest
import yaml

from entry_support import write

from helpers import whole_run

PASSING_SCRIPT = """
from zelkor import morvit

class Holds(morvit.Testcase):
    @morvit.test
    def check(self):
        pass
"""
JOBFILE = """
import os

from zelkor.ombrel import run


def main():
    run(testscript=os.path.join(os.path.dirname(os.path.abspath(__file__)), "passing.py"),
        taskid="T1")
"""


@pytest.fixture
def workdir(workdir):
    """The shared short working directory, with the job and its script in it."""
    write(workdir, "passing.py", PASSING_SCRIPT)
    write(workdir, "job.py", JOBFILE)
    return workdir


def run_job(workdir, *args, env=None, limits=None):
    """`zelkor run job job.py ARGS --no-mail --sabrin-dir here`; `limits` shortens the
    bounds of fetches (module constants of zelkor.utils.web) for this run."""
    prelude = f"""
from zelkor.utils import web
for name, value in {limits!r}.items():
    setattr(web, name, value)
""" if limits else None
    return whole_run.run_job("job.py", *args, "--no-mail", "--sabrin-dir", "here", cwd=workdir,
                             env=env, prelude=prelude)


def recorded_texts(done):
    """Everything the run left to read: its output and every file of its directory."""
    texts = {"output": done.output}
    for name in done.files:
        with open(done.path(name), encoding="utf-8", errors="replace") as stream:
            texts[os.path.join("here", name)] = stream.read()
    return texts


class Answers(http.server.BaseHTTPRequestHandler):
    """GET /redirect answers with a redirect to `target`; GET /slow sends its body one
    byte a `pause`, GET /slow-headers its status line and headers; GET /big-headers sends
    90 headers of 1000 bytes; GET /short ends its body before its announced length;
    anything else is a 404."""

    target = None
    pause = 0.5

    def do_GET(self):
        if self.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", self.target)
            self.end_headers()
        elif self.path == "/slow-headers":
            try:
                for byte in b"HTTP/1.1 200 OK\r\nX-Filler: " + b"-" * 1000:
                    self.wfile.write(bytes([byte]))
                    self.wfile.flush()
                    time.sleep(self.pause)
            except OSError:
                pass
        elif self.path == "/short":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"devices: {}\n")
        elif self.path == "/big-headers":
            self.send_response(200)
            for number in range(90):
                self.send_header(f"X-Filler-{number}", "-" * 1000)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path == "/slow":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            try:
                for _ in range(1000):
                    self.wfile.write(b"#")
                    self.wfile.flush()
                    time.sleep(self.pause)
            except OSError:
                pass
        else:
            self.send_error(404)

    def log_message(self, *args):
        pass


@pytest.fixture
def answers():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answers)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


SECRET_ENVIRONMENT = {
    "DB_PASS": "dbpass-1", "SSHPASS": "sshpass-2", "GPG_PASSPHRASE": "gpgphrase-3",
    "MYSQL_PWD": "mysqlpwd-4", "SESSION_COOKIE": "cookie-5",
    "DATABASE_URL": "postgres://app:dburlpw-6@db.example/app",
    "https_proxy": "http://proxyuser:proxy#pw-7@proxy.example:3128",
}


def test_secrets_of_the_environment_and_the_command_line_are_recorded_nowhere(workdir, answers):
    rerun_address = f"{answers}/rerun.results".replace("http://", "http://ann:rr#pw?8@")
    done = run_job(workdir, "--liveview-callback-token", "cbtoken-9", "--rerun-file", rerun_address,
                   env=SECRET_ENVIRONMENT)
    assert done.returncode == 0, done.stdout + done.stderr
    texts = recorded_texts(done)
    assert {"here/env.txt", "here/results.json"} <= set(texts)
    secrets = [value for value in SECRET_ENVIRONMENT.values() if "://" not in value]
    secrets += ["dburlpw-6", "proxy#pw-7", "rr#pw?8", "pw?8", "cbtoken-9"]
    for where, text in texts.items():
        for secret in secrets:
            assert secret not in text, (secret, where)
    env_txt = texts["here/env.txt"]
    assert "postgres://***@db.example/app" in env_txt and "http://***@proxy.example:3128" in env_txt
    assert "--liveview-callback-token '***'" in env_txt or "--liveview-callback-token ***" in env_txt
    cli = json.loads(texts["here/results.json"])
    assert "cbtoken-9" not in json.dumps(cli)
    assert "Unable to fetch/read rerun from address http://***@127.0.0.1:" in texts["output"]
    assert stat.S_IMODE(os.stat(os.path.join(workdir, "here", "env.txt")).st_mode) == 0o600


CONFIGURED_PLUGIN = """
from zelkor.ombrel.plugins.bases import BasePlugin


class Configured(BasePlugin):
    def __init__(self, runtime, **settings):
        super().__init__(runtime)
        self.settings = settings
"""


def test_secrets_of_metadata_and_configurations_are_recorded_masked(workdir):
    """Metadata options, the replay request's instance address, a plugin's arguments and
    the framework configuration: each recorded copy shows them masked."""
    from zelkor.ombrel.plugin_configuration import DEFAULT_PLUGIN_CONFIGURATION

    write(workdir, "user_plugins.py", CONFIGURED_PLUGIN)
    with open(DEFAULT_PLUGIN_CONFIGURATION) as stream:
        plugins = yaml.safe_load(stream)
    plugins["plugins"]["Configured"] = {
        "enabled": True, "order": 200, "class": "user_plugins.Configured",
        "kwargs": {"api_token": "kwtoken-1", "endpoint": "https://carl:kwpw-2@svc.example/"}}
    write(workdir, "plugins.yaml", yaml.safe_dump(plugins))
    write(workdir, "framework.yaml", yaml.safe_dump(
        {"services": {"db": {"host": "db.example", "password": "cfgpw-3"},
                      "vault": "https://dora:cfgpw-4@vault.example/"}}))

    done = run_job(workdir, "--plugin-config", "plugins.yaml", "--zelkor-configuration", "framework.yaml",
                   "--meta", "db_password=metapw-5", "--meta", "dashboard=https://ann:metapw-6@dash.example/x",
                   env={"meta": "instance_url=https://bob:replaypw-7@replay.example/run",
                        "PYTHONPATH": workdir})
    assert done.returncode == 0, done.stdout + done.stderr
    texts = recorded_texts(done)
    assert {"here/ombrel.configuration.yaml", "here/zelkor.configuration.yaml"} <= set(texts)
    for where, text in texts.items():
        for secret in ("kwtoken-1", "kwpw-2", "cfgpw-3", "cfgpw-4", "metapw-5", "metapw-6", "replaypw-7"):
            assert secret not in text, (secret, where)
    assert '"db_password":"***"' in texts["here/results.json"]
    assert "https://***@dash.example/x" in texts["here/results.json"]
    assert "https://***@replay.example/run" in texts["here/results.json"]
    assert "https://***@svc.example/" in texts["here/ombrel.configuration.yaml"]


def test_a_meta_mapping_is_recorded_masked_wherever_the_command_line_is(workdir, mail_sink):
    """--meta given as JSON and as Base64-encoded YAML: the command line in the report
    and the mail shows each as its mapping, masked; env.txt and the console hold none
    of their secrets either."""
    write(workdir, "framework.yaml", f"email:\n  smtp:\n    host: 127.0.0.1\n    port: {mail_sink.port}\n")
    as_json = json.dumps({"db_password": "metapw-1", "suite": "nightly"})
    as_base64 = base64.b64encode(b"api_token: metapw-2\ndashboard: https://ann:metapw-3@dash.example/x\n")
    done = whole_run.run_job("job.py", "--sabrin-dir", "here", "--zelkor-configuration", "framework.yaml",
                             "--meta", as_json, f"--meta={as_base64.decode()}", cwd=workdir)
    assert done.returncode == 0, done.output
    texts = recorded_texts(done)
    [message] = mail_sink.messages
    texts["mail"] = message.get_body(("plain",)).get_content()
    for where, text in texts.items():
        for secret in ("metapw-1", "metapw-2", "metapw-3", as_base64.decode()):
            assert secret not in text, (secret, where)
    shown = ("--meta '{\"db_password\": \"***\", \"suite\": \"nightly\"}' "
             "'--meta={\"api_token\": \"***\", \"dashboard\": \"https://***@dash.example/x\"}'")
    assert shown in texts["mail"]
    assert json.dumps(shown)[1:-1] in texts["here/results.json"]


@pytest.mark.parametrize("abbreviation", ["--liveview-callback-t", "--liveview-callback-tok"])
def test_an_abbreviated_option_is_a_usage_error(workdir, abbreviation):
    """An abbreviation would escape the masking of the recorded command line."""
    done = run_job(workdir, abbreviation, "cbtoken-9")
    assert done.returncode == 2
    assert f"unrecognized arguments: {abbreviation}" in done.stderr
    assert not os.path.exists(os.path.join(workdir, "here"))


def test_an_unknown_secret_option_is_told_without_its_value(workdir):
    done = run_job(workdir, "--vault-token", "vtoken-8", "--db-url", "https://u:vpw-9@db.example/")
    assert done.returncode == 2
    assert "unrecognized arguments: --vault-token *** --db-url https://***@db.example/" in done.stderr
    assert "vtoken-8" not in done.stderr and "vpw-9" not in done.stderr


def test_a_redirect_away_from_http_is_not_followed(workdir, answers):
    Answers.target = "ftp://127.0.0.1/testbed.yaml"
    done = run_job(workdir, "--testbed-file", f"{answers}/redirect")
    assert done.returncode == 1
    assert "redirect to a 'ftp' address refused" in done.stdout


@pytest.mark.parametrize("path, redirected", [
    ("/slow", False),
    ("/slow-headers", False),  # never a whole header line: no read in between ends
    ("/redirect", True),  # the time of the redirect counts too
])
def test_a_slow_answer_is_given_up_on_as_a_whole(workdir, answers, path, redirected):
    Answers.target = f"{answers}/slow-headers"
    started = time.monotonic()
    done = run_job(workdir, "--testbed-file", f"{answers}{path}",
                   limits={"FETCH_TIME_LIMIT": 2, "FETCH_READ_TIMEOUT": 2})
    elapsed = time.monotonic() - started
    assert done.returncode == 1
    assert f"TimeoutError: the answer of {answers}{path} took longer than 2 seconds" in done.stdout
    assert elapsed < 30  # the server would take 500 s to send the whole answer


@pytest.mark.parametrize("path, error", [
    ("/big-headers", "the answer's headers are longer than the limit"),
    ("/short", "the answer of {answers}/short ended 988 bytes short"),  # never taken as whole
])
def test_an_answer_that_cannot_be_taken_fails_the_run(workdir, answers, path, error):
    done = run_job(workdir, "--testbed-file", f"{answers}{path}")
    assert done.returncode == 1
    assert error.format(answers=answers) in done.stdout


def test_an_answer_longer_than_the_limit_is_refused(workdir, answers, monkeypatch):
    monkeypatch.setattr(Answers, "pause", 0)  # the body comes at once: it is the size that counts
    done = run_job(workdir, "--testbed-file", f"{answers}/slow", limits={"FETCH_SIZE_LIMIT": 10})
    assert done.returncode == 1
    assert f"ValueError: the answer of {answers}/slow is longer than 10 bytes" in done.stdout
