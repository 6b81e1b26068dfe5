"""holdane.main: the job script, the dry-run JSON, the temporary directory, and the
framework command that runs a manifest."""

import json
import logging
import os
import pathlib
import shlex
import shutil
import subprocess
import sys

import pytest

from zelkor.ombrel.manifest import holdane

from helpers.command import ZELKOR


@pytest.fixture
def captured_run(monkeypatch):
    """Replaces run_job: records the job script and where it ran, returns `status`."""
    calls = []

    def run_job(jobfile, jobpath):
        calls.append({"jobfile": jobfile, "jobpath": jobpath,
                      "script": open(jobfile, "rb").read(),
                      "directory_mode": os.stat(os.path.dirname(jobfile)).st_mode & 0o777})
        return 0

    monkeypatch.setattr(holdane, "run_job", run_job)
    return calls


def script(sources, exports, command_line):
    return f"#!/bin/bash\n\nset -e\n\n{sources}\n\n{exports}\n\n{command_line}\n\n".encode()


@pytest.mark.parametrize("profile, manifest, cli_args, expected", [
    pytest.param({}, {}, [], script("", "", "zelkor run job job.py "), id="empty"),
    pytest.param(
        {"runtime": "lab", "arguments": {"mail-to": "me"}},
        {"runtimes": {"lab": {"source": ["/opt/env.sh", "~/.labrc"],
                              "environment": {"A": "1", "B": "$A/x"}}},
         "arguments": {"testbed-file": "tb.yaml", "mail-to": "x"}, "name": "nightly"},
        [],
        script("source /opt/env.sh\nsource ~/.labrc", 'export A="1"\nexport B="$A/x"',
               "zelkor run job job.py --testbed-file tb.yaml --mail-to me --suite-name nightly"),
        id="runtime-and-named-arguments"),
    pytest.param(
        {"arguments": ["-x"]},
        {"arguments": ["--verbose", {"testbed-file": "tb"}]},
        ["--testbed-file", "other", "--", "a b", "c;d", "--", "plain"],
        script("", "", "zelkor run job job.py --testbed-file other --verbose -x 'a b' 'c;d' "
                       "-- plain"),
        id="raw-and-command-line-arguments"),
    pytest.param(
        {"runtime": "nowhere"},
        {"command": "python3 -m runner", "runtimes": {"system": {"environment": {"A": "1"}}}},
        ["--"],
        script("", "", "python3 -m runner job.py "),
        id="unknown-runtime-and-own-command"),
    pytest.param(
        {}, {"runtimes": {"system": {"environment": {"MSG": 'say "hi" \\ $USER', "N": 3}}}}, [],
        script("", 'export MSG="say \\"hi\\" \\ $USER"\nexport N="3"',
               "zelkor run job job.py "),
        id="escaped-values"),
])
def test_the_job_script(tmp_path, captured_run, profile, manifest, cli_args, expected):
    assert holdane.main(profile, manifest, str(tmp_path / "job.tem"), cli_args) == 0
    [call] = captured_run
    assert call["script"] == expected
    assert os.path.basename(call["jobfile"]) == "job.sh"
    assert call["jobpath"] == str(tmp_path)
    assert call["directory_mode"] == 0o700
    assert not os.path.exists(os.path.dirname(call["jobfile"]))


def test_the_logged_lines(tmp_path, captured_run, caplog):
    caplog.set_level(logging.DEBUG, logger="zelkor.ombrel.manifest.holdane")
    holdane.main({"arguments": {"a": "1"}}, {"type": "easypy"}, str(tmp_path / "job.tem"),
                 ["--", "z"])
    [call] = captured_run
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("DEBUG", "Script: job.py"),
        ("DEBUG", f"Path: {tmp_path}"),
        ("DEBUG", "Type: easypy"),
        ("DEBUG", "Runtime: {'source': [], 'environment': {}}"),
        ("DEBUG", "Arguments: {'a': '1'}"),
        ("DEBUG", "CLI arguments: --a 1 z"),
        ("DEBUG", "Profile: {'arguments': {'a': '1'}}"),
        ("INFO", "Executing: zelkor run job job.py --a 1 z"),
        ("DEBUG", f"Saving job file {call['jobfile']}"),
        ("DEBUG", call["script"].decode()),
        ("DEBUG", f"Executing job {call['jobfile']}"),
    ]


