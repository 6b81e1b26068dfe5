import logging
import os
import pathlib
import shutil
import tempfile

import pytest
import yaml

from zelkor.clean.loader import BrisfenFileLoader
from zelkor.ombrel.plugins import brisfen
from zelkor.topology import loader

from brisfen_support import Task, make_plugin

LOGGER = "zelkor.ombrel.plugins.brisfen"

CLEAN = {
    "cleaners": {"ImageClean": {"devices": ["R1", "R2"]}},
    "devices": {"R1": {"images": ["/r1.bin"]}, "R2": {}},
}
TESTBED = {"testbed": {"name": "lab"},
           "devices": {"R1": {"os": "ios"}, "R2": {"os": "nxos"}, "R3": {"os": "ios"}}}


class RecordingLoader(BrisfenFileLoader):
    """The framework's loader, remembering how the plugin called it."""

    made = []

    def __init__(self, *args, **kwargs):
        self.made.append(("init", args, kwargs))
        super().__init__(*args, **kwargs)

    def load(self, *args, **kwargs):
        self.made.append(("load", args, kwargs))
        return super().load(*args, **kwargs)


@pytest.fixture
def files(tmp_path):
    """Writes YAML files under tmp_path/files; gives their paths."""
    folder = tmp_path / "files"
    folder.mkdir()

    def write(name, content=CLEAN):
        path = folder / name
        path.write_text(yaml.safe_dump(content))
        return str(path)

    return write


@pytest.fixture
def run_dir(tmp_path):
    path = tmp_path / "run"
    path.mkdir()
    return path


@pytest.fixture
def prepare(runtime, run_dir, monkeypatch, caplog):
    """Builds the plugin with a command line, runs prepare_clean; gives the plugin."""
    RecordingLoader.made = []
    monkeypatch.setattr(brisfen, "BrisfenFileLoader", RecordingLoader)

    def run(*argv, task=None, testbed=None):
        plugin = make_plugin(runtime, run_dir, *argv)
        plugin.runtime.job.testbed = testbed
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            assert plugin.prepare_clean(job=runtime.job, task=task, reporter=object()) is None
        return plugin

    return run


def copies(run_dir):
    return sorted(os.listdir(run_dir))


def test_secrets_of_the_configuration_are_logged_and_saved_masked(prepare, files, run_dir, caplog):
    path = files("clean.yaml", dict(CLEAN, devices={"R1": {"password": "filepw-1"}}))
    plugin = prepare("-clean_file", path, "-clean_config_override", "devices__R2__password=overpw-2",
                     "images__source=https://ann:overpw-3@img.example/r")
    assert plugin.clean_config["devices"]["R2"]["password"] == "overpw-2"  # in use as given
    extended = (run_dir / "testbed.clean.extended.yaml").read_text()
    assert yaml.safe_load(extended)["devices"] == {"R1": {"password": "***"}, "R2": {"password": "***"}}
    assert "https://***@img.example/r" in extended
    messages = "\n".join(record.getMessage() for record in caplog.records)
    assert "Config override applied: devices__R2__password=***. Old value: None" in messages
    assert "Config override applied: images__source=https://***@img.example/r. Old value: None" in messages
    for secret in ("filepw-1", "overpw-2", "overpw-3"):
        assert secret not in extended and secret not in messages


def test_job_scope_one_clean_file(prepare, files, run_dir, caplog):
    path = files("clean.yaml")
    plugin = prepare("-clean_file", path, "-clean_config_override", "devices__R2__images=[x]")
    assert copies(run_dir) == ["testbed.clean.extended.yaml", "testbed.clean.yaml"]
    assert (run_dir / "testbed.clean.yaml").read_text() == open(path).read()
    assert plugin.file_name == "testbed.clean.extended.yaml"
    assert plugin.clean_files == [path] and plugin.logical_testbed_file is None
    assert plugin.clean_config["devices"]["R2"] == {"images": ["x"]}
    extended = yaml.safe_load((run_dir / "testbed.clean.extended.yaml").read_text())
    assert extended == plugin.clean_config and plugin.clean_devices is None
    messages = [record.getMessage() for record in caplog.records]
    assert messages[:3] == ["Preparing clean", "Verifying clean files...",
                            f"Clean file {path} exists and is readable."]
    assert messages[3] == brisfen.banner("Bringup/Clean Information")
    assert messages[4] == "Config override applied: devices__R2__images=[x]. Old value: None"
    assert messages[5].endswith("\n") and "ImageClean" in messages[5]


