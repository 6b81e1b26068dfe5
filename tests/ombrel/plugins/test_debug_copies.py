"""Copies of the jobfile, the job's manifest and each task's datafile in the
run-information directory."""

import logging
import types

import pytest
import yaml

from zelkor.ombrel.plugins import debug


@pytest.fixture
def run_dir(runtime, tmp_path):
    directory = tmp_path / "run"
    directory.mkdir()
    runtime.directory = str(directory)
    return directory


@pytest.fixture
def jobs(tmp_path):
    directory = tmp_path / "jobs"
    directory.mkdir()
    return directory


def job_at(path):
    path.write_text(f"# {path.name}\ndef main():\n    pass\n")
    return types.SimpleNamespace(file=str(path))


def test_jobfile_copy_replaces_an_older_one(runtime, run_dir, jobs):
    job = job_at(jobs / "regress.py")
    (run_dir / "regress.py").write_text("older\n")
    debug.CopyJobfileToSabrin(runtime).pre_job(job)
    assert (run_dir / "regress.py").read_text() == (jobs / "regress.py").read_text()


def test_jobfile_inside_the_run_directory_is_left_alone(runtime, run_dir):
    job = job_at(run_dir / "regress.py")
    debug.CopyJobfileToSabrin(runtime).pre_job(job)
    assert sorted(path.name for path in run_dir.iterdir()) == ["regress.py"]


@pytest.mark.parametrize("jobfile, manifest", [
    ("regress.py", "regress.tem"),
    ("regress.nightly.py", "regress.tem"),
    ("regress", "regress.tem"),
])
def test_manifest_beside_the_jobfile_is_copied(runtime, run_dir, jobs, jobfile, manifest):
    (jobs / manifest).write_text("profile: nightly\n")
    (jobs / "regress.nightly.tem").write_text("not this one\n")
    debug.CopyManifestFileToSabrin(runtime).pre_job(job_at(jobs / jobfile))
    assert [path.name for path in run_dir.iterdir()] == [manifest]
    assert (run_dir / manifest).read_text() == "profile: nightly\n"


def test_manifest_copy_is_made_once(runtime, run_dir, jobs):
    job = job_at(jobs / "regress.py")
    (jobs / "regress.tem").write_text("first\n")
    plugin = debug.CopyManifestFileToSabrin(runtime)
    plugin.pre_job(job)
    (jobs / "regress.tem").write_text("second\n")
    plugin.pre_job(job)
    assert (run_dir / "regress.tem").read_text() == "first\n"


def test_no_manifest_means_no_copy_and_no_message(runtime, run_dir, jobs, caplog):
    caplog.set_level(logging.DEBUG)
    debug.CopyManifestFileToSabrin(runtime).pre_job(job_at(jobs / "regress.py"))
    assert list(run_dir.iterdir()) == []
    assert caplog.records == []


def test_missing_run_directory_fails_the_copies(runtime, tmp_path, jobs):
    runtime.directory = str(tmp_path / "gone")
    job = job_at(jobs / "regress.py")
    (jobs / "regress.tem").write_text("x\n")
    with pytest.raises(FileNotFoundError):
        debug.CopyJobfileToSabrin(runtime).pre_job(job)
    with pytest.raises(FileNotFoundError):
        debug.CopyManifestFileToSabrin(runtime).pre_job(job)


def task(taskid, **kwargs):
    return types.SimpleNamespace(taskid=taskid, kwargs=kwargs)


def test_datafiles_are_written_per_task(runtime, run_dir, tmp_path):
    for name, parameters in (("one.yaml", {"vlan": 10}), ("two.yaml", {"vlan": 20, "names": ["a", "b"]})):
        (tmp_path / name).write_text(yaml.safe_dump({"parameters": parameters}, default_flow_style=True))
    plugin = debug.CopyDatafileToSabrin(runtime)
    plugin.pre_task(task("Task-1", datafile=str(tmp_path / "one.yaml")))
    plugin.pre_task(task("Task-2", datafile=str(tmp_path / "two.yaml")))
    second = (run_dir / "Task-2.datafile.yaml").read_text()
    assert second == yaml.dump({"parameters": {"vlan": 20, "names": ["a", "b"]}, "testcases": {}},
                               default_flow_style=False)
    assert "- a\n" in second
    assert yaml.safe_load((run_dir / "Task-1.datafile.yaml").read_text())["parameters"] == {"vlan": 10}


@pytest.mark.parametrize("kwargs", [{}, {"datafile": None}, {"datafile": ""}])
def test_no_datafile_writes_nothing(runtime, run_dir, caplog, kwargs):
    debug.CopyDatafileToSabrin(runtime).pre_task(task("Task-1", **kwargs))
    assert list(run_dir.iterdir()) == []
    assert caplog.records == []


def test_unreadable_datafile_is_a_warning(runtime, run_dir, tmp_path, caplog):
    missing = tmp_path / "missing.yaml"
    debug.CopyDatafileToSabrin(runtime).pre_task(task("Task-1", datafile=str(missing)))
    assert list(run_dir.iterdir()) == []
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [(
        "WARNING",
        f"Failed to copy datafile to sabrin: [Errno 2] No such file or directory: '{missing}'",
    )]


def test_datafile_loader_gets_the_runtime_testbed(runtime, run_dir, monkeypatch):
    made = []

    class Loader:
        def __init__(self, **kwargs):
            made.append(kwargs)

        def load(self, datafile):
            return {"from": datafile}

    monkeypatch.setattr(debug, "DatafileLoader", Loader)
    runtime.job = types.SimpleNamespace(testbed=object())
    testbed = runtime.testbed
    debug.CopyDatafileToSabrin(runtime).pre_task(task("Task-3", datafile="df.yaml"))
    assert made == [{"testbed": testbed}]
    assert yaml.safe_load((run_dir / "Task-3.datafile.yaml").read_text()) == {"from": "df.yaml"}
