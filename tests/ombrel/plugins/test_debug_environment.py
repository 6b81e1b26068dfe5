"""The environment dump: the installation check, the env.txt sections and the masking
of environment values."""

import argparse
import io
import os
import re
import stat
import subprocess
import sys
import textwrap
import time
import zipfile

import pytest
from cryptography.fernet import Fernet, InvalidToken

from zelkor.cli import version
from zelkor.datastructures import AttrDict, NestedAttrDict
from zelkor.ombrel.plugins import debug
from zelkor.ombrel.plugins.stages import PluginStage

HEADINGS = [
    "Runtime Values\n==============\n",
    "\n\nEnvironment Variables\n=====================\n",
    "\n\nPip Installed Packages\n======================\n",
    "\n\nOmbrel Configuration\n====================\n",
    "\n\nTcl Packages\n============\n",
]
NO_TEACUP = "Not in a Tcl environment: teacup does not exist"
ENVIRONMENT = {"AB": "one", "AB_1": "two", "X_AB": "three", "OTHER": "four", "API_TOKEN": "t0k",
               "db_password": "pw", "SESSION_ID": "s1", "AUTHOR": "ann", "KEYBOARD_LAYOUT": "de"}
LOOK_SECRET = {"API_TOKEN", "db_password", "SESSION_ID"}


def install_program(directory, name, script):
    """Puts an executable shell script `name` into `directory`."""
    path = directory / name
    path.write_text("#!/bin/sh\n" + textwrap.dedent(script))
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


@pytest.fixture
def programs(tmp_path, monkeypatch):
    """A directory of stand-in programs searched first; returns it."""
    directory = tmp_path / "bin"
    directory.mkdir()
    monkeypatch.setenv("PATH", f"{directory}{os.pathsep}{os.environ['PATH']}")
    return directory


@pytest.fixture
def key(config):
    secret = Fernet.generate_key()
    config.set("secrets.string.key", secret.decode())
    return Fernet(secret)


def hide(config, pattern=None, names=None):
    config.set("secrets.env", {key: value for key, value in
                               (("hide_pattern", pattern), ("hide_list", names)) if value is not None})


def env_lines(monkeypatch, environment):
    monkeypatch.setattr(debug.os, "environ", dict(environment))
    stream = io.StringIO()
    debug.write_env_variables(fh=stream)
    text = stream.getvalue()
    assert text.startswith(HEADINGS[1])
    return dict(line.split(": ", 1) for line in text[len(HEADINGS[1]):].splitlines())


def decoded(fernet, value, times=1):
    for _ in range(times):
        value = fernet.decrypt(re.fullmatch(r"ENC\((.*)\)", value).group(1).encode()).decode()
    return value


def test_module_constants():
    assert (debug.CNF_ENV, debug.CNF_HIDE_PAT, debug.CNF_HIDE_LIST, debug.ENCODED_STR_PATTERN) == (
        "env", "hide_pattern", "hide_list", "ENC({})")
    assert issubclass(debug.InstallationError, Exception)


@pytest.mark.parametrize("pattern, names, hidden", [
    (None, None, LOOK_SECRET),
    ("", [], set()),
    ("AB", None, {"AB", "AB_1"}),
    (".*AB", None, {"AB", "AB_1", "X_AB"}),
    ("", "AB  OTHER", {"AB", "OTHER"}),
    ("", ["ab", "OTHER"], {"OTHER"}),
    (None, ["OTHER"], LOOK_SECRET | {"OTHER"}),
])
def test_hidden_values(config, key, monkeypatch, pattern, names, hidden):
    hide(config, pattern, names)
    lines = env_lines(monkeypatch, ENVIRONMENT)
    assert list(lines) == [f"{name:<25}" for name in sorted(ENVIRONMENT)]
    for name, value in ENVIRONMENT.items():
        shown = lines[f"{name:<25}"]
        if name in hidden:
            assert decoded(key, shown) == value
        else:
            assert shown == value


def test_pattern_and_list_encode_twice(config, key, monkeypatch):
    hide(config, "AB", ["AB"])
    lines = env_lines(monkeypatch, ENVIRONMENT)
    once = decoded(key, lines[f"{'AB':<25}"])
    assert once.startswith("ENC(")
    assert decoded(key, once) == "one"


def test_without_a_key_values_are_encrypted_with_a_key_of_this_process(config, monkeypatch):
    config.unset("secrets.string.key")
    hide(config, "AB")
    shown = env_lines(monkeypatch, ENVIRONMENT)[f"{'AB':<25}"]
    assert re.fullmatch(r"ENC\(.+\)", shown) and "one" not in shown
    with pytest.raises(InvalidToken):
        decoded(Fernet(Fernet.generate_key()), shown)


