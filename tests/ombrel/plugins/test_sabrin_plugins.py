"""The job-name link and the task-results folder, on real files, links and folders."""

import json
import logging
import os
import shutil
import tempfile
import types

import pytest

from zelkor.ombrel.plugins import sabrin
from zelkor.ombrel.plugins.sabrin import SabrinSymlinkPlugin, TaskResultsPlugin
from zelkor.ombrel.plugins.stages import PluginStage

from helpers.whole_run import run_job

LOGGER = "zelkor.ombrel.plugins.sabrin"
JOB = types.SimpleNamespace(name="basic_example")
RUN_DIR = "basic_example.2015Aug31_10:47:31"
CREATION_HEAD = "Caught error creating sabrin symlink:"
REMOVAL_HEAD = "Caught error removing sabrin symlink:"


@pytest.fixture
def messages(caplog):
    """The texts this module logs, at any level."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: [record.getMessage() for record in caplog.records if record.name == LOGGER]


@pytest.fixture
def load(runtime):
    """Loads one plugin class with the run-information directory `sabrin_dir`."""

    def make(cls, sabrin_dir):
        runtime.sabrin = types.SimpleNamespace(sabrin_dir=sabrin_dir)
        runtime.plugins.load({cls.__name__: {"enabled": True, "order": 1, "class": cls,
                                             "kwargs": {}}})
        return runtime.plugins[-1]

    return make


def stage(runtime, name):
    runtime.plugins.run(JOB, PluginStage(name))


def assert_failure_logged(texts, head, exception):
    """The three debug messages of a link that could not be made or removed: the
    middle one is the handled exception's traceback text."""
    assert len(texts) == 3 and texts[0] == head and texts[2] == "Not a big deal..."
    assert texts[1].rstrip("\n").splitlines()[-1].startswith(exception)


# ---------------------------------------------------------------- job-name link


def test_link_points_at_the_run_directory_while_the_job_runs(runtime, load, messages, tmp_path):
    sabrin_dir = str(tmp_path / RUN_DIR)
    os.mkdir(sabrin_dir)
    plugin = load(SabrinSymlinkPlugin, sabrin_dir)
    link = tmp_path / "basic_example"

    stage(runtime, "pre_job")
    assert plugin.sabrin_symlink == str(link)
    assert os.readlink(link) == sabrin_dir and link.resolve() == tmp_path / RUN_DIR

    stage(runtime, "post_job")
    assert not os.path.lexists(link) and os.path.isdir(sabrin_dir)
    assert messages() == [] and not plugin.has_errors()


EARLIER_RUN = "basic_example_2015Aug30_09_12_00_000000"


@pytest.mark.parametrize("old_target", [EARLIER_RUN, "missing_" + EARLIER_RUN, RUN_DIR],
                         ids=["to an earlier run", "dangling", "to this run's directory"])
def test_link_of_an_earlier_run_is_replaced_silently(runtime, load, messages, tmp_path, old_target):
    (tmp_path / EARLIER_RUN).mkdir()
    link = tmp_path / "basic_example"
    link.symlink_to(tmp_path / old_target.replace("missing_", "basic_example."))
    load(SabrinSymlinkPlugin, str(tmp_path / RUN_DIR))

    stage(runtime, "pre_job")
    assert os.readlink(link) == str(tmp_path / RUN_DIR)
    assert messages() == [] and (tmp_path / EARLIER_RUN).is_dir()


@pytest.mark.parametrize("old_target", ["elsewhere", "/srv/projects/basic_example"])
def test_a_link_of_the_users_own_stays(runtime, load, messages, tmp_path, old_target):
    """A link named after the job that leads anywhere but a run directory of the job is
    the user's: neither replaced nor removed."""
    link = tmp_path / "basic_example"
    link.symlink_to(tmp_path / old_target)
    plugin = load(SabrinSymlinkPlugin, str(tmp_path / RUN_DIR))

    stage(runtime, "pre_job")
    assert_failure_logged(messages(), CREATION_HEAD, "FileExistsError")
    stage(runtime, "post_job")
    assert os.readlink(link) == str(tmp_path / old_target) and not plugin.has_errors()


