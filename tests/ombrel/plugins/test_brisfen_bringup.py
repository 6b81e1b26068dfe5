import logging
import os
import pprint

import pytest
import yaml

from zelkor.bringup import BringUp
from zelkor.ombrel.plugins import brisfen
from zelkor.topology import loader

from brisfen_support import Task, make_plugin

LOGGER = "zelkor.ombrel.plugins.brisfen"
LOGICAL = {
    "testbed": {"name": "lab"},
    "devices": {"r1": {"os": "iosxe", "logical": True}, "tgen": {"os": "linux"}},
}


class Deadlines:
    """The task manager's deadline call, counted."""

    def __init__(self):
        self.calls = 0

    def set_runtime_deadline_from_testbed(self):
        self.calls += 1
        return False


class RecordingBringUp(BringUp):
    """The framework's worker, remembering the keywords of every construction."""

    made = []

    def __init__(self, **keywords):
        RecordingBringUp.made.append(keywords)
        super().__init__(**keywords)


@pytest.fixture
def worker(monkeypatch):
    RecordingBringUp.made = []
    monkeypatch.setattr(brisfen, "BringUp", RecordingBringUp)
    return RecordingBringUp


def write_yaml(path, content):
    path.write_text(yaml.safe_dump(content, sort_keys=False))
    return str(path)


@pytest.fixture
def plugin(runtime, tmp_path):
    directory = tmp_path / "run"
    directory.mkdir()
    plugin = make_plugin(runtime, directory)
    runtime.tasks = Deadlines()
    runtime.job.testbed = loader.load({"testbed": {"name": "static"}})
    runtime.job.testbed_file = "static.yaml"
    plugin.logical_testbed_file = write_yaml(tmp_path / "logical.yaml", LOGICAL)
    return plugin


@pytest.mark.parametrize("logical, message", [
    (None, "Skipping dynamic bringup since no logical testbed has been specified."),
    ("", "Skipping dynamic bringup since no logical testbed has been specified."),
    ({"devices": {"r1": {"os": "iosxe"}}},
     "Skipping dynamic bringup since the logical testbed contains no logical devices."),
])
def test_no_bringup_needed(plugin, runtime, worker, tmp_path, caplog, logical, message):
    if isinstance(logical, dict):
        logical = write_yaml(tmp_path / "plain.yaml", logical)
    plugin.logical_testbed_file = logical
    static = runtime.job.testbed
    with caplog.at_level(logging.DEBUG, LOGGER):
        assert plugin.do_bringup_if_required() is None
    assert caplog.messages == [message]
    assert worker.made == [] and plugin.bringup is None
    assert runtime.job.testbed is static and runtime.tasks.calls == 0


def test_job_scope_bringup_installs_the_topology(plugin, runtime, worker, caplog):
    with caplog.at_level(logging.DEBUG, LOGGER):
        plugin.do_bringup_if_required()
    (keywords,) = worker.made
    assert list(keywords) == [
        "taskid", "skip_teardown", "ombrel", "bringup_clean_config", "clean_config",
        "testbed_file", "logical_testbed_file", "sabrin_dir", "debug", "cli_args"]
    assert keywords["taskid"] is None and keywords["ombrel"] is True
    assert keywords["bringup_clean_config"] == {} and keywords["clean_config"] is None
    assert keywords["testbed_file"] == "static.yaml"
    assert keywords["logical_testbed_file"] == plugin.logical_testbed_file
    assert keywords["sabrin_dir"] == runtime.directory
    assert keywords["skip_teardown"] is False and keywords["debug"] is False
    assert keywords["cli_args"] is runtime.args

    assert isinstance(plugin.bringup, RecordingBringUp) and plugin.bringup.active
    assert runtime.job.testbed.name == "lab"
    assert list(runtime.job.testbed.devices) == ["lab-r1", "tgen"]
    assert runtime.job.testbed_file == "static.yaml"
    assert runtime.tasks.calls == 1
    assert caplog.messages[0] == "Could not find bringup configuration."
    assert caplog.messages[1] == f"BringUp kwargs: {keywords}"
    assert caplog.messages[2] == "Bringup phase complete. Now loading testbed config."


def test_logged_keywords_hide_an_access_token(plugin, runtime, worker, caplog):
    runtime.args.rerun_file = "https://s3cr3t@reports.example/run.zip"
    with caplog.at_level(logging.DEBUG, LOGGER):
        plugin.do_bringup_if_required()
    (logged,) = [m for m in caplog.messages if m.startswith("BringUp kwargs: ")]
    assert "s3cr3t" not in logged and "'https://***@reports.example/run.zip'" in logged
    assert worker.made[0]["cli_args"].rerun_file == "https://s3cr3t@reports.example/run.zip"


