"""pelrith: runtime defaults, the global reset, and the file and summary helpers."""

import argparse
import os
import re
import subprocess
import sys
import types
import xml.etree.ElementTree as ET

import pytest

import zelkor.ombrel
import zelkor.ombrel.main
from zelkor.datastructures import OrderableDict
from zelkor.ombrel import pelrith

DEFAULTS = {
    "archive_dir": None, "archive_name": None, "branch": None, "product": None,
    "component": None, "feature": None, "owner": None, "suite_name": None,
    "test_suite": None, "label": None, "clean_devices": None, "clean_files": None,
    "clean_scope": "job", "html_logs": False, "image": None, "invoke_clean": False,
    "source_id": None, "job_uid": None, "jobfile": None, "logical_testbed_file": None,
    "loglevel": 20, "mailhtml": False, "meta": None, "no_archive": False,
    "no_archive_subdir": False, "no_upload": False, "no_upload_druvo": False,
    "no_upload_kestrum": False, "no_xml_report": False, "nomail": False, "release": None,
    "rerun_condition": ["FAILED", "ABORTED", "BLOCKED", "SKIPPED", "ERRORED"],
    "rerun_file": None, "rerun_tasks": [], "sabrin_dir": None, "subject": None,
    "submitter": None, "testbed_file": None, "to_addrs": None, "xunit": False,
}


@pytest.fixture
def prepared():
    """Runtimes handed to init_runtime; their managers are shut down afterwards."""
    runtimes = []

    def prepare(args, **kwargs):
        runtime = types.SimpleNamespace(args=args)
        runtimes.append(runtime)
        pelrith.init_runtime(runtime, **kwargs)
        return runtime

    yield prepare
    for runtime in runtimes:
        runtime.synchro.shutdown()


# ---------------------------------------------------------------- init_runtime


def test_init_runtime_overwrites_the_forty_defaults(prepared, monkeypatch):
    monkeypatch.setattr(pelrith.getpass, "getuser", lambda: "tester")
    parsed = {name: "parsed" for name in DEFAULTS}
    runtime = prepared(argparse.Namespace(task_uids="keep", other=1, **parsed))
    assert {name: getattr(runtime.args, name) for name in DEFAULTS} == dict(
        DEFAULTS, submitter="tester"
    )
    assert (runtime.args.task_uids, runtime.args.other) == ("keep", 1)
    assert len(DEFAULTS) == 40


def test_init_runtime_writes_nothing_without_a_login_name(monkeypatch):
    def no_user():
        raise OSError("no login name")

    monkeypatch.setattr(pelrith.getpass, "getuser", no_user)
    runtime = types.SimpleNamespace(args=argparse.Namespace(branch="parsed"))
    with pytest.raises(OSError, match="no login name"):
        pelrith.init_runtime(runtime, jobfile="job.py")
    assert vars(runtime.args) == {"branch": "parsed"}
    assert not hasattr(runtime, "synchro") and not hasattr(runtime, "mail_report")


def test_init_runtime_keeps_jobfile_and_makes_new_lists(prepared):
    first = prepared(argparse.Namespace(), jobfile="/no/such/job.py")
    second = prepared(argparse.Namespace())
    assert (first.args.jobfile, second.args.jobfile) == ("/no/such/job.py", None)
    assert not hasattr(second.args, "task_uids")
    first.args.rerun_tasks.append("Task-1")
    first.args.rerun_condition.clear()
    assert second.args.rerun_tasks == [] and len(second.args.rerun_condition) == 5


def test_init_runtime_starts_a_fork_manager_on_a_file_socket(prepared):
    runtime = prepared(argparse.Namespace())
    shared = runtime.synchro.Namespace()
    shared.value = 3
    assert shared.value == 3
    assert runtime.synchro._ctx.get_start_method() == "fork"
    assert runtime.synchro.address.startswith("/")


def test_init_runtime_puts_a_do_nothing_mail_report_in_place(prepared):
    runtime = prepared(argparse.Namespace())
    contents = runtime.mail_report.contents
    assert type(contents) is OrderableDict and not contents
    contents.insert("Section", "text", 0)
    assert list(contents.items()) == [("Section", "text")]
    runtime.mail_report.create_email("a", "b", False).send()
    runtime.mail_report.subject = "kept"
    assert runtime.mail_report.subject == "kept"


def test_abstract_sockets_are_off_for_the_process():
    import multiprocessing.util

    assert multiprocessing.util.abstract_sockets_supported is False
    assert pelrith.multiprocessing.get_start_method() == "fork"


# ---------------------------------------------------------------- reset_global_ombrel