@pytest.mark.parametrize("kind", ["file", "folder"])
def test_what_is_not_a_link_is_never_touched(runtime, load, messages, tmp_path, kind):
    path = tmp_path / "basic_example"
    if kind == "file":
        path.write_text("keep me")
    else:
        path.mkdir()
        (path / "inside").write_text("keep me")
    plugin = load(SabrinSymlinkPlugin, str(tmp_path / RUN_DIR))

    stage(runtime, "pre_job")
    assert_failure_logged(messages(), CREATION_HEAD, "FileExistsError")
    stage(runtime, "post_job")
    assert len(messages()) == 3  # post_job found no link and said nothing
    kept = path if kind == "file" else path / "inside"
    assert kept.read_text() == "keep me" and not path.is_symlink()
    assert not plugin.has_errors()


def test_file_put_in_place_of_the_link_stays(runtime, load, messages, tmp_path):
    load(SabrinSymlinkPlugin, str(tmp_path / RUN_DIR))
    stage(runtime, "pre_job")
    link = tmp_path / "basic_example"
    link.unlink()
    link.write_text("replaced")
    stage(runtime, "post_job")
    assert link.read_text() == "replaced" and messages() == []


def test_link_taken_over_by_a_later_run_of_the_job_is_left_to_it(runtime, load, messages, tmp_path):
    """Two runs of one job at once: the first to end leaves the second one's link."""
    load(SabrinSymlinkPlugin, str(tmp_path / RUN_DIR))
    stage(runtime, "pre_job")
    link = tmp_path / "basic_example"
    later_run = tmp_path / "basic_example.2015Aug31_10:49:02"
    link.unlink()
    link.symlink_to(later_run)
    stage(runtime, "post_job")
    assert os.readlink(link) == str(later_run) and messages() == []


@pytest.mark.parametrize(
    "sabrin_dir, link",
    [
        ("runs/r1/", "runs/r1/basic_example"),  # the directory part of a trailing separator
        ("runs/r1", "runs/basic_example"),  # relative: taken from the working directory
        ("r1", "basic_example"),
    ],
)
def test_link_path_is_the_directory_part_joined_with_the_job_name(
    runtime, load, tmp_path, monkeypatch, sabrin_dir, link
):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "runs" / "r1").mkdir(parents=True)
    plugin = load(SabrinSymlinkPlugin, sabrin_dir)
    stage(runtime, "pre_job")
    assert plugin.sabrin_symlink == link
    assert os.readlink(link) == sabrin_dir  # the stored target is the text unchanged


def test_link_path_that_cannot_be_worked_out_fails_the_stage(runtime, load, messages):
    plugin = load(SabrinSymlinkPlugin, None)
    runtime.sabrin = types.SimpleNamespace()  # no sabrin_dir

    stage(runtime, "pre_job")
    assert "AttributeError" in plugin.get_errors(PluginStage.pre_job)
    # the counterpart post_job ran and found no link path to look at
    assert not plugin.has_errors(PluginStage.post_job)
    assert_failure_logged(messages(), REMOVAL_HEAD, "AttributeError")


@pytest.mark.skipif(os.geteuid() != 0, reason="dropping to an unprivileged user needs root")
def test_link_in_a_directory_that_is_not_writable_is_passed_over(in_child_as):
    parent = tempfile.mkdtemp()

    def attempt():
        """pre_job of a link plugin: what it logs and whether a link was made."""
        plugin = SabrinSymlinkPlugin.__new__(SabrinSymlinkPlugin)
        plugin.runtime = types.SimpleNamespace(
            sabrin=types.SimpleNamespace(sabrin_dir=os.path.join(parent, RUN_DIR)))
        texts = []
        handler = logging.Handler()
        handler.emit = lambda record: texts.append(record.getMessage())
        logger = logging.getLogger(LOGGER)
        logger.addHandler(handler)
        logger.setLevel(logging.DEBUG)
        plugin.pre_job(JOB)
        return json.dumps([texts, os.path.lexists(os.path.join(parent, JOB.name))])

    try:
        os.chmod(parent, 0o755)  # the unprivileged user may look, not write
        texts, made = json.loads(in_child_as(65534, attempt))
    finally:
        shutil.rmtree(parent)
    assert_failure_logged(texts, CREATION_HEAD, "PermissionError")
    assert made is False


# ---------------------------------------------------------------- task-results folder


def test_folder_lasts_from_pre_job_to_post_job(runtime, load, tmp_path):
    plugin = load(TaskResultsPlugin, str(tmp_path))
    stage(runtime, "pre_job")
    folder = tmp_path / "taskresults"
    assert folder.is_dir()
    (folder / "Task-1").mkdir()
    (folder / "Task-1" / "progress.txt").write_text("50%")

    stage(runtime, "post_job")
    assert not os.path.lexists(folder) and tmp_path.is_dir()
    assert not plugin.has_errors()


