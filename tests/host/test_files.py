"""Files and directories of a run made safely: written whole under temporaries of their
own, never through a link, never wider than asked; run directories of the user alone."""

import contextlib
import os
import stat
import subprocess
import sys

import pytest

from zelkor.utils import files

NOBODY = 65534
needs_root = pytest.mark.skipif(os.geteuid() != 0,
                                reason="giving a file to another user needs root")


@contextlib.contextmanager
def umask(value):
    old = os.umask(value)
    try:
        yield
    finally:
        os.umask(old)


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


@pytest.fixture
def victim(tmp_path):
    """A file of the user's that a link planted in the run directory leads to."""
    path = tmp_path / "victim"
    path.write_text("the user's own\n")
    path.chmod(0o600)
    return path


def plant_link(path, target):
    os.symlink(target, path)
    return path


# ---------------------------------------------------------------- new files


def test_a_link_at_the_name_is_replaced_never_written_through(tmp_path, victim):
    path = plant_link(tmp_path / "results.json", victim)
    with files.new_file(path) as stream:
        stream.write("report\n")
    assert victim.read_text() == "the user's own\n" and mode(victim) == 0o600
    assert not path.is_symlink() and path.read_text() == "report\n"


@pytest.mark.parametrize("mask, permissions, expected", [
    (0o000, files.FILE_PERMISSIONS, 0o644),  # a lax umask widens nothing
    (0o077, files.FILE_PERMISSIONS, 0o600),  # a strict one narrows
    (0o000, files.PRIVATE_PERMISSIONS, 0o600),
])
def test_modes_are_never_wider_than_asked(tmp_path, mask, permissions, expected):
    path = tmp_path / "report.html"
    path.write_text("old")
    path.chmod(0o666)  # what was there before lends nothing
    with umask(mask), files.new_file(path, permissions=permissions) as stream:
        stream.write("new")
    assert mode(path) == expected


@pytest.mark.parametrize("keep_partial, left", [(False, "before\n"), (True, "half")])
def test_a_failed_write_leaves_the_last_whole_file_or_what_was_asked(tmp_path, keep_partial, left):
    path = tmp_path / "env.txt"
    path.write_text("before\n")
    with pytest.raises(OSError, match="disk full"):
        with files.new_file(path, keep_partial=keep_partial) as stream:
            stream.write("half")
            raise OSError("disk full")
    assert path.read_text() == left
    assert os.listdir(tmp_path) == ["env.txt"]  # no temporary left


def test_a_file_that_must_not_be_replaced_stays(tmp_path):
    path = tmp_path / "job.tem"
    path.write_text("first copy\n")
    with pytest.raises(FileExistsError):
        with files.new_file(path, replace=False) as stream:
            stream.write("second copy\n")
    assert path.read_text() == "first copy\n" and os.listdir(tmp_path) == ["job.tem"]
    with files.new_file(tmp_path / "new.tem", replace=False) as stream:
        stream.write("made\n")
    assert (tmp_path / "new.tem").read_text() == "made\n"


def test_writers_of_one_name_at_once_each_leave_a_whole_file(tmp_path):
    """Two runs in one directory: each writes its own temporary; the file is whole."""
    path = tmp_path / "results.json"
    first, second = files.new_file(path), files.new_file(path)
    one, two = first.__enter__(), second.__enter__()
    one.write("first run\n" * 1000)
    two.write("second run\n" * 10)
    one.flush()
    first.__exit__(None, None, None)
    assert path.read_text() == "first run\n" * 1000
    second.__exit__(None, None, None)
    assert path.read_text() == "second run\n" * 10
    assert os.listdir(tmp_path) == ["results.json"]


# ---------------------------------------------------------------- copies and logs


@pytest.mark.parametrize("source_mode", [0o600, 0o640, 0o666, 0o755])
def test_a_copy_is_the_users_alone_whatever_its_source(tmp_path, victim, source_mode):
    source = tmp_path / "testbed.yaml"
    source.write_text("devices: {R1: {password: secret}}\n")
    source.chmod(source_mode)
    destination = plant_link(tmp_path / "testbed.static.yaml", victim)
    with umask(0):
        files.copy_file(source, destination)
    assert mode(destination) == 0o600 and destination.read_text() == source.read_text()
    assert victim.read_text() == "the user's own\n"


def test_a_log_is_appended_to_never_through_a_link(tmp_path, victim):
    log = tmp_path / "JobLog.job"
    fd = files.open_append(log)
    os.write(fd, b"one\n")
    os.close(fd)
    fd = files.open_append(log)
    os.write(fd, b"two\n")
    os.close(fd)
    assert log.read_text() == "one\ntwo\n"
    with pytest.raises(OSError):
        files.open_append(plant_link(tmp_path / "JobLog.other", victim))
    assert victim.read_text() == "the user's own\n"


@pytest.mark.parametrize("uncollected", [False, True], ids=["gone", "not collected yet"])
def test_temporaries_of_a_writer_that_was_killed_are_removed(tmp_path, uncollected):
    """A writer that has ended is dead also while its parent has not collected it (a
    zombie, whose id still answers)."""
    if uncollected:
        dead = os.fork()
        if dead == 0:
            os._exit(0)
        os.waitid(os.P_PID, dead, os.WEXITED | os.WNOWAIT)  # ended, left uncollected
    else:
        ended = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                               capture_output=True, text=True, check=True)
        dead = int(ended.stdout)
    names = {
        "killed": f"results.json.{dead}-{'0' * 16}.tmp",
        "running": os.path.basename(files.temporary_path(tmp_path / "ResultsDetails.xml")),
        "user's": "notes.tmp",
    }
    for name in names.values():
        (tmp_path / name).write_text("")
    try:
        assert files.remove_stale_temporaries(tmp_path) == [names["killed"]]
    finally:
        if uncollected:
            os.waitpid(dead, 0)
    assert sorted(os.listdir(tmp_path)) == sorted([names["running"], names["user's"]])


