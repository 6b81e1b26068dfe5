"""Run information of Jenkins runs: the temporary directory, the directories and archive
file it resolves, the archive-file option and the clean-up."""

import argparse
import gc
import os
import tempfile
import types

import pytest

from zelkor.ombrel.sabrin import jenkins
from zelkor.ombrel.sabrin.base import Sabrin
from zelkor.ombrel.sabrin.jenkins import JenkinsSabrin

from helpers.options import option_table

MODULE = "zelkor.ombrel.sabrin.jenkins"
HELP = "specific path/file to store archive as"


@pytest.fixture(autouse=True)
def temporary_root(tmp_path, monkeypatch):
    """Where temporary directories are made during the test."""
    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return root


def make_runtime(**args):
    return types.SimpleNamespace(args=argparse.Namespace(**args))


class RecordingBase(Sabrin):
    """Stands between JenkinsSabrin and Sabrin: records what reaches the base."""

    def __init__(self, **kwargs):
        self.base_kwargs = kwargs
        self.runtime = kwargs["runtime"]
        self.archive_file = "from-base.zip"
        self.no_archive = False
        self.base_cleanups = 0

    def cleanup(self):
        self.base_cleanups += 1


class Recorded(JenkinsSabrin, RecordingBase):
    pass


def test_logs_under_the_modules_name():
    assert jenkins.logger.name == MODULE


def test_defaults_are_two_folders_of_a_new_temporary_directory(temporary_root):
    runtime = make_runtime(archive_dir=None, sabrin_dir=None, archive_file=None)
    made = JenkinsSabrin(runtime)
    temporary = made.tempdir.name
    assert os.listdir(temporary_root) == [os.path.basename(temporary)]
    assert os.path.basename(temporary).startswith("ombrel_")
    assert (made.archive_dir, made.sabrin_dir) == (
        os.path.join(temporary, "archive"), os.path.join(temporary, "sabrin"))
    assert made.runtime is runtime and made.archive_file is None
    made.tempdir.cleanup()


@pytest.mark.parametrize(
    "argument, from_args, expected",
    [
        ("given", "option", "given"),
        ("", "option", "option"),  # an empty text counts as not given
        (None, "option", "option"),
        (None, "", "{tmp}"),
        ("", None, "{tmp}"),
    ],
)
@pytest.mark.parametrize("name, folder", [("archive_dir", "archive"), ("sabrin_dir", "sabrin")])
def test_directory_from_argument_then_command_line_then_temporary(name, folder, argument,
                                                                  from_args, expected):
    args = dict(archive_dir="other", sabrin_dir="other", archive_file=None)
    args[name] = from_args
    made = Recorded(make_runtime(**args), **{name: argument})
    if expected == "{tmp}":
        expected = os.path.join(made.tempdir.name, folder)
    assert made.base_kwargs[name] == expected


def test_command_line_is_read_only_for_what_is_not_given():
    made = Recorded(make_runtime(), "a.zip", "archive", "sabrin", extra=1)
    assert made.base_kwargs == dict(runtime=made.runtime, archive_dir="archive",
                                    sabrin_dir="sabrin", extra=1)
    assert made.archive_file == "a.zip"
    with pytest.raises(AttributeError, match="archive_file"):
        Recorded(make_runtime(), None, "archive", "sabrin")


@pytest.mark.parametrize(
    "argument, option, expected",
    [
        ("a.zip", "b.zip", "a.zip"),
        (None, "b.zip", "b.zip"),
        ("", "b.zip", "b.zip"),
        (None, None, "from-base.zip"),
        ("", "", "from-base.zip"),
    ],
)
def test_archive_file_from_argument_then_option_then_base(argument, option, expected):
    made = Recorded(make_runtime(archive_file=option), archive_file=argument,
                    archive_dir="a", sabrin_dir="s")
    assert made.archive_file == expected
    assert "archive_file" not in made.base_kwargs


