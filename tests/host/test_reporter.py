import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import textwrap
import xml.etree.ElementTree as ET

import pytest

from zelkor.ombrel.main import OmbrelRuntime
from zelkor.ombrel.pelrith import get_results_summary
from zelkor.reporter import Explorer, ReportClient, ReportError, ReportServer, protocol
from zelkor.reporter.utils import get_git_info, source_hash
from zelkor.results import Errored, Failed, Passed, Skipped

FORKED_TASKS = textwrap.dedent("""
    import json, os, sys, traceback
    from zelkor.reporter import ReportClient, ReportServer
    from zelkor.results import Failed, Passed

    server = ReportServer(runtimedir=sys.argv[1])
    server.start_server()
    client = ReportClient(socketpath=server._socketpath)
    client.connect()
    client.enable_forked()
    client.start_testsuite(name="nightly", id="job-1")
    start_read, start_write = os.pipe()
    children = []
    for number in range(3):
        pid = os.fork()
        if pid == 0:
            try:
                os.close(start_write)
                os.read(start_read, 1)  # the three report at the same time
                client.start_task(id=f"Task-{number}", name="bgp.py")
                client.start_section(id="common_setup", type="CommonSetup")
                client.start_section(id="connect", type="Subsection")
                client.start_section(id="1", type="Step")
                client.stop_section(result=Passed)
                client.stop_section(id="connect", result=Passed)
                client.stop_section(id="common_setup", result=Passed)
                client.start_section(id="tc_a", type="Testcase")
                client.stop_section(result=Failed if number == 1 else Passed)
                client.stop_task(result=Failed if number == 1 else Passed)
            except BaseException:
                traceback.print_exc()
                os._exit(1)
            os._exit(0)
        children.append(pid)
    os.close(start_write)
    statuses = [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in children]
    assert statuses == [0, 0, 0], statuses
    client.stop_testsuite(name="nightly", num_tasks=3)
    client.generate_report()
    client.disable_forked()
    client.close()
    server_pid = server._process.pid
    server.stop_server()
    print(json.dumps({"pid": server_pid, "socket": server._socketpath}))
""")