def test_logged_keywords_hide_the_passwords_of_the_clean_configuration(plugin, runtime, worker, caplog):
    plugin.clean_config = {
        "devices": {"R1": {"credentials": {"default": {"username": "admin", "password": "devpw-1"}},
                           "images": ["https://img:imgpw-2@images.example/r1.bin"]}},
        "bringup": {"BringUp": {"enable_secret": "enpw-3", "timeout": 30}}}
    runtime.args.liveview_callback_token = "cbtoken-4"
    runtime.args.meta = [['{"db_password": "metapw-5"}']]
    with caplog.at_level(logging.DEBUG, LOGGER):
        plugin.do_bringup_if_required()
    (logged,) = [m for m in caplog.messages if m.startswith("BringUp kwargs: ")]
    for secret in ("devpw-1", "imgpw-2", "enpw-3", "cbtoken-4", "metapw-5"):
        assert secret not in logged
    assert "'username': 'admin', 'password': '***'" in logged and "'timeout': 30" in logged
    assert "liveview_callback_token='***'" in logged
    (keywords,) = worker.made  # the worker is given every value
    assert keywords["bringup_clean_config"]["enable_secret"] == "enpw-3"
    assert keywords["cli_args"].liveview_callback_token == "cbtoken-4"


@pytest.mark.parametrize("clean_config, expected", [
    (None, {}),
    ({"cleaners": {}}, {}),
    ({"bringup": {}}, {}),
    ({"bringup": ["BringUp"]}, {}),
    ({"bringup": "BringUp"}, {}),
    ({"bringup": {"BringUp": {"images": ["a.bin"]}, "Other": {"images": ["b.bin"]}}},
     {"images": ["a.bin"]}),
])
def test_worker_clean_config_is_the_first_entry(plugin, worker, caplog, clean_config, expected):
    plugin.clean_config = clean_config
    with caplog.at_level(logging.DEBUG, LOGGER):
        plugin.do_bringup_if_required()
    (keywords,) = worker.made
    assert keywords["bringup_clean_config"] == expected
    assert keywords["clean_config"] is clean_config
    assert ("Could not find bringup configuration." in caplog.messages) == (not expected)


def test_task_overrides_join_the_keywords_and_stay_unchanged(plugin, runtime, worker):
    overrides = {"bringup_clean_config": {"images": ["t.bin"]}}
    task = Task("Task-3", bringup_override_kwargs=overrides)
    plugin.clean_config = {"bringup": {"BringUp": {"timeout": 5}}}
    plugin.do_bringup_if_required(task)
    (keywords,) = worker.made
    assert keywords["taskid"] == "Task-3"
    assert keywords["bringup_clean_config"] == {"images": ["t.bin"], "timeout": 5}
    assert overrides == {"bringup_clean_config": {"images": ["t.bin"]}}
    assert runtime.job.testbed.name == "lab"
    assert plugin.bringup.topology_config.endswith("testbed_Task-3.topology.yaml")


def test_unknown_override_fails_the_construction(plugin, runtime):
    with pytest.raises(TypeError):
        plugin.do_bringup_if_required(Task(bringup_override_kwargs={"colour": "red"}))
    assert plugin.bringup is None and runtime.job.testbed.name == "static"


@pytest.mark.parametrize("task", [None, Task("Task-4")])
def test_just_in_time_clean_file(plugin, runtime, caplog, task):
    plugin.clean_config = {"bringup": {"BringUp": {"images": ["a.bin"]}}}
    with caplog.at_level(logging.DEBUG, LOGGER):
        plugin.do_bringup_if_required(task)
    jit_clean_config = {"devices": {"lab-r1": {"images": ["a.bin"]}}}
    with open(f"{runtime.directory}/testbed.jit_clean.yaml") as stream:
        assert yaml.safe_load(stream) == jit_clean_config
    detected = caplog.messages.index("Just-in-time clean configuration detected.")
    assert caplog.messages[detected + 1:] == [
        brisfen.banner("JIT Clean Information"), pprint.pformat(jit_clean_config) + "\n"]


def test_no_just_in_time_clean_config_leaves_an_earlier_file(plugin, runtime, caplog):
    earlier = f"{runtime.directory}/testbed.jit_clean.yaml"
    open(earlier, "w").write("earlier: true\n")
    with caplog.at_level(logging.DEBUG, LOGGER):
        plugin.do_bringup_if_required()
    assert open(earlier).read() == "earlier: true\n"
    assert "Just-in-time clean configuration detected." not in caplog.messages


def test_unsaved_just_in_time_clean_config_is_logged(plugin, runtime, caplog):
    blocked = f"{runtime.directory}/testbed.jit_clean.yaml"
    os.mkdir(blocked)
    plugin.clean_config = {"bringup": {"BringUp": {"images": ["a.bin"]}}}
    with caplog.at_level(logging.DEBUG, LOGGER):
        assert plugin.do_bringup_if_required() is None
    (record,) = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert record.getMessage() == (
        f"Just-in-time clean configuration could not be saved : "
        f"[Errno 21] Is a directory: '{blocked}'.")
    assert record.exc_info[0] is IsADirectoryError
    assert plugin.bringup.active and runtime.job.testbed.name == "lab"


@pytest.mark.parametrize("skip", [False, True])
def test_teardown(plugin, runtime, skip):
    plugin.undo_bringup_if_required()  # nothing brought up: nothing to do
    runtime.args.skip_teardown = skip
    plugin.do_bringup_if_required()
    worker = plugin.bringup
    plugin.undo_bringup_if_required()
    assert worker.active is skip
    assert plugin.bringup is worker and runtime.job.testbed.name == "lab"