def test_long_names_and_lines_that_cannot_be_written(config, monkeypatch):
    hide(config)
    long_name = "N" * 30

    class Picky(io.StringIO):
        def write(self, text):
            if text.startswith("BROKEN"):
                raise OSError("disk trouble")
            if not text.isascii():
                raise UnicodeEncodeError("ascii", text, 0, 1, "not ascii")
            return super().write(text)

    monkeypatch.setattr(debug.os, "environ", {long_name: "v", "BROKEN": "x", "CAFE": "caf\u00e9", "Z": "z"})
    stream = Picky()
    debug.write_env_variables(stream)
    assert stream.getvalue() == HEADINGS[1] + (
        "CAFE: <Could not print - Not supported encoding>\n"
        f"{long_name}: v\n"
        f"{'Z':<25}: z\n"
    )


def test_invalid_pattern_passes_out(config, monkeypatch):
    hide(config, "([")
    with pytest.raises(re.error):
        env_lines(monkeypatch, ENVIRONMENT)


def test_runtime_values_and_packages(monkeypatch):
    stream = io.StringIO()
    debug.write_runtime_values(stream, NestedAttrDict(user="me", host={"name": "h", "arch": "x"}))
    assert stream.getvalue() == HEADINGS[0] + "{'host': {'arch': 'x', 'name': 'h'}, 'user': 'me'}"

    monkeypatch.setattr(debug, "get_pip_pkgs", lambda: iter([
        {"name": "alpha", "version": "1.0", "path": "((/site/packages))"},
        {"name": "b" * 40, "version": 2, "path": "/p"},
    ]))
    stream = io.StringIO()
    debug.write_pip_pkgs(fh=stream)
    assert stream.getvalue() == HEADINGS[2] + (
        f"{'alpha':<35}{'1.0':<10}{'/site/packages':<50}\n"
        f"{'b' * 40}{'2':<10}{'/p':<50}\n"
    )


def test_real_package_list_has_the_three_entries():
    from importlib import metadata

    listed = debug.get_pip_pkgs()
    packages = {package["name"]: package for package in listed}
    assert packages["PyYAML"]["version"]
    assert os.path.isdir(packages["PyYAML"]["path"])
    # the names and versions that the whole metadata gives, read from its headers alone
    assert sorted((package["name"], package["version"]) for package in listed) == sorted(
        (dist.metadata["Name"], dist.version) for dist in metadata.distributions())


@pytest.mark.parametrize("script, expected", [
    (None, NO_TEACUP),
    ('echo "tcllib 1.21"', "tcllib 1.21\n"),
])
def test_tcl_packages(programs, monkeypatch, script, expected):
    if script is None:
        monkeypatch.setenv("PATH", str(programs))
    else:
        install_program(programs, "teacup", script)
    stream = io.StringIO()
    debug.write_tcl_pkgs(stream)
    assert stream.getvalue() == HEADINGS[4] + expected


def test_failing_teacup_writes_the_traceback(programs):
    install_program(programs, "teacup", "exit 3\n")
    stream = io.StringIO()
    debug.write_tcl_pkgs(stream)
    text = stream.getvalue()
    assert text.startswith(HEADINGS[4] + "Failed to collect teacup packages...\nTraceback (most recent call last):\n")
    assert text.endswith("subprocess.CalledProcessError: Command '('teacup', 'list', '--at-default')' "
                         "returned non-zero exit status 3.\n")


@pytest.fixture
def interpreter(programs, monkeypatch):
    """Installs a stand-in for the interpreter that runs the job: `install(script)`."""

    def install(script):
        install_program(programs, "python", script)
        monkeypatch.setattr(debug, "sys", argparse.Namespace(executable=str(programs / "python")))

    return install


def test_installation_check_runs_the_version_check_of_this_installation(interpreter):
    interpreter('[ "$*" = "-P -m zelkor version check" ] || exit 9\necho fine\n')
    assert debug.check_zelkor_version() is None
    interpreter("echo 'missing: PyYAML' >&2\necho second\nexit 1\n")
    with pytest.raises(debug.InstallationError) as caught:
        debug.check_zelkor_version()
    assert caught.value.args == ("missing: PyYAML\nsecond\n",)
    assert caught.value.__suppress_context__


@pytest.mark.parametrize("script, failure", [
    ("echo fine\n", None),
    ("echo 'missing: PyYAML' >&2\necho second\nexit 1\n", "missing: PyYAML\nsecond\n"),
])
def test_a_check_started_ahead_is_the_one_the_check_takes(interpreter, tmp_path, script, failure):
    runs = tmp_path / "runs"
    interpreter(f"echo run >> {runs}\n" + script)
    debug.start_zelkor_version_check()
    if failure is None:
        assert debug.check_zelkor_version() is None
    else:
        with pytest.raises(debug.InstallationError) as caught:
            debug.check_zelkor_version()
        assert caught.value.args == (failure,)
        assert caught.value.__suppress_context__
    assert runs.read_text() == "run\n"