@pytest.fixture
def package_globals():
    """Restores the package's runtime, Task and run after the test."""
    saved = {name: zelkor.ombrel.__dict__[name] for name in ("runtime", "Task", "run")
             if name in zelkor.ombrel.__dict__}
    yield
    for name in ("runtime", "Task", "run"):
        zelkor.ombrel.__dict__.pop(name, None)
    zelkor.ombrel.__dict__.update(saved)


def test_reset_rebinds_runtime_task_and_run(package_globals):
    zelkor.ombrel.runtime = previous = zelkor.ombrel.main.OmbrelRuntime()
    pelrith.reset_global_ombrel()
    fresh = zelkor.ombrel.runtime
    assert isinstance(fresh, zelkor.ombrel.main.OmbrelRuntime) and fresh is not previous
    # what job files start through the package goes to the new runtime's task manager
    assert zelkor.ombrel.Task.__self__ is fresh.tasks
    assert zelkor.ombrel.run.__self__ is fresh.tasks


def test_reset_needs_the_runtime_module_loaded(monkeypatch, package_globals):
    monkeypatch.delitem(sys.modules, "zelkor.ombrel.main")
    zelkor.ombrel.runtime = previous = object()
    with pytest.raises(KeyError, match="zelkor.ombrel.main"):
        pelrith.reset_global_ombrel()
    assert zelkor.ombrel.runtime is previous


# ---------------------------------------------------------------- text and pattern search


def text_file(tmp_path, content):
    path = tmp_path / "file.txt"
    path.write_bytes(content.encode())
    return str(path)


@pytest.mark.parametrize(
    "content, text, found",
    [
        ("hello world", "world", True),
        ("hello world", "World", False),
        ("", "", True),
        ("line one\r\nline two", "\r", False),
        ("line one\r\nline two", "one\nline", True),
    ],
)
def test_file_contains_str(tmp_path, content, text, found):
    assert pelrith.file_contains_str(text_file(tmp_path, content), text) is found


@pytest.mark.parametrize(
    "content, pattern, n_times, found",
    [
        ("no digits", r"\d", "unlimited", False),
        ("no digits", r"\d", 0, True),
        ("a1 b2", r"\d", 2, True),
        ("a1 b2", r"\d", 2.0, True),
        ("a1 b2", r"\d", 1, False),
        ("a1 b2", r"\d", "2", False),
        ("a1 b2 c3", r"(\w)(\d)", 3, True),
        ("first\nsecond", r"^second", "unlimited", False),
        ("first\nsecond", r"first.second", "unlimited", False),
    ],
)
def test_file_contains_regex(tmp_path, content, pattern, n_times, found):
    assert pelrith.file_contains_regex(text_file(tmp_path, content), pattern, n_times) is found


def test_search_errors_pass_on(tmp_path):
    with pytest.raises(FileNotFoundError):
        pelrith.file_contains_str(str(tmp_path / "missing"), "x")
    with pytest.raises(re.error):
        pelrith.file_contains_regex(text_file(tmp_path, "x"), "(")


# ---------------------------------------------------------------- directories


def test_empty_dir_removes_top_level_files_only(tmp_path):
    target = tmp_path / "target.txt"
    target.write_text("kept")
    folder = tmp_path / "folder"
    (folder / "sub").mkdir(parents=True)
    for name in ("a.txt", "sub/b.txt"):
        (folder / name).write_text(name)
    (folder / "link").symlink_to(target)
    (folder / "dangling").symlink_to(tmp_path / "nowhere")
    assert pelrith.empty_dir(str(folder)) is None
    assert sorted(os.listdir(folder)) == ["dangling", "sub"]
    assert os.listdir(folder / "sub") == ["b.txt"] and target.read_text() == "kept"


def test_empty_dir_prints_each_failure_and_goes_on(tmp_path, monkeypatch, capsys):
    for name in ("a.txt", "b.txt", "c.txt"):
        (tmp_path / name).write_text(name)

    def unlink(path):
        if not path.endswith("b.txt"):
            raise PermissionError(f"cannot remove {os.path.basename(path)}")
        os.unlink(path)

    monkeypatch.setattr(pelrith, "os", types.SimpleNamespace(listdir=os.listdir, path=os.path, unlink=unlink))
    pelrith.empty_dir(str(tmp_path))
    assert sorted(os.listdir(tmp_path)) == ["a.txt", "c.txt"]
    assert sorted(capsys.readouterr().out.splitlines()) == ["cannot remove a.txt", "cannot remove c.txt"]


def test_empty_dir_stops_at_an_interrupt(tmp_path, monkeypatch):
    for name in ("a.txt", "b.txt"):
        (tmp_path / name).write_text(name)

    def unlink(path):
        raise KeyboardInterrupt

    monkeypatch.setattr(pelrith, "os", types.SimpleNamespace(listdir=os.listdir, path=os.path, unlink=unlink))
    with pytest.raises(KeyboardInterrupt):
        pelrith.empty_dir(str(tmp_path))
    assert sorted(os.listdir(tmp_path)) == ["a.txt", "b.txt"]