def test_forked_clients_fill_one_report(tmp_path):
    done = subprocess.run([sys.executable, "-c", FORKED_TASKS, str(tmp_path)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    server = json.loads(done.stdout)
    socketpath = server["socket"]
    assert sorted(os.listdir(tmp_path)) == ["results.json"]
    with pytest.raises(ProcessLookupError):
        os.kill(server["pid"], 0)

    client = ReportClient(socketpath=socketpath)
    client.report_path = str(tmp_path / "results.json")
    runtime = OmbrelRuntime()
    runtime.reporter = _Reporter(client)
    details = runtime.details()

    tasks = sorted(details.tasks, key=lambda task: task.id)
    assert [task.id for task in tasks] == ["Task-0", "Task-1", "Task-2"]
    assert [str(task.result) for task in tasks] == ["passed", "failed", "passed"]
    for task in tasks:
        assert [(s.type, s.id) for s in task.sections] == [("CommonSetup", "common_setup"), ("Testcase", "tc_a")]
        connect = task.sections[0].sections[0]
        assert (connect.type, connect.fullid, connect.result) == ("Subsection", f"{task.id}.common_setup.connect", Passed)
        assert connect.sections[0].fullid == f"{task.id}.common_setup.connect.1"
    assert details.summary["passed"] == details.summary.passed == 5
    assert details.summary.failed == 1
    assert details.summary.success_rate == pytest.approx(83.33)
    assert details.name == "nightly"
    assert details.result == Failed
    assert details.stoptime >= details.starttime
    assert details.runtime >= 0


class _Reporter:
    """The part of the top reporter that the runtime's details() asks."""

    def __init__(self, client):
        self.client = client

    def details(self):
        return Explorer(self.client)


def test_socket_is_private_and_removed(tmp_path):
    server = ReportServer(runtimedir=tmp_path)
    server.start_server()
    try:
        mode = os.stat(server._socketpath).st_mode
        assert stat.S_ISSOCK(mode) and stat.S_IMODE(mode) == 0o600
        assert os.path.dirname(server._socketpath) == str(tmp_path)
    finally:
        server.stop_server()
    assert not os.path.exists(server._socketpath)
    server.stop_server()  # stopping twice is harmless


def test_run_directory_too_deep_for_a_socket_path(tmp_path):
    deep = tmp_path / ("d" * 60) / ("e" * 60)
    deep.mkdir(parents=True)
    server = ReportServer(runtimedir=deep)
    server.start_server()
    try:
        client = ReportClient(socketpath=server._socketpath)
        client.connect()
        client.start_testsuite(name="deep", id="job-1")
        client.stop_testsuite(name="deep")
        client.close()
        socketdir = os.path.dirname(server._socketpath)
        assert stat.S_IMODE(os.stat(socketdir).st_mode) == 0o700
    finally:
        server.stop_server()
    assert not os.path.exists(socketdir)


def test_call_after_stop_server_raises(report):
    server, client = report
    client.start_testsuite(name="job")
    server.stop_server()
    with pytest.raises(ReportError, match="report server is not running"):
        client.stop_testsuite(name="job")
    with pytest.raises(ReportError, match="cannot reach the report server"):
        ReportClient(socketpath=server._socketpath).connect()


def test_closed_client_refuses_calls(report):
    _, client = report
    client.close()
    with pytest.raises(ReportError, match="not connected"):
        client.start_testsuite(name="job")


def _raw_request(socketpath, payload):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.connect(socketpath)
        sock.sendall(protocol.HEADER.pack(len(payload)) + payload)
        return protocol.recv(sock)


@pytest.mark.parametrize("payload, error", [
    (b"{not json", "not a JSON message"),
    (b"[1, 2]", "must be a JSON object"),
    (b'{"op": "explode"}', "unknown operation 'explode'"),
    (b'{"op": "stop", "args": {"ref": 999, "fields": {}}}', "no report context with reference 999"),
    (b'{"op": "start", "args": {"kind": "step", "fields": {"id": "x"}}}', "unknown context kind 'step'"),
    (b'{"op": "stop", "args": {"bogus": 1}}', "bad arguments for stop"),
    (b'{"op": "start", "args": {"kind": "task", "fields": {"id": "T", "result": "passed"}}}',
     "a result must be a result object, not 'passed'"),
    (b'{"op": "start", "args": {"kind": "section", "fields": {"id": "s", "type": "T", "logs": 7}}}',
     "the logs of a section must be a mapping"),
    (b'{"op": "finalize_task", "args": {"id": "Task-1", "result": 3}}', "a result must be a result object"),
])
def test_malformed_request_is_rejected_and_report_kept(capfd, tmp_path, payload, error):
    # Started here, so that the server's standard error is the captured one.
    server = ReportServer(runtimedir=tmp_path)
    server.start_server()
    client = ReportClient(socketpath=server._socketpath)
    client.connect()
    client.start_task(id="Task-1", name="t")
    reply = _raw_request(server._socketpath, payload)
    assert reply["ok"] is False and error in reply["error"]
    client.stop_task(result=Passed)
    assert [(t["id"], t["result"]) for t in client.details()["tasks"]] == [("Task-1", Passed)]
    client.generate_report()
    client.generate_xml()
    server.stop_server()
    assert "Rejected report request" in capfd.readouterr().err


def test_oversized_request_is_refused_and_the_connection_stays_in_step(small_messages, report):
    server, client = report
    size = protocol.MAX_MESSAGE_SIZE + 1
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.connect(server._socketpath)
        sock.sendall(protocol.HEADER.pack(size) + b"x" * size + protocol.encode({"op": "get", "args": {"ref": 1}}))
        refused = protocol.recv(sock)
        assert refused["ok"] is False and "over the limit" in refused["error"]
        assert "no report context with reference 1" in protocol.recv(sock)["error"]
    # The client cuts a text too long for a message, and refuses to send a message
    # of too many short texts; it stays usable.
    client.start_testsuite(name="x" * size)
    many = {f"field_{number}": "y" * 1000 for number in range(size // 1000)}
    with pytest.raises(ReportError, match="was not sent.*over the limit"):
        client.stop_testsuite(**many)
    client.stop_testsuite()  # the testsuite stayed open for it
    name = client.details()["name"]
    assert len(name) < protocol.MAX_MESSAGE_SIZE and name.startswith("xxx")
    assert name.endswith(protocol.CUT_MARK.format(size - name.index(" ")))


def test_plugin_contexts_around_the_testsuite_and_in_tasks(report):
    _, client = report
    client.start_plugin(id="1", name="testbed", type="pre_job", job_id="job-1")
    client.stop_plugin()
    client.start_testsuite(name="job")
    # A task-stage plugin may come before the engine opens its task.
    client.start_plugin(id="2", name="clean", type="pre_task", task_id="Task-1")
    client.add_extra(clean_files=["a.yaml"])
    client.stop_plugin(result=Errored.clone(reason="Caught error in Plugin", data="trace"))
    client.start_plugin(id="2", name="clean", type="pre_task", task_id="Task-2")
    client.stop_plugin()
    client.start_task(id="Task-2", name="ok.py")
    client.stop_task(result=Passed)
    client.stop_testsuite(name="job")
    client.start_plugin(id="3", name="xunit", type="post_job")
    client.stop_plugin()

    details = Explorer(client)
    assert [p.name for p in details.plugins] == ["testbed", "xunit"]
    blocked, ran = details.tasks
    assert blocked.id == "Task-1" and blocked.result == Errored and blocked.sections == []
    assert blocked.plugins[0].extra == {"clean_files": ["a.yaml"]}
    assert ran.id == "Task-2" and ran.name == "ok.py" and ran.result == Passed
    assert [p.name for p in ran.plugins] == ["clean"]
    assert details.summary.errored == 1 and details.summary.passed == 1


def test_sections_nest_in_plugin_contexts_and_report_current_section(report):
    _, client = report
    client.start_plugin(id="1", name="clean", type="pre_job")
    client.start_section(id="outer", type="PluginSection", logfile="/x/JobLog.j",
                         xref={"file": "clean.py", "line": 3})
    assert client.get_section()["result"] is None
    client.start_section(id="inner", type="PluginSection")
    client.stop_section(result=Skipped)
    client.stop_section(id="outer", result=Failed.clone(reason="device r1 did not clean"))
    assert client.get_section() == {}
    client.stop_plugin()
    outer = Explorer(client).plugins[0].sections[0]
    assert (outer.id, outer.result.reason, outer.xref.line) == ("outer", "device r1 did not clean", 3)
    assert outer.sections[0].result == Skipped


def test_stop_section_needs_an_open_section(report):
    _, client = report
    client.start_plugin(id="1", name="p", type="pre_job")
    with pytest.raises(ReportError, match="no open section 'nope'"):
        client.stop_section(id="nope")


def test_finalize_task_and_stop_open_contexts(report):
    _, client = report
    client.start_testsuite(name="job")
    client.start_task(id="Task-1", name="hangs.py")
    client.start_section(id="common_setup", type="CommonSetup")
    client.start_task(id="Task-2", name="left.py")
    client.finalize_task(id="Task-1", result=Errored.clone(reason="timed out"), detail="killed")
    client.stop_open_contexts()
    details = Explorer(client)
    killed, left = details.tasks
    assert killed.result.reason == "timed out" and killed.details == ["killed"]
    assert killed.sections[0].stoptime is not None
    assert left.stoptime is not None and left.result is None
    assert details.summary.never_ran == 1


def test_add_detail_goes_to_the_last_task(report):
    _, client = report
    client.start_testsuite(name="job")
    client.start_task(id="Task-1", name="t")
    client.stop_task(result=Errored)
    client.add_detail(detail="Caught error during task execution: Task-1: t\ntrace")
    client.add_testsuite_extra(suite_id="S1")
    details = Explorer(client)
    assert details.tasks[0].details == ["Caught error during task execution: Task-1: t\ntrace"]
    assert details.extra == {"suite_id": "S1"}


def test_testsuite_extra_given_before_the_testsuite_waits_for_it(report):
    _, client = report
    client.add_testsuite_extra(request_id="r1", suite_id="early")
    client.start_testsuite(name="job")
    client.add_testsuite_extra(suite_id="S1")
    client.stop_testsuite()
    client.add_testsuite_extra(backend="alpha")  # the latest suite, also once stopped
    assert Explorer(client).extra == {"request_id": "r1", "suite_id": "S1", "backend": "alpha"}


def test_forked_use_needs_enable_forked(tmp_path):
    script = textwrap.dedent("""
        import os, sys
        from zelkor.reporter import ReportClient, ReportServer, ReportError
        server = ReportServer(runtimedir=sys.argv[1]); server.start_server()
        client = ReportClient(socketpath=server._socketpath); client.connect()
        pid = os.fork()
        if pid == 0:
            try:
                client.start_testsuite(name="x")
                code = 1
            except ReportError as error:
                code = 0 if "enable_forked" in str(error) else 2
            os._exit(code)
        _, status = os.waitpid(pid, 0)
        server.stop_server()
        sys.exit(os.waitstatus_to_exitcode(status))
    """)
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def test_report_files(report, tmp_path):
    _, client = report
    client.start_testsuite(name="job")
    client.start_task(id="Task-1", name="t.py", testscript="/s/t.py")
    for section_id, result in (("common_setup", Passed), ("tc_a", Failed.clone(reason="no route")),
                               ("tc_b", Skipped)):
        client.start_section(id=section_id, type="Testcase")
        client.stop_section(result=result)
    client.stop_task(result=Failed)
    client.stop_testsuite(name="job")

    path = client.generate_report()
    assert path == str(tmp_path / "results.json")
    assert json.loads((tmp_path / "results.json").read_text())["tasks"][0]["id"] == "Task-1"

    details_path, summary_path = client.generate_xml()
    assert get_results_summary(summary_path) == {"passed": 1, "aborted": 0, "passx": 0, "failed": 1, "blocked": 0,
                      "skipped": 1, "errored": 0, "unknown": 0, "never_ran": 0}
    task = ET.parse(details_path).getroot().find("task")
    assert task.get("result") == "failed" and task.get("testscript") == "/s/t.py"
    assert [s.get("id") for s in task.findall("section")] == ["common_setup", "tc_a", "tc_b"]
    assert task.findall("section")[1].find("reason").text == "no route"

    client.close()
    assert Explorer(client).tasks[0].sections[1].result.reason == "no route"


@pytest.fixture
def git_calls(tmp_path, monkeypatch):
    """A `git` first on the search path that notes each call and runs the real one;
    returns the file of notes."""
    real = shutil.which("git")
    if real is None:
        pytest.skip("git is not installed")
    programs = tmp_path / "bin"
    programs.mkdir()
    calls = tmp_path / "git-calls"
    (programs / "git").write_text(f'#!/bin/sh\necho "$*" >> {calls}\nexec {real} "$@"\n')
    (programs / "git").chmod(0o755)
    monkeypatch.setenv("PATH", f"{programs}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.delenv("GIT_DIR", raising=False)
    return calls


@pytest.mark.parametrize("layout, asks_git, in_repository", [
    ("plain", False, False),
    ("through a link into a work tree", True, True),
    ("GIT_DIR in the environment", True, True),
    ("inside a git directory", True, False),
])
def test_git_is_asked_unless_it_could_find_no_repository(tmp_path, git_calls, monkeypatch, layout,
                                                         asks_git, in_repository):
    repository = tmp_path / "repository"
    repository.mkdir()
    subprocess.run(["git", "-C", str(repository), "init", "-q"], check=True)
    folder = {"plain": tmp_path / "plain", "through a link into a work tree": tmp_path / "link",
              "GIT_DIR in the environment": tmp_path / "plain",
              "inside a git directory": repository / ".git" / "jobs"}[layout]
    if layout == "through a link into a work tree":
        (repository / "sub").mkdir()
        folder.symlink_to(repository / "sub")  # the way up from the link holds no .git
    else:
        folder.mkdir(parents=True)
    if layout == "GIT_DIR in the environment":
        monkeypatch.setenv("GIT_DIR", str(repository / ".git"))
        monkeypatch.setenv("GIT_WORK_TREE", str(tmp_path))
    jobfile = folder / "job.py"
    jobfile.write_text("def main():\n    pass\n")
    git_calls.unlink(missing_ok=True)  # those of the set-up
    info = get_git_info(jobfile, "digest")
    assert git_calls.exists() == asks_git
    assert (info is not None) == in_repository


def test_source_hash_and_git_info(tmp_path):
    folder = tmp_path / "a;touch pwned"
    folder.mkdir()
    jobfile = folder / "job.py"
    jobfile.write_text("def main():\n    pass\n")
    digest = source_hash(jobfile)
    assert digest == source_hash(str(jobfile)) and len(digest) == 64
    assert get_git_info(jobfile, digest) is None
    git = ["git", "-C", str(folder), "-c", "user.name=t", "-c", "user.email=t@example.com"]
    subprocess.run(git + ["init", "-q"], check=True)
    subprocess.run(git + ["add", "job.py"], check=True)
    subprocess.run(git + ["commit", "-qm", "job"], check=True)
    subprocess.run(git + ["remote", "add", "origin", "https://ci:s3cret@git.example.com/tests.git"], check=True)
    info = get_git_info(jobfile, digest)
    assert info["file"] == "job.py" and info["hash"] == digest and info["modified"] is False
    assert len(info["commit"]) == 40
    assert info["remote"] == "https://git.example.com/tests.git"  # no credentials in the report
    jobfile.write_text("changed\n")
    assert get_git_info(jobfile, digest)["modified"] is True
    assert not (tmp_path / "pwned").exists() and not os.path.exists("pwned")