def test_folder_that_was_there_before_is_taken_and_kept(runtime, load, tmp_path):
    """The run did not make it: it may be the user's own data (a run directory that is
    a project's), so it stays with everything in it."""
    (tmp_path / "taskresults").mkdir()
    (tmp_path / "taskresults" / "important.csv").write_text("vlan,10")
    plugin = load(TaskResultsPlugin, str(tmp_path))
    stage(runtime, "pre_job")
    stage(runtime, "post_job")
    assert (tmp_path / "taskresults" / "important.csv").read_text() == "vlan,10"
    assert not plugin.has_errors()


@pytest.mark.parametrize(
    "sabrin, error",
    [
        (types.SimpleNamespace(), "AttributeError"),  # no run-information directory
        (None, "FileExistsError"),  # a file takes the folder's name
    ],
)
def test_folder_that_cannot_be_made_fails_pre_job(runtime, load, tmp_path, sabrin, error):
    (tmp_path / "taskresults").write_text("a file")
    plugin = load(TaskResultsPlugin, str(tmp_path))
    if sabrin is not None:
        runtime.sabrin = sabrin
    stage(runtime, "pre_job")
    assert error in plugin.get_errors(PluginStage.pre_job)
    assert (tmp_path / "taskresults").read_text() == "a file"


@pytest.mark.parametrize("found", ["nothing", "file", "removed during the job"])
def test_post_job_without_a_folder_does_nothing(runtime, load, tmp_path, found):
    plugin = load(TaskResultsPlugin, str(tmp_path))
    if found == "removed during the job":
        stage(runtime, "pre_job")
        (tmp_path / "taskresults").rmdir()
    elif found == "file":
        (tmp_path / "taskresults").write_text("a file")
    stage(runtime, "post_job")
    assert not plugin.has_errors()
    assert os.path.lexists(tmp_path / "taskresults") == (found == "file")


@pytest.mark.parametrize("before", [False, True],
                         ids=["put in place during the job", "there before"])
def test_folder_that_is_a_link_stays_with_what_it_leads_to(runtime, load, tmp_path, before):
    target = tmp_path / "target"
    target.mkdir()
    (target / "kept.txt").write_text("kept")
    run_dir = tmp_path / "run"
    run_dir.mkdir()
    if before:
        (run_dir / "taskresults").symlink_to(target)
    plugin = load(TaskResultsPlugin, str(run_dir))
    stage(runtime, "pre_job")
    if not before:
        (run_dir / "taskresults").rmdir()
        (run_dir / "taskresults").symlink_to(target)

    stage(runtime, "post_job")
    assert not plugin.has_errors()
    assert (run_dir / "taskresults").is_symlink() and (target / "kept.txt").exists()


def test_post_job_looks_under_the_directory_of_the_moment(runtime, load, tmp_path):
    load(TaskResultsPlugin, str(tmp_path / "first"))
    stage(runtime, "pre_job")
    runtime.sabrin.sabrin_dir = str(tmp_path / "second")
    stage(runtime, "post_job")
    assert (tmp_path / "first" / "taskresults").is_dir()


# ---------------------------------------------------------------- in a whole run

WATCHING_JOB = """
import json, os

def main(runtime):
    directory = runtime.sabrin.sabrin_dir
    link = os.path.join(os.path.dirname(directory), "watching")
    seen = dict(link=os.readlink(link), folder=os.path.isdir(os.path.join(directory, "taskresults")))
    with open(os.environ["SEEN_FILE"], "w") as stream:
        json.dump(seen, stream)
"""


def test_shipped_configuration_keeps_link_and_folder_while_the_job_runs(tmp_path):
    jobfile = tmp_path / "watching.py"
    jobfile.write_text(WATCHING_JOB)
    seen_file = tmp_path / "seen.json"
    run_dir = tmp_path / "runs" / "watching.1"
    done = run_job(str(jobfile), "--no-mail", "--sabrin-dir", str(run_dir), cwd=tmp_path,
                   env=dict(SEEN_FILE=str(seen_file)))
    assert done.returncode in (0, 1), done.output
    assert json.loads(seen_file.read_text()) == {"link": str(run_dir), "folder": True}
    assert os.listdir(tmp_path / "runs") == ["watching.1"]  # the link is gone
    assert not os.path.lexists(run_dir / "taskresults")
