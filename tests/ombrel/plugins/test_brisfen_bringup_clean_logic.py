import logging
import os
from pathlib import Path

import pytest
import yaml

from zelkor.bringup import BringUp
from zelkor.brisfen.engine import BrisfenEngine
from zelkor.brisfen import testbed_config
from zelkor.clean.loader import BrisfenFileLoader
from zelkor.ombrel.plugins import brisfen
from zelkor.topology import loader

from brisfen_support import Task, make_plugin

LOGGER = "zelkor.ombrel.plugins.brisfen"
SKIP_NO_CLEANERS = "Skipping clean since no cleaners have been defined in the clean_file."
TESTBED = {"testbed": {"name": "lab"}, "devices": {"R1": {"os": "iosxe"}, "R2": {"os": "nxos"}}}
CLEAN = {"cleaners": {"ImageClean": {"devices": ["R1"]}}, "devices": {"R1": {"images": ["r1.bin"]}}}
LOGICAL = {"testbed": {"name": "pod"}, "devices": {"R9": {"os": "iosxe", "logical": True}}}


def write_yaml(path, content):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(yaml.safe_dump(content, sort_keys=False))
    return str(path)


class Client:
    def __init__(self):
        self.extras = []

    def add_extra(self, **extra):
        self.extras.append(extra)


class Reporter:
    """The plugin reporter: started or not, and its parent's report client."""

    def __init__(self):
        self.started = False
        self.client = Client()

    def start(self):
        self.started = True


class RecordingLoader(BrisfenFileLoader):
    made = []

    def __init__(self, **keywords):
        RecordingLoader.made.append(keywords)
        super().__init__(**keywords)


@pytest.fixture
def setup(runtime, tmp_path, monkeypatch):
    """Builds a plugin as the clean-file preparation leaves it: `argv` is its command
    line; the clean file holds CLEAN unless `clean` is given."""
    RecordingLoader.made = []
    monkeypatch.setattr(brisfen, "BrisfenFileLoader", RecordingLoader)

    def make(*argv, clean=CLEAN, logical=None):
        directory = tmp_path / "run"
        directory.mkdir(exist_ok=True)
        plugin = make_plugin(runtime, directory, *argv)
        runtime.job.testbed = loader.load(TESTBED)
        runtime.tasks = type("Tasks", (), {"set_runtime_deadline_from_testbed": lambda s: False})()
        plugin.clean_files = [write_yaml(tmp_path / "clean.yaml", clean)]
        plugin.clean_config = yaml.safe_load(open(plugin.clean_files[0]))
        plugin.logical_testbed_file = logical and write_yaml(tmp_path / "logical.yaml", logical)
        plugin.image_sets = {}
        plugin.file_name = "testbed.clean.extended.yaml"
        return plugin

    return make


def extended_file(runtime):
    with open(os.path.join(runtime.directory, "testbed.clean.extended.yaml")) as stream:
        return yaml.safe_load(stream)


@pytest.mark.parametrize("task", [None, Task("Task-5")])
def test_invoked_clean_runs_and_publishes(setup, runtime, task):
    plugin = setup("-invoke_clean")
    reporter = Reporter()
    clean_files = plugin.clean_files
    assert plugin.do_bringup_clean_logic(task=task, reporter=reporter) is None
    assert reporter.started
    assert reporter.client.extras[0] == {"clean_files": clean_files}
    assert isinstance(plugin.engine, BrisfenEngine) and plugin.engine.reporter is reporter
    assert extended_file(runtime) == plugin.clean_config == CLEAN
    stem = "testbed" if task is None else "testbed_Task-5"
    assert runtime.job.testbed_file == os.path.join(runtime.directory, f"{stem}.merged.yaml")
    assert runtime.job.testbed.devices["R1"].custom == {"clean_images": ["r1.bin"]}


def test_engine_takes_the_renamed_definitions_of_before_the_reload(setup, runtime):
    clean = {"cleaners": {"ImageClean": {"devices": ["R9"]}},
             "bringup": {"BringUp": {"images": ["r9.bin"]}}}
    plugin = setup("-invoke_clean", clean=clean, logical=LOGICAL)
    plugin.do_bringup_clean_logic(reporter=Reporter())
    assert plugin.engine.cleaners == [{"devices": ["pod-R9"]}]
    assert plugin.clean_config["cleaners"] == {"ImageClean": {"devices": ["R9"]}}
    assert runtime.job.testbed.devices["pod-R9"].custom["clean_images"] == ["r9.bin"]


