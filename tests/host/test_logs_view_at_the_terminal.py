"""`zelkor logs view` as a user at the terminal meets it: without a directory it serves
the run of the job that runs now (its job link), else the run last written to, under
./runs; Ctrl+C ends it without a traceback."""

import json
import os
import signal
import subprocess
import urllib.request

import pytest

from zelkor.cli.latest_run import latest_run
from zelkor.ombrel.sabrin.lock import LOCK_NAME

from helpers.command import ZELKOR

WAIT = 30


def make_run(runs, name, age):
    directory = runs / name
    directory.mkdir(parents=True)
    stamp = 1_700_000_000 - age
    os.utime(directory, (stamp, stamp))
    return directory


def make_link(runs, name, target, age):
    link = runs / name
    link.symlink_to(target.name)
    stamp = 1_700_000_000 - age
    os.utime(link, (stamp, stamp), follow_symlinks=False)


@pytest.mark.parametrize("layout, expected", [
    # run name -> age in seconds; "link name": (target, age)
    ({}, None),
    ({"a_1": 30, "b_2": 10, "c_3": 20}, ("b_2", "the newest run under runs")),
    ({"a_1": 30, "b_2": 10, "a": ("a_1", 5)}, ("a_1", "the run of the job link runs/a")),
    ({"a_1": 30, "b_2": 10, "a": ("a_1", 50), "b": ("b_2", 40)},
     ("b_2", "the run of the job link runs/b")),
    # a link that leads out of ./runs, or nowhere, is no job link
    ({"a_1": 30, "b_2": 10, "out": ("../elsewhere", 1), "dead": ("gone", 1)},
     ("b_2", "the newest run under runs")),
    # a killed run (its lock's holder is gone) is neither running nor the newest finished
    ({"a_1": 30, "killed_2": -10, "killed": ("killed_2", 5)},
     ("a_1", "the newest finished run under runs")),
    ({"killed_2": -10}, ("killed_2", "the newest run under runs")),
])
def test_the_run_chosen(tmp_path, monkeypatch, layout, expected):
    monkeypatch.chdir(tmp_path)
    runs = tmp_path / "runs"
    runs.mkdir()
    (tmp_path / "elsewhere").mkdir()
    for name, age in layout.items():
        if isinstance(age, int):
            directory = make_run(runs, name, abs(age))
            if age < 0:  # killed: its lock names a process that has ended
                gone = subprocess.Popen(["true"])
                gone.wait()
                (directory / LOCK_NAME).write_text(json.dumps({"pid": gone.pid}))
                os.utime(directory, (1_700_000_000 + age,) * 2)
    for name, age in layout.items():
        if isinstance(age, tuple):
            target, link_age = age
            make_link(runs, name, runs / target, link_age)
    found = latest_run()
    if expected is None:
        assert found is None
    else:
        assert found == (os.path.join("runs", expected[0]), expected[1])


def test_without_runs_there_is_none(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert latest_run() is None


def test_the_command_says_which_run_it_serves(tmp_path):
    runs = tmp_path / "runs"
    make_run(runs, "old_1", 20)
    (make_run(runs, "new_2", 10) / "JobLog.new").write_text("the newest log\n")
    os.utime(runs / "new_2", (1_700_000_000 - 10,) * 2)
    viewer = subprocess.Popen([ZELKOR, "logs", "view", "--port", "0"],
                              cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first, second = viewer.stdout.readline(), viewer.stdout.readline()
        url = second.split(" at ", 1)[1].strip()
        with urllib.request.urlopen(url + "JobLog.new", timeout=WAIT) as response:
            served = response.read()
    finally:
        viewer.send_signal(signal.SIGTERM)
        viewer.communicate(timeout=WAIT)
    assert first == "zelkor logs view: serving the newest run under runs: runs/new_2\n"
    assert second.startswith("Serving the logs at http://localhost:")
    assert served == b"the newest log\n"
    assert viewer.returncode == 0


def test_ctrl_c_ends_the_viewer_without_a_traceback(tmp_path):
    # as a terminal's Ctrl+C reaches it: SIGINT at its default disposition
    viewer = subprocess.Popen([ZELKOR, "logs", "view", str(tmp_path)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        assert viewer.stdout.readline().startswith("Serving the logs at ")
    finally:
        viewer.send_signal(signal.SIGINT)
        _, errors = viewer.communicate(timeout=WAIT)
    assert (viewer.returncode, errors) == (128 + signal.SIGINT, "")