def test_empty_dir_of_a_missing_path_raises(tmp_path):
    with pytest.raises(FileNotFoundError):
        pelrith.empty_dir(str(tmp_path / "missing"))


def test_copytree_merges_into_an_existing_destination(tmp_path):
    source, destination = tmp_path / "src", tmp_path / "dst"
    (source / "deep").mkdir(parents=True)
    (source / "same.txt").write_text("new")
    (source / "deep" / "inner.txt").write_text("inner")
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "f.txt").write_text("linked")
    (source / "file_link").symlink_to(tmp_path / "elsewhere" / "f.txt")
    (source / "dir_link").symlink_to(tmp_path / "elsewhere")
    destination.mkdir()
    (destination / "same.txt").write_text("old")
    (destination / "own.txt").write_text("own")

    assert pelrith.copytree(str(source), str(destination), symlinks=True) is None
    assert (destination / "same.txt").read_text() == "new"
    assert (destination / "own.txt").read_text() == "own"
    assert (destination / "deep" / "inner.txt").read_text() == "inner"
    for copied in (destination / "file_link", destination / "dir_link"):
        assert not copied.is_symlink()
    assert (destination / "file_link").read_text() == "linked"
    assert (destination / "dir_link" / "f.txt").read_text() == "linked"


def test_copytree_recurses_through_the_module_name(tmp_path, monkeypatch):
    source = tmp_path / "src"
    (source / "deep" / "deeper").mkdir(parents=True)
    (source / "deep" / "deeper" / "f.txt").write_text("f")
    calls = []
    original = pelrith.copytree

    def recording(src, dst, symlinks, ignore):
        calls.append((os.path.relpath(src, source), symlinks, ignore))
        original(src, dst, symlinks, ignore)

    monkeypatch.setattr(pelrith, "copytree", recording)
    marker = object()
    original(str(source), str(tmp_path / "dst"), "links", marker)
    assert calls == [("deep", "links", marker), (os.path.join("deep", "deeper"), "links", marker)]
    assert (tmp_path / "dst" / "deep" / "deeper" / "f.txt").read_text() == "f"


def test_copytree_creates_missing_parents_and_stops_at_a_dangling_link(tmp_path):
    source = tmp_path / "src"
    source.mkdir()
    (source / "a.txt").write_text("a")
    pelrith.copytree(str(source), str(tmp_path / "x" / "y"))
    assert (tmp_path / "x" / "y" / "a.txt").read_text() == "a"
    (source / "broken").symlink_to(tmp_path / "nowhere")
    with pytest.raises(FileNotFoundError):
        pelrith.copytree(str(source), str(tmp_path / "z"))


# ---------------------------------------------------------------- results summary


def test_results_summary_reads_the_root_children(tmp_path):
    path = tmp_path / "ResultsSummary.xml"
    path.write_text(
        "<summary>"
        "<passed>3</passed><failed>5</failed><failed> 1 </failed><other>7</other>"
        "<deeper><passed>9</passed></deeper><Passed>5</Passed>"
        "</summary>"
    )
    summary = pelrith.get_results_summary(str(path))
    assert list(summary.items()) == [
        ("passed", 3), ("aborted", 0), ("passx", 0), ("failed", 1), ("blocked", 0),
        ("skipped", 0), ("errored", 0), ("unknown", 0), ("never_ran", 0),
    ]


@pytest.mark.parametrize(
    "content, error",
    [
        (None, AssertionError),
        ("<summary><passed>", ET.ParseError),
        ("<summary><passed/></summary>", TypeError),
        ("<summary><failed>two</failed></summary>", ValueError),
    ],
)
def test_results_summary_errors(tmp_path, content, error):
    path = tmp_path / "ResultsSummary.xml"
    if content is not None:
        path.write_text(content)
    with pytest.raises(error):
        pelrith.get_results_summary(str(path))


def test_results_summary_without_assertions_leaves_the_missing_file_to_the_parser(tmp_path):
    code = (
        "import sys\n"
        "from zelkor.ombrel import pelrith\n"
        "try:\n"
        "    pelrith.get_results_summary(sys.argv[1])\n"
        "except Exception as error:\n"
        "    print(type(error).__name__)\n"
    )
    done = subprocess.run(
        [sys.executable, "-O", "-c", code, str(tmp_path / "missing.xml")],
        capture_output=True, text=True, timeout=60,
    )
    assert done.stdout == "FileNotFoundError\n", done.stderr