def test_without_invoke_clean_nothing_is_cleaned(setup, runtime, caplog):
    plugin = setup()
    reporter = Reporter()
    testbed = runtime.job.testbed
    with caplog.at_level(logging.DEBUG, LOGGER):
        plugin.do_bringup_clean_logic(reporter=reporter)
    assert caplog.messages[-1] == (
        "Skipping clean since the -invoke_clean parameter was not specified.")
    assert not reporter.started and not hasattr(plugin, "engine")
    assert runtime.job.testbed is testbed and testbed.devices["R1"].clean == {"images": ["r1.bin"]}
    assert extended_file(runtime) == CLEAN


def test_invoked_clean_without_clean_files_records_no_extra(setup, runtime):
    plugin = setup("-invoke_clean")
    plugin.clean_files = []
    plugin.image_sets = {"device": ["R1:r1.bin"]}  # the reloaded configuration's devices
    reporter = Reporter()
    plugin.do_bringup_clean_logic(reporter=reporter)
    assert reporter.started
    assert "clean_files" not in [key for extra in reporter.client.extras for key in extra]
    assert runtime.job.testbed.devices["R1"].custom == {"clean_images": ["r1.bin"]}


# the bring-up's worker configuration makes it write a just-in-time clean file
JIT_CLEAN = {"cleaners": {"ImageClean": {"devices": ["R9"]}},
             "bringup": {"BringUp": {"images": ["r9.bin"]}}}


@pytest.mark.parametrize("bringup_wrote, extras, expected_files, expected_jit", [
    (False, [], ["clean"], "jit"),
    (True, [], ["jit", "clean"], "jit"),
    (False, ["a/clean.extra.yaml", "c/my_clean.extra.yaml", "b/clean.extra.yaml"],
     ["clean", "c/my_clean.extra.yaml", "b/clean.extra.yaml"], "a/clean.extra.yaml"),
    (True, ["a/clean.extra.yaml"], ["jit", "clean"], "a/clean.extra.yaml"),
])
def test_just_in_time_clean_file_choice(setup, runtime, tmp_path, bringup_wrote, extras,
                                        expected_files, expected_jit):
    plugin = setup(clean=JIT_CLEAN, logical=LOGICAL if bringup_wrote else None)
    names = {"clean": plugin.clean_files[0],
             "jit": os.path.join(runtime.directory, "testbed.jit_clean.yaml")}
    for extra in extras:
        names[extra] = write_yaml(tmp_path / extra, {})
        plugin.clean_files.append(names[extra])
    clean_files = plugin.clean_files
    plugin.do_bringup_clean_logic(reporter=Reporter())
    assert os.path.isfile(names["jit"]) is bringup_wrote
    assert plugin.clean_files is clean_files
    assert clean_files == [names[name] for name in expected_files]
    (keywords,) = RecordingLoader.made
    assert keywords == {"testbed": runtime.job.testbed,
                        "logical_testbed_file": plugin.logical_testbed_file,
                        "jit_clean_file": names[expected_jit]}


@pytest.mark.parametrize("logical", [None, LOGICAL])  # LOGICAL: a bring-up that writes none
def test_a_just_in_time_clean_file_this_bringup_did_not_write_is_not_read(
        setup, runtime, caplog, logical):
    plugin = setup(clean={"cleaners": {"ImageClean": {"devices": ["R1"]}}}, logical=logical)
    stale = write_yaml(Path(runtime.directory) / "testbed.jit_clean.yaml",
                       {"devices": {"R1": {"images": ["stale.bin"]}}})
    clean_files = list(plugin.clean_files)
    with caplog.at_level(logging.WARNING, LOGGER):
        plugin.do_bringup_clean_logic(reporter=Reporter())
    assert caplog.messages == [f"Not reading {stale}: this bring-up did not write it."]
    assert plugin.clean_files == clean_files
    assert RecordingLoader.made[0]["jit_clean_file"] is None
    assert "stale.bin" not in str(plugin.clean_config)