def test_secrets_are_logged_masked_and_passed_on_whole(tmp_path, captured_run, caplog):
    caplog.set_level(logging.DEBUG, logger="zelkor.ombrel.manifest.holdane")
    environment = {"API_TOKEN": "tok-4", "LAB": "https://bob:pw-5@lab.example/x", "N": 3}
    holdane.main({"arguments": {"liveview-callback-token": "t0k-1",
                                "testbed-file": "https://ann:pw-2@tb.example/tb.yaml"}},
                 {"type": "easypy", "runtimes": {"system": {"environment": environment}}},
                 str(tmp_path / "job.tem"), ["--", "--db-password", "pw-3"])
    [call] = captured_run
    shown = {r.getMessage().split(":", 1)[0]: r.getMessage() for r in caplog.records}
    assert shown["Executing"] == (
        "Executing: zelkor run job job.py --liveview-callback-token '***' "
        "--testbed-file 'https://***@tb.example/tb.yaml' --db-password '***'")
    assert shown["Arguments"] == (
        "Arguments: {'liveview-callback-token': '***', 'testbed-file': 'https://***@tb.example/tb.yaml'}")
    logged = [record.getMessage() for record in caplog.records]
    shown_script = next(message for message in logged if message.startswith("#!/bin/bash"))
    assert 'export API_TOKEN="***"\nexport LAB="https://***@lab.example/x"\nexport N="3"' \
        in shown_script
    for secret in ("t0k-1", "pw-2", "pw-3", "tok-4", "pw-5"):
        assert not [message for message in logged if secret in message], secret
        assert secret.encode() in call["script"]  # the job itself gets them as given


def test_script_paths(tmp_path, captured_run, monkeypatch):
    real = tmp_path / "r"
    real.mkdir()
    (real / "real.py").touch()
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "job.py").symlink_to(real / "real.py")
    holdane.main({}, {"follow_symlink": True}, str(tmp_path / "d" / "job.tem"), [])
    holdane.main({}, {}, str(tmp_path / "d" / "job.tem"), [])
    monkeypatch.chdir(tmp_path)
    holdane.main({}, {}, "job.tem", [])
    holdane.main({}, {}, "odd name.tem", [])
    assert [(os.path.basename(c["jobfile"]), c["jobpath"], c["script"].splitlines()[-2])
            for c in captured_run] == [
        ("real.sh", str(real), b"zelkor run job real.py "),
        ("job.sh", str(tmp_path / "d"), b"zelkor run job job.py "),
        ("job.sh", ".", b"zelkor run job job.py "),
        ("odd name.sh", ".", b"zelkor run job 'odd name.py' "),
    ]


@pytest.mark.parametrize("manifest_file", [
    "job.tem", "lab/job.tem", "/job.tem", "x/y/z.tem", "./job.tem", "lab//job.tem", "lab/./job.tem",
    "../job.tem", "lab/", "//lab/job.tem", "job", ".tem", "a.b.tem", "job.", "lab/..",
    "\u00e9/j\u00f6b.tem", "odd name.tem", "it's.tem", "$(x).tem", "lab/\udcff.tem", "",
])
def test_script_paths_are_those_pathlib_gives(tmp_path, captured_run, monkeypatch,
                                              manifest_file):
    monkeypatch.chdir(tmp_path)
    holdane.main({}, {}, manifest_file, [])
    [call] = captured_run
    path = pathlib.Path(manifest_file)
    file = path.parent / (path.stem + ".py")
    command = f"zelkor run job {shlex.quote(file.name)} ".encode(errors="surrogateescape")
    assert (os.path.basename(call["jobfile"]), call["jobpath"], call["script"].splitlines()[-2]) \
        == (file.stem + ".sh", str(file.parent), command)


def test_words_after_the_separator_are_quoted_as_shlex_quotes_them(tmp_path, captured_run):
    words = ["plain", "", "a b", "@%+=:,./-", "x'y", "\u00e9", "-", "--", "a\tb", "~user", "*"]
    holdane.main({}, {}, str(tmp_path / "job.tem"), ["--", *words])
    [call] = captured_run
    assert call["script"].splitlines()[-2].decode().endswith(
        " " + " ".join(shlex.quote(word) for word in words))


@pytest.mark.parametrize("outcome", [RuntimeError("relay"), KeyboardInterrupt()],
                         ids=["error", "ctrl-c"])