def test_task_scope_two_clean_files_and_a_logical_testbed(prepare, files, run_dir):
    first, second, logical = files("a.yaml"), files("b.yaml"), files("logical.yaml", TESTBED)
    task = Task("Task-2", clean_files=[first, second], logical_testbed_file=logical)
    plugin = prepare("-clean_file", "ignored.yaml", task=task)
    assert copies(run_dir) == [
        "testbed_Task-2.clean.extended.yaml", "testbed_Task-2.clean1.yaml",
        "testbed_Task-2.clean2.yaml", "testbed_Task-2.logical.yaml"]
    assert plugin.file_name == "testbed_Task-2.clean.extended.yaml"
    assert plugin.clean_files is task.kwargs["clean_files"]
    assert plugin.logical_testbed_file == logical


def test_task_arguments_none_win_over_the_command_line(prepare, files, run_dir):
    path = files("clean.yaml")
    task = Task("T", clean_files=None)
    plugin = prepare("-clean_file", path, "-logical_testbed_file", files("l.yaml", TESTBED),
                     task=task)
    assert plugin.clean_files is None
    assert copies(run_dir) == ["testbed_T.clean.extended.yaml", "testbed_T.logical.yaml"]


def test_address_entries_are_loaded_not_copied(prepare, files, run_dir, web):
    local = files("local.yaml", {"devices": {"R3": {"images": ["/r3.bin"]}}})
    root, base = web
    (root / "remote.yaml").write_text(yaml.safe_dump(CLEAN))
    plugin = prepare("-clean_file", f"{base}/remote.yaml", local)
    assert copies(run_dir) == ["testbed.clean.extended.yaml", "testbed.clean2.yaml"]
    assert RecordingLoader.made[1][1] == (f"{base}/remote.yaml", local)
    assert plugin.clean_config["cleaners"] == CLEAN["cleaners"]
    assert plugin.clean_config["devices"]["R3"] == {"images": ["/r3.bin"]}


def test_single_address_and_http_named_file(prepare, files, run_dir, tmp_path, monkeypatch, web):
    root, base = web
    (root / "remote.yaml").write_text(yaml.safe_dump(CLEAN))
    prepare("-clean_file", f"{base}/remote.yaml")
    assert copies(run_dir) == ["testbed.clean.extended.yaml"]
    # a local name starting with "http" is taken for an address too
    monkeypatch.chdir(tmp_path / "files")
    files("http_clean.yaml")
    prepare("-clean_file", "http_clean.yaml")
    assert copies(run_dir) == ["testbed.clean.extended.yaml"]


def test_nothing_given(prepare, run_dir):
    plugin = prepare()
    assert copies(run_dir) == ["testbed.clean.extended.yaml"]
    assert RecordingLoader.made == [
        ("init", (), {"testbed": None, "logical_testbed_file": None, "invoke_clean": False}),
        ("load", (), {"image_sets": {}, "clean_separator": ":"}),
    ]
    assert plugin.clean_config == {"cleaners": {}, "devices": {}} and plugin.image_sets == {}