def test_a_file_rewritten_after_this_bringup_wrote_it_is_not_read(setup, runtime, monkeypatch):
    plugin = setup(clean=JIT_CLEAN, logical=LOGICAL)
    written = plugin.do_bringup_if_required

    def bring_up_then_overwritten(task=None):
        written(task)  # another task's bring-up writes the same file afterwards
        write_yaml(Path(runtime.directory) / "testbed.jit_clean.yaml",
                   {"devices": {"R1": {"images": ["other-task.bin"]}}})

    monkeypatch.setattr(plugin, "do_bringup_if_required", bring_up_then_overwritten)
    plugin.do_bringup_clean_logic(reporter=Reporter())
    assert RecordingLoader.made[0]["jit_clean_file"] is None
    assert "other-task.bin" not in str(plugin.clean_config)


def test_without_clean_files_the_bringups_file_becomes_the_only_one(setup, runtime):
    # cleaners given by overrides alone: no clean file at all
    plugin = setup("-invoke_clean", "-clean_config_override",
                   "cleaners__ImageClean__devices=[R9]", "bringup__BringUp__images=[r9.bin]",
                   logical=LOGICAL)
    plugin.clean_files = None
    plugin.clean_config = {"cleaners": {}, "devices": {}}
    plugin.perform_config_override()
    plugin.do_bringup_clean_logic(reporter=Reporter())
    jit = os.path.join(runtime.directory, "testbed.jit_clean.yaml")
    assert plugin.clean_files == [jit]
    # the published testbed holds the images the engine recorded for the device
    assert runtime.job.testbed.devices["pod-R9"].custom["clean_images"] == ["r9.bin"]


@pytest.mark.parametrize("action, title", [
    ("override", "Bringup/Clean Information after applying clean templates"),
    ("merge", "Bringup/Clean Information after applying clean templates"),
    ("ignore", "Merged Clean Information"),
])
def test_banner_follows_the_template_action(setup, caplog, action, title):
    plugin = setup("-clean_template_action", action, "-clean_config_override", "devices__R2=1")
    with caplog.at_level(logging.INFO, LOGGER):
        plugin.do_bringup_clean_logic(reporter=Reporter())
    assert caplog.messages[0] == brisfen.banner(title)
    assert plugin.clean_config["devices"]["R2"] == 1
    assert caplog.messages[1].endswith("}\n")


NOTHING_TO_CLEAN = [
    ({"devices": {}}, KeyError("cleaners")),
    ({"cleaners": {"ImageClean": {"devices": ["R1"]}}, "devices": None},
     TypeError("zelkor.brisfen.engine.BrisfenEngine.update_testbed() argument after ** must "
               "be a mapping, not NoneType")),
]


@pytest.mark.parametrize("clean, error", NOTHING_TO_CLEAN)
def test_nothing_to_clean_is_logged_without_teardown(setup, runtime, caplog, clean, error):
    plugin = setup(clean=clean, logical=LOGICAL)
    plugin.clean_config = clean
    reporter = Reporter()
    with caplog.at_level(logging.ERROR, LOGGER):
        assert plugin.do_bringup_clean_logic(reporter=reporter) is None
    (record,) = caplog.records
    assert record.getMessage() == SKIP_NO_CLEANERS
    assert type(record.exc_info[1]) is type(error) and str(record.exc_info[1]) == str(error)
    assert plugin.bringup.active and not reporter.started
    assert runtime.job.testbed.name == "pod"


@pytest.mark.parametrize("clean, error", NOTHING_TO_CLEAN)
def test_a_requested_clean_with_nothing_to_clean_fails(setup, caplog, failing, clean, error):
    plugin = setup("-invoke_clean", clean=clean, logical=LOGICAL)
    plugin.clean_config = clean
    reporter = Reporter()
    with caplog.at_level(logging.DEBUG, LOGGER), pytest.raises(brisfen.CleanError) as caught:
        plugin.do_bringup_clean_logic(reporter=reporter)
    assert str(caught.value) == (
        "Clean was requested but the clean configuration cannot be used "
        f"({type(error).__name__}: {error}): nothing was cleaned.")
    assert type(caught.value.__cause__) is type(error)
    assert "Skipping clean" not in caplog.text and not reporter.started
    assert failing.exits == [(plugin.bringup, (None, None, None))]