def test_the_temporary_directory_is_removed_when_the_run_fails(tmp_path, monkeypatch, outcome):
    seen = []

    def run_job(jobfile, jobpath):
        seen.append(os.path.dirname(jobfile))
        assert os.path.isdir(seen[0])
        raise outcome

    monkeypatch.setattr(holdane, "run_job", run_job)
    with pytest.raises(type(outcome)):
        holdane.main({}, {}, str(tmp_path / "job.tem"), [])
    assert seen and not os.path.exists(seen[0])


def test_a_directory_the_job_filled_is_removed(tmp_path):
    (tmp_path / "job.tem").write_text(
        "command: 'cd \"$(dirname \"$0\")\" && touch extra && mkdir sub && touch sub/f "
        "&& pwd > \"$OLDPWD/seen\" #'\n")
    completed = subprocess.run([sys.executable, "-m", "zelkor", "run", "manifest", "job.tem"],
                               cwd=tmp_path, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=60)
    assert completed.returncode == 0, completed.stderr
    seen = (tmp_path / "seen").read_text().strip()
    assert os.path.basename(seen).startswith("tmp") and not os.path.exists(seen)


# A job file whose main() leaves the `zelkor` that ran it in the file "ran".
RECORDING_JOB = """
import sys


def main():
    with open("ran", "w") as stream:
        stream.write(sys.executable)
"""
# A `zelkor` of another installation, which records that it ran.
OTHER_ZELKOR = "#!/bin/sh\necho other > ran\n"


@pytest.mark.parametrize("setup", [None, "other-first"])
def test_the_default_command_runs_the_installation_called(tmp_path, setup):
    """Called by its path, `zelkor` is not on the search path: the manifest's default
    command still runs the installation that runs the manifest, unless a runtime's setup
    file puts another `zelkor` first on the search path."""
    (tmp_path / "job.py").write_text(RECORDING_JOB)
    manifest = "arguments: {no-mail: true, sabrin-dir: run}\n"
    if setup:
        other = tmp_path / "other"
        other.mkdir()
        (other / "zelkor").write_text(OTHER_ZELKOR)
        (other / "zelkor").chmod(0o755)
        (tmp_path / "setup.sh").write_text(f'PATH="{other}:$PATH"\n')
        manifest += f"runtimes:\n  system:\n    source: [{tmp_path / 'setup.sh'}]\n"
    (tmp_path / "job.tem").write_text(manifest)
    completed = subprocess.run([ZELKOR, "run", "manifest", "job.tem"], cwd=tmp_path,
                               env=dict(os.environ, PATH=os.defpath), stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=120)
    assert completed.returncode in (0, 1), completed.stderr  # the job ran no task
    assert (tmp_path / "ran").read_text().strip() == ("other" if setup else sys.executable)


# Where the job directory is made for each set of variables, against tempfile's choice
# under the same ones: "{tmp}" is the test's directory (job.tem a file in it), "{none}" a
# directory that is not there, "{full}" one where no file can be made.
@pytest.mark.parametrize("variables", [
    {"TMPDIR": "{tmp}"},
    {"TMPDIR": "{none}", "TEMP": "{tmp}/./sub/.."},
    {"TMPDIR": "", "TMP": "{tmp}"},
    {"TMPDIR": "{tmp}/job.tem", "TMP": "{tmp}/sub"},
    {"TMPDIR": "{full}"},
])
def test_the_job_directory_is_where_tempfile_makes_it(tmp_path, variables):
    full = tmp_path / "full"
    full.mkdir()
    (tmp_path / "sub").mkdir()
    os.chmod(full, 0o500)
    if "{full}" in variables.values() and os.access(full, os.W_OK):
        pytest.skip("a directory without write permission is writable here (root)")
    names = {"tmp": str(tmp_path), "none": str(tmp_path / "none"), "full": str(full)}
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("TMPDIR", "TEMP", "TMP")}
    environment.update({name: value.format(**names) for name, value in variables.items()})
    (tmp_path / "job.tem").write_text("command: 'dirname \"$(dirname \"$0\")\" > made #'\n")
    for command in ([sys.executable, "-m", "zelkor", "run", "manifest", "job.tem"],
                    [sys.executable, "-c", "import tempfile; print(tempfile.gettempdir())"]):
        completed = subprocess.run(command, cwd=tmp_path, env=environment, capture_output=True,
                                   text=True, stdin=subprocess.DEVNULL, timeout=60)
        assert completed.returncode == 0, completed.stderr
    assert (tmp_path / "made").read_text() == completed.stdout