@pytest.mark.parametrize("change", ["environment", "working directory", "interpreter"])
def test_a_check_started_before_a_change_is_run_again(interpreter, tmp_path, monkeypatch, change):
    """What the command is run with has changed since its start: the check's answer is
    that of the command run now."""
    runs = tmp_path / "runs"
    script = (f'echo "$0 $PWD $ANSWER" >> {runs}\n'
              '[ -z "$ANSWER" ] || { echo "$ANSWER"; exit 1; }\n')
    interpreter(script)
    monkeypatch.delenv("ANSWER", raising=False)
    debug.start_zelkor_version_check()
    monkeypatch.setenv("ANSWER", "refused")
    if change != "environment":
        debug.start_zelkor_version_check()  # a new start ends the first one
    if change == "working directory":
        monkeypatch.chdir(tmp_path)
    elif change == "interpreter":
        (tmp_path / "other").mkdir()
        install_program(tmp_path / "other", "python", script)
        monkeypatch.setattr(debug, "sys", argparse.Namespace(executable=str(tmp_path / "other" / "python")))
    with pytest.raises(debug.InstallationError) as caught:
        debug.check_zelkor_version()
    assert caught.value.args == ("refused\n",)
    assert runs.read_text().splitlines()[-1] == f"{debug.sys.executable} {os.getcwd()} refused"


def test_a_started_check_not_taken_is_ended_by_its_own_process(interpreter, tmp_path):
    pid_file = tmp_path / "pid"
    interpreter(f"echo $$ > {pid_file}.new && mv {pid_file}.new {pid_file}\nexec sleep 60\n")
    debug.start_zelkor_version_check()
    deadline = time.monotonic() + 30
    while not pid_file.exists() and time.monotonic() < deadline:
        time.sleep(0.01)
    pid = int(pid_file.read_text())
    forked = os.fork()
    if forked == 0:  # a process forked from the starter neither ends nor takes it
        try:
            debug.drop_started_zelkor_version_check()
        finally:
            os._exit(0)
    os.waitpid(forked, 0)
    os.kill(pid, 0)  # still running
    debug.drop_started_zelkor_version_check()
    with pytest.raises(ChildProcessError):  # ended and collected
        os.waitpid(pid, os.WNOHANG)


def test_installation_check_of_this_installation_ignores_the_search_path(programs, monkeypatch):
    install_program(programs, "zelkor", "echo 'another installation'\nexit 1\n")
    debug.check_zelkor_version()
    monkeypatch.setenv("PATH", "/nonexistent")
    debug.check_zelkor_version()
    done = subprocess.run([sys.executable, "-m", "zelkor", "version", "check"], capture_output=True, text=True)
    assert done.returncode == 0
    assert done.stdout.endswith("installation is sound\n")


def test_version_check_names_what_is_missing(monkeypatch, capsys):
    monkeypatch.setattr(version, "installed", lambda: version.Installation(
        {"pyyaml", "pytest"}, "1.0", ["PyYAML>=6", "no-such-package>=1", "pytest; extra == 'test'"]))
    monkeypatch.setattr(version, "CORE_MODULES", ("zelkor.ombrel.job", "zelkor.ombrel.no_such_module"))
    assert version.check([]) == 1
    assert capsys.readouterr().out == (
        "required package no-such-package is not installed\n"
        "module zelkor.ombrel.no_such_module is not installed\n"
    )