def test_loader_receives_the_job_testbed_and_command_line(prepare, files):
    testbed = loader.load(TESTBED)
    plugin = prepare("-clean_file", files("c.yaml"), "-invoke_clean", "-clean_separator", "=",
                     "-clean_os_image", "ios=/ios.bin", "-logical_testbed_file",
                     files("l.yaml", TESTBED), testbed=testbed)
    init, load = RecordingLoader.made
    assert init[2] == {"testbed": testbed, "logical_testbed_file": plugin.logical_testbed_file,
                       "invoke_clean": True}
    assert load[2] == {"image_sets": {"os": ["ios=/ios.bin"], "separator": "="},
                       "clean_separator": "="}
    assert plugin.clean_config["devices"]["R1"] == {"images": ["/ios.bin"]}
    assert plugin.clean_config["devices"]["R3"] == {"images": ["/ios.bin"]}


def test_second_clean_file_missing(prepare, files, run_dir):
    first = files("a.yaml")
    missing = str(run_dir.parent / "files" / "missing.yaml")
    with pytest.raises(FileNotFoundError) as error:
        prepare("-clean_file", first, missing)
    assert str(error.value) == f"the provided clean file {missing} does not exist"
    assert copies(run_dir) == ["testbed.clean1.yaml"]


@pytest.mark.parametrize("kind", ["missing", "directory"])
def test_logical_testbed_missing(prepare, run_dir, tmp_path, kind):
    path = str(tmp_path / "files") if kind == "directory" else str(tmp_path / "none.yaml")
    (tmp_path / "files").mkdir()
    with pytest.raises(FileNotFoundError) as error:
        prepare("-logical_testbed_file", path)
    assert str(error.value) == f"the provided logical testbed file {path} does not exist"
    assert copies(run_dir) == []


@pytest.mark.parametrize("option, what", [
    ("-clean_file", "clean file"),
    ("-logical_testbed_file", "logical testbed file"),
])
def test_unreadable_files(runtime, in_child_as, option, what):
    # a folder an unprivileged user can reach, unlike pytest's own
    folder = pathlib.Path(tempfile.mkdtemp())
    try:
        folder.chmod(0o755)
        path = folder / "locked.yaml"
        path.write_text("{}")
        path.chmod(0o000)
        plugin = make_plugin(runtime, folder, option, str(path))

        def prepare():
            try:
                plugin.prepare_clean()
            except Exception as error:  # noqa: BLE001 - handed to the parent as text
                return f"{type(error).__name__}: {error}"
            return "no error"

        # root reads every file: check as an unprivileged user
        output = in_child_as(65534 if os.geteuid() == 0 else None, prepare)
    finally:
        shutil.rmtree(folder)
    assert output == f"PermissionError: the provided {what} {path} is not readable"


@pytest.mark.parametrize("argv, configured, expected", [
    (["-clean_devices", "R1", "R2"], ["R3"], ["R1", "R2"]),
    (["-clean_devices"], ["R3"], []),
    ([], ["R1", "R2"], ["['R1', 'R2']"]),
    ([], [["R1", "R2"], "R3"], ["[['R1', 'R2'], 'R3']"]),
    ([], None, None),
])
def test_device_selection(prepare, files, argv, configured, expected):
    clean = dict(CLEAN, clean_devices=configured)
    plugin = prepare("-clean_file", files("c.yaml", clean), *argv)
    assert plugin.clean_devices == expected


def test_deprecated_image_options_warn(prepare, caplog):
    prepare("-clean_platform", "ios:/a", "-clean_image", "R1:/b")
    warnings = [record.getMessage() for record in caplog.records
                if record.levelno == logging.WARNING]
    assert warnings == [
        "DeprecationWarning: --clean-image is deprecated. Use --clean-device-image instead",
        "DeprecationWarning: --clean-platform is deprecated. Use --clean-os-image instead",
    ]


def test_extended_file_is_a_copy(prepare, files, run_dir, monkeypatch):
    saved = []
    monkeypatch.setattr(brisfen, "save_clean_config_to_file",
                        lambda config, directory, file_name: saved.append(
                            (config, directory, file_name)))
    plugin = prepare("-clean_file", files("c.yaml"))
    config, directory, file_name = saved[0]
    assert config == plugin.clean_config and config is not plugin.clean_config
    assert (directory, file_name) == (str(run_dir), "testbed.clean.extended.yaml")