@pytest.mark.parametrize("environment, message", [
    ({"BAD-NAME": "x"}, "Environment variable name 'BAD-NAME' is not a shell identifier."),
    ({"A; rm -rf /": "x"}, "Environment variable name 'A; rm -rf /' is not a shell identifier."),
    ({"1A": "x"}, "Environment variable name '1A' is not a shell identifier."),
])
def test_environment_names_must_be_shell_identifiers(tmp_path, captured_run, environment,
                                                     message):
    manifest = {"runtimes": {"system": {"environment": environment}}}
    with pytest.raises(ValueError) as raised:
        holdane.main({}, manifest, str(tmp_path / "job.tem"), [])
    assert str(raised.value) == message
    assert captured_run == []


def test_values_and_arguments_reach_the_job_as_written(tmp_path):
    """A real run: bash sees the exported value and the arguments unsplit."""
    (tmp_path / "job.tem").write_text(
        "command: bash -c 'printf \"%s|\" \"$MSG\" \"$@\" > out' x\n"
        "runtimes:\n  system:\n    environment:\n"
        "      MSG: 'say \"hi\" \\ ${HOME_ALIAS}'\n")
    completed = subprocess.run(
        [sys.executable, "-m", "zelkor", "run", "manifest", "job.tem", "--$(touch y)", "v w",
         "--", "a b", "$(touch x)"],
        cwd=tmp_path, env=dict(os.environ, HOME_ALIAS="home"), stdin=subprocess.DEVNULL,
        capture_output=True, text=True, timeout=60)
    assert completed.returncode == 0, completed.stderr
    assert (tmp_path / "out").read_text() == (
        'say "hi" \\ home|job.py|--$(touch y)|v w|a b|$(touch x)|')
    assert not (tmp_path / "x").exists() and not (tmp_path / "y").exists()


class TestDryRun:
    def test_writes_one_line_of_json(self, tmp_path, captured_run, caplog):
        caplog.set_level(logging.INFO, logger="zelkor.ombrel.manifest.holdane")
        path = tmp_path / "job.json"
        manifest = {"SAVE_JOB_JSON": str(path),
                    "runtimes": {"system": {"source": ["a", "b"],
                                            "environment": {"U": "ü😀", "N": 3}}}}
        text = holdane.main({"arguments": {"x": 1}}, manifest, "d/job.tem", ["--", "y z"])
        expected = ('{"set_env": "set -e", "environment_sources": "source a\\nsource b", '
                    '"environment_vars": {"U": "\\u00fc\\ud83d\\ude00", "N": 3}, '
                    '"command": "zelkor run job job.py --x 1 \'y z\'", "job_path": "d"}')
        assert text == expected
        assert path.read_text() == expected
        assert captured_run == []
        assert [r.getMessage() for r in caplog.records] == [
            f"Saving the json file in the path {path}", "Showing the json file contents \n"]

    def test_an_empty_runtime(self, tmp_path):
        text = holdane.main({}, {"SAVE_JOB_JSON": str(tmp_path / "j.json")}, "job.tem", [])
        assert json.loads(text) == {"set_env": "set -e", "environment_sources": "",
                                    "environment_vars": {}, "command": "zelkor run job job.py ",
                                    "job_path": "."}

    @pytest.mark.parametrize("value", [float("nan"), float("inf"), [float("-inf")]])
    def test_refuses_values_without_a_json_form(self, tmp_path, value):
        path = tmp_path / "j.json"
        manifest = {"SAVE_JOB_JSON": str(path),
                    "runtimes": {"system": {"environment": {"N": value}}}}
        with pytest.raises(ValueError) as raised:
            holdane.main({}, manifest, "job.tem", [])
        assert str(raised.value) == f"Environment variable N has no JSON form: {value!r}"
        assert not path.exists()


@pytest.mark.parametrize("ixia, called", [({}, False), (None, False), ({"x": 1}, True)])
def test_update_runtime_ixia_only_for_a_non_empty_ixia_entry(tmp_path, captured_run,
                                                              monkeypatch, ixia, called):
    calls = []
    monkeypatch.setattr(holdane, "update_runtime_ixia", lambda runtime: calls.append(1) or runtime)
    holdane.main({}, {"runtimes": {"system": {"ixia": ixia}}}, str(tmp_path / "job.tem"), [])
    assert bool(calls) == called