def test_version_check_finds_the_runner_without_loading_it():
    code = ("import sys\n"
            "from zelkor.cli import version\n"
            "status = version.check([])\n"
            "print(status, [module for module in (*version.CORE_MODULES, 'importlib.metadata')\n"
            "               if module in sys.modules])\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.stdout.splitlines()[-1] == "0 []", done.stdout + done.stderr


def test_version_check_reads_what_the_metadata_reader_reads():
    fast, standard = version.installed(), version.installed_as_the_reader_reads()
    assert (fast.names, fast.version, fast.required) == (
        standard.names, standard.version, standard.required)


# Installations the metadata directories alone do not tell, each laid on the search path
# before the real one: (files, the check's last line). The framework's distribution
# there requires a package that only an egg, an archive or its requires.txt names.
FRAMEWORK = "zelkor_ombrel-9.9.dist-info/METADATA"
ODD_INSTALLATIONS = {
    "a requirement installed as an egg directory": (
        {FRAMEWORK: "Name: zelkor-ombrel\nVersion: 9.9\nRequires-Dist: eggreq\n",
         "eggreq-1.0-py3.egg/EGG-INFO/PKG-INFO": "Name: eggreq\nVersion: 1.0\n"},
        "zelkor-ombrel 9.9: installation is sound"),
    "a requirement installed in a zip archive": (
        {FRAMEWORK: "Name: zelkor-ombrel\nVersion: 9.9\nRequires-Dist: zipreq\n",
         "zipreq.zip": {"zipreq-1.0.dist-info/METADATA": "Name: zipreq\nVersion: 1.0\n"}},
        "zelkor-ombrel 9.9: installation is sound"),
    "an egg-info whose requires.txt names a missing package": (
        {"zelkor_ombrel-9.9.egg-info/PKG-INFO": "Name: zelkor-ombrel\nVersion: 9.9\n",
         "zelkor_ombrel-9.9.egg-info/requires.txt": "PyYAML\nmissingreq>=1\n\n[test]\npytest\n"},
        "required package missingreq is not installed"),
}


@pytest.mark.parametrize("installation", ODD_INSTALLATIONS)
def test_version_check_of_installations_only_the_metadata_reader_reads(tmp_path, installation):
    files, last_line = ODD_INSTALLATIONS[installation]
    entries = []
    for name, content in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, dict):  # an archive on the search path
            with zipfile.ZipFile(path, "w") as archive:
                for member, text in content.items():
                    archive.writestr(member, text)
            entries.append(str(path))
        else:
            path.write_text(content)
            if name.split("/")[0].endswith(".egg"):
                entries.append(str(tmp_path / name.split("/")[0]))
    search_path = os.pathsep.join([str(tmp_path), *entries])
    done = subprocess.run([sys.executable, "-m", "zelkor", "version", "check"], cwd=tmp_path,
                          env={**os.environ, "PYTHONPATH": search_path},
                          capture_output=True, text=True, timeout=60)
    assert done.stdout.splitlines()[-1] == last_line, done.stdout + done.stderr
    assert done.returncode == (0 if last_line.endswith("sound") else 1)


@pytest.fixture
def dump_plugin(runtime, tmp_path, interpreter, monkeypatch):
    interpreter("exit 0\n")
    monkeypatch.setattr(debug.os, "environ", {"HOME": "/home/me", **{"PATH": os.environ["PATH"]}})
    monkeypatch.setattr(debug, "get_pip_pkgs", lambda: [{"name": "pkg", "version": "1", "path": "/p"}])
    runtime.directory = str(tmp_path)
    runtime.args = argparse.Namespace()
    runtime.env = NestedAttrDict(user="me")
    runtime.configuration = AttrDict(plugins={"p": {"order": 1}}, components=AttrDict(job=AttrDict(x=1)))
    runtime.plugins.load({"env": {"enabled": True, "order": 1, "class": debug.EnvironmentDebugPlugin,
                                  "kwargs": {}}})
    return runtime.plugins[-1]


def test_env_txt_sections(dump_plugin, tmp_path, config):
    hide(config)
    dump_plugin.runtime.plugins.run(None, PluginStage.pre_job)
    assert dump_plugin.get_errors() is None
    text = (tmp_path / "env.txt").read_text()
    positions = [text.index(heading) for heading in HEADINGS]
    assert positions == sorted(positions) and positions[0] == 0
    assert text[positions[0]:positions[1]] == HEADINGS[0] + "{'user': 'me'}"
    assert text[positions[3]:positions[4]] == HEADINGS[3] + (
        "{'components': {'job': {'x': 1}}, 'plugins': {'p': {'order': 1}}}")
    assert f"{'HOME':<25}: /home/me\n" in text
    assert text.endswith(HEADINGS[4] + NO_TEACUP)


def test_failed_check_writes_no_env_txt(dump_plugin, tmp_path, interpreter):
    interpreter("echo 'cannot import zelkor.ombrel.job'\nexit 1\n")
    dump_plugin.runtime.plugins.run(None, PluginStage.pre_job)
    error = dump_plugin.get_errors(PluginStage.pre_job)
    assert error.endswith("InstallationError: cannot import zelkor.ombrel.job")
    assert "CalledProcessError" not in error
    assert not (tmp_path / "env.txt").exists()


def test_invalid_pattern_stops_after_the_environment_heading(dump_plugin, tmp_path, config):
    hide(config, "([")
    dump_plugin.runtime.plugins.run(None, PluginStage.pre_job)
    assert "unterminated character set" in dump_plugin.get_errors(PluginStage.pre_job)
    assert (tmp_path / "env.txt").read_text() == HEADINGS[0] + "{'user': 'me'}" + HEADINGS[1]