@pytest.mark.parametrize(
    "call",
    [
        lambda runtime: JenkinsSabrin(runtime, "f", "a", "s", "one too many"),
        lambda runtime: JenkinsSabrin(),
        lambda runtime: JenkinsSabrin(runtime, "f", archive_file="again"),
    ],
    ids=["too many positional", "no runtime", "keyword given twice"],
)
def test_argument_errors_come_before_the_temporary_directory(temporary_root, call):
    with pytest.raises(TypeError):
        call(make_runtime(archive_dir="a", sabrin_dir="s", archive_file=None))
    assert os.listdir(temporary_root) == []


@pytest.mark.parametrize("legacy_cli, option, other", [
    (True, "-archive_file", "--archive-file"),
    (False, "--archive-file", "-archive_file"),
    (None, "--archive-file", "-archive_file"),
])
def test_archive_file_option(legacy_cli, option, other):
    parser = argparse.ArgumentParser()
    group = JenkinsSabrin.configure_parser(parser, legacy_cli=legacy_cli)
    assert group.title == "Run Information"  # the base's group, extended
    (added,) = [row for row in option_table(parser, "Run Information", "option_strings", "dest",
                                            "type", "metavar", "default", "help")
                if row[1] == "archive_file"]
    assert added == ([option], "archive_file", str, "", None, HELP)
    assert parser.parse_args([option, "x.zip"]).archive_file == "x.zip"
    assert parser.parse_args([]).archive_file is None
    with pytest.raises(SystemExit):
        parser.parse_args([other, "x.zip"])


def test_option_registered_twice_is_refused():
    parser = argparse.ArgumentParser()
    JenkinsSabrin.configure_parser(parser, legacy_cli=False)
    with pytest.raises(argparse.ArgumentError):
        JenkinsSabrin.configure_parser(parser, legacy_cli=False)


@pytest.mark.parametrize("no_archive, removed", [(False, True), (True, False)])
def test_cleanup_removes_the_temporary_directory_unless_there_is_no_archive(no_archive, removed):
    made = Recorded(make_runtime(archive_dir=None, sabrin_dir=None, archive_file=None))
    run_files = os.path.join(made.base_kwargs["sabrin_dir"], "TaskLog.Task-1")
    os.makedirs(os.path.dirname(run_files))
    open(run_files, "w").close()
    made.no_archive = no_archive

    made.cleanup()
    made.cleanup()  # a second clean-up finds nothing more to do
    assert os.path.exists(made.tempdir.name) is not removed
    assert os.path.exists(run_files) is not removed
    assert made.base_cleanups == 0


@pytest.mark.parametrize("no_archive", [False, True])
def test_named_directories_still_get_an_empty_temporary_directory(tmp_path, no_archive):
    made = Recorded(make_runtime(), archive_file="a.zip", archive_dir=str(tmp_path / "a"),
                    sabrin_dir=str(tmp_path / "s"))
    assert os.listdir(made.tempdir.name) == []
    made.no_archive = no_archive  # without an archive, too: it holds nothing of the run
    made.cleanup()
    assert not os.path.exists(made.tempdir.name)


def test_without_an_archive_a_run_keeps_its_files_after_the_object_goes():
    runtime = make_runtime(archive_dir=None, sabrin_dir=None, archive_file="b.zip")
    made = JenkinsSabrin(runtime)
    assert os.path.isdir(made.sabrin_dir)  # the runner's base makes the directory
    assert (made.archive_file, made.no_archive) == ("b.zip", True)
    made.cleanup()
    run_files = made.sabrin_dir
    del made
    gc.collect()
    assert os.path.isdir(run_files)


def test_an_unfinished_run_leaves_no_temporary_directory_behind():
    made = JenkinsSabrin(make_runtime(archive_dir=None, sabrin_dir=None, archive_file=None))
    temporary = made.tempdir.name
    del made
    gc.collect()
    assert not os.path.exists(temporary)