class FailingBringUp(BringUp):
    """A worker whose bring-up raises `enter_error` and whose teardown raises when `fail`
    says so; exits are counted."""

    fail = ()
    enter_error = RuntimeError("bring-up failed")
    exits = []

    def __enter__(self):
        if "enter" in self.fail:
            raise self.enter_error
        return super().__enter__()

    def __exit__(self, *exc):
        FailingBringUp.exits.append((self, exc))
        if "exit" in self.fail:
            raise OSError("teardown failed")
        return super().__exit__(*exc)


@pytest.fixture
def failing(monkeypatch):
    FailingBringUp.exits = []
    monkeypatch.setattr(brisfen, "BringUp", FailingBringUp)
    return FailingBringUp


@pytest.mark.parametrize("error, torn_down", [
    (RuntimeError("bring-up failed"), True),
    (KeyboardInterrupt(), False),  # an interrupt passes without a teardown
])
def test_failed_bringup_is_torn_down_and_raised(setup, failing, monkeypatch, error, torn_down):
    plugin = setup("-invoke_clean", logical=LOGICAL)
    monkeypatch.setattr(failing, "fail", ("enter",))
    monkeypatch.setattr(failing, "enter_error", error)
    with pytest.raises(type(error)) as caught:
        plugin.do_bringup_clean_logic(reporter=Reporter())
    assert caught.value is error
    assert failing.exits == ([(plugin.bringup, (None, None, None))] if torn_down else [])


def test_failed_publication_is_torn_down_and_raised(setup, runtime, failing, monkeypatch):
    # the bring-up's just-in-time clean configuration gives the brought-up device images
    clean = {"cleaners": {"ImageClean": {"devices": ["R9"]}},
             "bringup": {"BringUp": {"images": ["r9.bin"]}}}
    plugin = setup("-invoke_clean", clean=clean, logical=LOGICAL)
    error = testbed_config.TestbedConfigError("refused")

    def refuse(*args, **kwargs):
        raise error

    monkeypatch.setattr(brisfen, "merge_testbed_config", refuse)
    with pytest.raises(testbed_config.TestbedConfigError) as caught:
        plugin.do_bringup_clean_logic(reporter=Reporter())
    assert caught.value is error
    assert len(failing.exits) == 1 and not plugin.bringup.active


def test_failed_teardown_replaces_the_error(setup, failing, monkeypatch):
    plugin = setup(logical=LOGICAL)
    monkeypatch.setattr(failing, "fail", ("enter", "exit"))
    with pytest.raises(OSError, match="teardown failed") as caught:
        plugin.do_bringup_clean_logic(reporter=Reporter())
    assert str(caught.value.__context__) == "bring-up failed"


def refuse_paths(*args, **kwargs):
    raise KeyError("paths")


@pytest.mark.parametrize("images, publication, error", [
    (5, None, TypeError),  # a bad image value fails inside the engine
    (["r9.bin"], refuse_paths, KeyError),  # the publication fails before its guarded steps
])
def test_a_failed_clean_run_fails_and_leaves_the_worker_once(
        setup, runtime, failing, monkeypatch, caplog, images, publication, error):
    clean = {"cleaners": {"ImageClean": {"devices": ["R9"]}}, "bringup": {"BringUp": {"images": images}}}
    plugin = setup("-invoke_clean", clean=clean, logical=LOGICAL)
    if publication:
        monkeypatch.setattr(brisfen, "generated_testbed_artifact_paths", publication)
    with caplog.at_level(logging.DEBUG, LOGGER), pytest.raises(error):
        plugin.do_bringup_clean_logic(reporter=Reporter())
    assert "Skipping clean" not in caplog.text
    plugin.post_job(runtime.job)  # the counterpart stage of the failed one
    assert failing.exits == [(plugin.bringup, (None, None, None))]
    assert plugin.bringup.__class__ is FailingBringUp and not plugin.bringup.active


def test_a_failing_exit_is_not_tried_again(setup, runtime, failing, monkeypatch):
    plugin = setup(logical=LOGICAL)
    monkeypatch.setattr(failing, "fail", ("enter", "exit"))
    with pytest.raises(OSError, match="teardown failed"):
        plugin.do_bringup_clean_logic(reporter=Reporter())
    plugin.undo_bringup_if_required()
    assert len(failing.exits) == 1