class TestCommand:
    MANIFEST = (
        "command: \"bash -c 'printf \\\"%s|\\\" \\\"$@\\\" > args; exit 4' x\"\n"
        "arguments:\n  testbed-file: tb.yaml\n"
        "profiles:\n  default: {}\n  nightly:\n    arguments:\n      suite-name: nightly\n"
    )

    def run(self, tmp_path, *args):
        (tmp_path / "job.tem").write_text(self.MANIFEST)
        return subprocess.run([sys.executable, "-m", "zelkor", "run", "manifest", "job.tem", *args],
                              cwd=tmp_path, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=60)

    @pytest.mark.parametrize("args, arguments", [
        ([], "job.py|--testbed-file|tb.yaml|"),
        (["--profile", "nightly", "--testbed-file", "x.yaml", "--", "raw arg"],
         "job.py|--testbed-file|x.yaml|--suite-name|nightly|raw arg|"),
        # a script option that begins like --profile is the script's
        (["--prof", "nightly"], "job.py|--testbed-file|tb.yaml|--prof|nightly|"),
    ])
    def test_runs_the_job_and_exits_with_its_status(self, tmp_path, args, arguments):
        completed = self.run(tmp_path, *args)
        assert completed.returncode == 4, completed.stderr
        assert (tmp_path / "args").read_text() == arguments

    def test_an_unknown_profile(self, tmp_path):
        completed = self.run(tmp_path, "--profile", "weekly")
        assert completed.returncode == 2
        assert "profile 'weekly' not found in manifest job.tem" in completed.stderr

    def test_a_job_ended_by_a_signal_exits_with_128_plus_its_number(self, tmp_path):
        (tmp_path / "job.tem").write_text("command: 'kill -KILL $$ #'\n")
        completed = subprocess.run([sys.executable, "-m", "zelkor", "run", "manifest", "job.tem"],
                                   cwd=tmp_path, stdin=subprocess.DEVNULL, capture_output=True,
                                   text=True, timeout=60)
        assert completed.returncode == 128 + 9, completed.stderr


# Runs holdane.main with run_job replaced by SWAP (which may change the job directory)
# and prints the audit events of removals and whether shutil had to be loaded.
REMOVAL = """
import json, os, sys
from zelkor.ombrel.manifest import holdane

events = []
sys.addaudithook(lambda event, args: event == "shutil.rmtree" and events.append(
    [os.fsdecode(args[0]), args[1]]))

def run_job(jobfile, jobpath):
    directory = os.path.dirname(jobfile)
    print(json.dumps(directory))
    SWAP
    return 0

holdane.run_job = run_job
try:
    holdane.main({}, {}, sys.argv[1], [])
    outcome = "removed"
except OSError as error:
    outcome = type(error).__name__
print(json.dumps([events, outcome]))
"""


@pytest.mark.parametrize("swap, outcome, events", [
    ("", "removed", 1),
    # the directory replaced by a link to another holding a file of the script's name
    ("os.rename(directory, directory + '.moved'); "
     "os.symlink(os.environ['VICTIM'], directory)", "OSError", 1),
], ids=["as-left", "swapped-for-a-link"])
def test_the_job_directory_is_removed_as_rmtree_removes_it(tmp_path, swap, outcome, events):
    victim = tmp_path / "victim"
    victim.mkdir()
    (victim / "job.sh").write_text("keep")
    completed = subprocess.run(
        [sys.executable, "-c", REMOVAL.replace("SWAP", swap), str(tmp_path / "job.tem")],
        env=dict(os.environ, VICTIM=str(victim)), capture_output=True, text=True, timeout=60)
    assert completed.returncode == 0, completed.stderr
    directory_line, result_line = completed.stdout.splitlines()[-2:]
    directory = json.loads(directory_line)
    seen, removal = json.loads(result_line)
    assert removal == outcome
    assert len(seen) == events and seen[0][0] == directory
    assert (victim / "job.sh").read_text() == "keep"
    if swap:
        os.unlink(directory)
        shutil.rmtree(directory + ".moved")
    else:
        assert not os.path.lexists(directory)