# ---------------------------------------------------------------- run directories


@pytest.mark.parametrize("mask, expected", [
    (0o000, 0o755), (0o022, 0o755), (0o077, 0o700), (0o277, 0o700),
])
def test_a_run_directory_is_0755_or_0700_whatever_the_umask(tmp_path, mask, expected):
    run = tmp_path / "runs" / "job.2026Dec18_01:00:00"
    with umask(mask):
        files.make_run_directory(run, exist_ok=False)
    assert mode(run) == expected and mode(tmp_path / "runs") == expected


@pytest.mark.parametrize("owner, group, permissions, refused", [
    (None, None, 0o755, None),
    (None, None, 0o775, None),  # the group of the user's name, with no other member
    (None, None, 0o777, "may be written by other users"),
    (None, NOBODY, 0o770, "may be written by other users"),
    (NOBODY, None, 0o755, "belongs to another user"),
    (NOBODY, None, 0o777, "belongs to another user"),
])
def test_a_run_directory_of_others_is_refused(tmp_path, owner, group, permissions, refused):
    if (owner, group) != (None, None) and os.geteuid() != 0:
        pytest.skip("giving a directory to another user needs root")
    run = tmp_path / "shared"
    run.mkdir()
    os.chown(run, -1 if owner is None else owner, -1 if group is None else group)
    run.chmod(permissions)
    if refused is None:
        files.make_run_directory(run, exist_ok=True)
        return
    with pytest.raises(files.UnsafeDirectoryError, match=refused):
        files.make_run_directory(run, exist_ok=True)


@needs_root
def test_a_link_of_another_user_to_the_users_directory_is_refused(tmp_path):
    own = tmp_path / "own"
    own.mkdir()
    link = plant_link(tmp_path / "run", own)
    os.lchown(link, NOBODY, NOBODY)
    with pytest.raises(files.UnsafeDirectoryError, match="link of another user"):
        files.make_run_directory(link, exist_ok=True)


# Trees on the way to a run directory made in `...way/runs`: (path, mode, owner) of
# directories, or (path, "-> target", owner) of links, made in order under the test's
# directory; and the start of what refuses it.
WAYS = {
    "a directory of the user's in a share anyone may write": (
        [("share", 0o777, None), ("share/way", 0o755, None)], "share may be written"),
    "the same share, sticky (/tmp)": (
        [("share", 0o1777, None), ("share/way", 0o755, None)], None),
    "another user's directory in a sticky share": (
        [("share", 0o1777, None), ("share/way", 0o777, NOBODY)], "share/way belongs to"),
    "a directory of another user's on the way": (
        [("theirs", 0o755, NOBODY), ("theirs/way", 0o755, None)], "theirs belongs to"),
    "a link of the user's that leads through a share": (
        [("share", 0o777, None), ("share/target", 0o755, None), ("way", "-> share/target", None)],
        "share may be written"),
    "a link of another user's in a sticky share": (
        [("share", 0o1777, None), ("own", 0o755, None), ("share/way", "-> ../own", NOBODY)],
        "share/way belongs to"),
    # `..` is the share's parent, which no writer of the share can change
    "a link that climbs out of a share": (
        [("share", 0o777, None), ("own", 0o755, None), ("way", "-> share/../own", None)],
        None),
}


@pytest.mark.parametrize("tree, refused", WAYS.values(), ids=WAYS.keys())
def test_a_run_directory_another_user_could_take_on_its_way_is_refused(tmp_path, tree,
                                                                        refused):
    if any(entry[-1] == NOBODY for entry in tree) and os.geteuid() != 0:
        pytest.skip("giving a directory to another user needs root")
    for path, kind, owner in tree:
        if isinstance(kind, str):
            os.symlink(kind.removeprefix("-> "), tmp_path / path)
        else:
            (tmp_path / path).mkdir()
            (tmp_path / path).chmod(kind)
        if owner is not None:
            os.lchown(tmp_path / path, owner, owner)
    [way] = [path for path, *_ in tree if path.endswith("way")]
    run = tmp_path / way / "runs" / "job.2026Dec18_01:00:00"
    if refused is None:
        files.make_run_directory(run, exist_ok=False)
        assert run.is_dir()
        return
    made = sorted(os.walk(tmp_path))
    with pytest.raises(files.UnsafeDirectoryError, match=f"{tmp_path}/{refused}"):
        files.make_run_directory(run, exist_ok=False)
    assert sorted(os.walk(tmp_path)) == made  # nothing made


@pytest.mark.parametrize("owner, permissions, refused", [
    (None, 0o1777, None),  # /tmp: others may not take away what is not theirs
    (None, 0o777, "may be written by other users"),
    (NOBODY, 0o755, "belongs to another user"),
    (0, 0o755, None),
])
def test_a_run_directory_is_made_only_where_others_cannot_take_it(tmp_path, owner, permissions,
                                                                   refused):
    if owner is not None and os.geteuid() != 0:
        pytest.skip("giving a directory to another user needs root")
    runs = tmp_path / "runs"
    runs.mkdir()
    if owner is not None:
        os.chown(runs, owner, owner)
    runs.chmod(permissions)
    run = runs / "job.2026Dec18_01:00:00"
    if refused is None:
        files.make_run_directory(run, exist_ok=False)
        assert run.is_dir()
        return
    with pytest.raises(files.UnsafeDirectoryError, match=refused):
        files.make_run_directory(run, exist_ok=False)
    assert not run.exists()
