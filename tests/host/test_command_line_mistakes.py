"""Mistakes on the `zelkor` command line, made as a user makes them: each is told in one
line that names the option, variable or file and what is wrong, without a traceback.
A usage error (exit status 2) leaves nothing made; a setting the run can do without is
warned about, and the run goes on."""

import os
import subprocess
import sys
import textwrap

import pytest

VENV_BIN = os.path.dirname(sys.executable)
TIMEOUT = 120

FILES = {
    "job.py": """
        import os

        from zelkor.ombrel import run

        def main():
            run(testscript=os.path.join(os.path.dirname(__file__), "script.py"))
    """,
    "script.py": """
        from zelkor import morvit

        class Holds(morvit.Testcase):
            @morvit.test
            def check(self):
                pass
    """,
    "bad.yaml": "plugins: [\n",
    "list.yaml": "- a\n- b\n",
    "afile": "not a directory\n",
}

RUN_JOB = ("run", "job")
PROG = "zelkor run job: error: "

# (command line, environment, exit status, the line that tells the mistake)
CASES = {
    # a file given for the framework configuration that cannot be used
    "configuration-missing": (
        [*RUN_JOB, "job.py", "--zelkor-configuration", "missing.yaml"], {}, 2,
        PROG + "argument --zelkor-configuration: cannot read 'missing.yaml': "
               "No such file or directory"),
    "configuration-not-yaml": (
        [*RUN_JOB, "job.py", "--zelkor-configuration", "bad.yaml"], {}, 2,
        PROG + "argument --zelkor-configuration: 'bad.yaml' is not valid YAML: "
               "expected the node content, but found '<stream end>' (line 2, column 1)"),
    "configuration-not-a-mapping": (
        [*RUN_JOB, "job.py", "--zelkor-configuration", "list.yaml"], {}, 2,
        PROG + "argument --zelkor-configuration: 'list.yaml' does not hold a mapping"),
    "configuration-variable": (
        [*RUN_JOB, "job.py"], {"ZELKOR_CONFIGURATION": "missing.yaml"}, 2,
        PROG + "environment variable ZELKOR_CONFIGURATION: cannot read 'missing.yaml': "
               "No such file or directory"),
    "meta-not-a-pair": (
        [*RUN_JOB, "job.py", "--meta", "notakeyvalue"], {}, 2,
        PROG + "argument --meta: Cannot read a dictionary from 'notakeyvalue'"),
    "meta-file-not-yaml": (
        [*RUN_JOB, "job.py", "--meta", "bad.yaml"], {}, 2,
        PROG + "argument --meta: 'bad.yaml' is not valid YAML: "
               "expected the node content, but found '<stream end>' (line 2, column 1)"),
    "run-directory-a-file": (
        [*RUN_JOB, "job.py", "--sabrin-dir", "afile"], {}, 2,
        PROG + "argument --sabrin-dir: 'afile' is not a directory"),
    "run-directory-below-a-file": (
        [*RUN_JOB, "job.py", "--sabrin-dir", "afile/run"], {}, 2,
        PROG + "argument --sabrin-dir: 'afile/run' cannot be made: '{cwd}/afile' is not a directory"),
    # settings the run does without, with a warning
    "liveview-port-not-a-number": (
        [*RUN_JOB, "job.py", "--no-mail", "--liveview", "--liveview-port", "abc"], {}, 0,
        "WARNING: zelkor.ombrel.plugins.logs: The live log viewer cannot serve this run: "
        "'abc' is not a port number"),
    "retry-key-misspelt": (
        [*RUN_JOB, "job.py", "--no-mail", "--retry", "retires=2"], {}, 0,
        "WARNING: zelkor.ombrel.plugins.retry: Retry is off: the --retry settings cannot be "
        "used: unknown key(s): retires"),
    "retry-value-not-a-number": (
        [*RUN_JOB, "job.py", "--no-mail", "--retry", "retries=two"], {}, 0,
        "WARNING: zelkor.ombrel.plugins.retry: Retry is off: the --retry settings cannot be "
        "used: retries: expected int, got str"),
    "retry-file-missing": (
        [*RUN_JOB, "job.py", "--no-mail", "--retry", "missing.yaml"], {}, 0,
        "WARNING: zelkor.ombrel.plugins.retry: Retry is off: the --retry settings cannot be "
        "used: [Errno 2] No such file or directory: 'missing.yaml'"),
    # an option with an optional value that took the job file
    "xunit-took-the-job-file": (
        [*RUN_JOB, "--xunit", "job.py"], {}, 2,
        PROG + "no job file: --xunit took 'job.py' as its value; give the job file before the options"),
    "html-logs-took-the-job-file": (
        [*RUN_JOB, "--no-mail", "--html-logs", "job.py"], {}, 2,
        PROG + "no job file: --html-logs took 'job.py' as its value; give the job file before "
               "the options"),
    "retry-took-the-job-file": (
        [*RUN_JOB, "--retry", "retries=2", "job.py"], {}, 2,
        PROG + "no job file: --retry took 'job.py' as its value; give the job file before the options"),
    # the log viewer
    "logs-view-no-run": (
        ["logs", "view"], {}, 2,
        "zelkor logs view: error: no run under ./runs: give a run-information directory or --archive"),
    "logs-view-a-file": (
        ["logs", "view", "afile"], {}, 2, "zelkor logs view: error: not a directory: 'afile'"),
    "logs-view-missing": (
        ["logs", "view", "nothing"], {}, 2, "zelkor logs view: error: no such directory: 'nothing'"),
    # commands
    "command-misspelt": (["rn", "job"], {}, 2, "zelkor: error: unknown command 'rn job'"),
    "command-without-subcommand": (
        ["run"], {}, 2, "zelkor: error: 'run' needs one of the subcommands run job, run manifest"),
    "no-command": ([], {}, 2, "zelkor: error: no command given"),
    "version-check-help": (
        ["version", "check", "--help"], {}, 0, "usage: zelkor version check [-h]"),
    "version-check-argument": (
        ["version", "check", "now"], {}, 2, "zelkor version check: error: unrecognized arguments: now"),
}


@pytest.fixture
def workdir(tmp_path):
    for name, text in FILES.items():
        (tmp_path / name).write_text(textwrap.dedent(text))
    return tmp_path


def zelkor(argv, cwd, env):
    # as after the README's set-up: the environment's commands on the search path
    path = f"{VENV_BIN}{os.pathsep}{os.environ['PATH']}"
    return subprocess.run([sys.executable, "-m", "zelkor", *argv], cwd=cwd,
                          env=dict(os.environ, PATH=path, **env), capture_output=True, text=True,
                          timeout=TIMEOUT)


@pytest.mark.parametrize("argv, env, status, line", CASES.values(), ids=CASES.keys())
def test_a_mistake_is_told_in_one_line(workdir, argv, env, status, line):
    done = zelkor(argv, workdir, env)
    output = done.stdout + done.stderr
    line = line.format(cwd=workdir)
    assert done.returncode == status, output
    assert "Traceback" not in output
    told = [text for text in output.splitlines() if text.endswith(line)]
    assert len(told) == 1, output
    if status == 2:
        assert sorted(os.listdir(workdir)) == sorted(FILES)  # nothing made


# A testbed the job cannot load fails the job's pre_job stage: the log and the mail
# say why in one line, which names the file (and where in it the YAML goes wrong).
@pytest.mark.parametrize("testbed, line", [
    ("missing.yaml", "the provided testbed file missing.yaml does not exist"),
    ("bad.yaml", "bad.yaml: not valid YAML: expected the node content, but found '<stream end>' "
                 "(line 2, column 1)"),
])
def test_a_testbed_that_cannot_be_loaded_is_told_in_one_line(workdir, testbed, line):
    done = zelkor([*RUN_JOB, "job.py", "--no-mail", "--sabrin-dir", "run", "--testbed-file", testbed],
                  workdir, {})
    output = done.stdout + done.stderr
    assert done.returncode == 1, output
    assert "Traceback" not in output
    assert f"Caught error in plugin 'TestbedPlugin':\n\n{line}\n" in output  # the log
    assert f"Caught error in plugin 'TestbedPlugin' during pre_job:\n\n{line}\n" in output  # the mail


# What --help shows of the forms a command takes.
@pytest.mark.parametrize("argv, shown", [
    # an option that takes a value names it
    ([*RUN_JOB, "--help"], ["--testbed-file TESTBED_FILE", "--mail-to TO_ADDRS",
                            "--liveview-port PORT", "--plugin-config FILE"]),
    # the job's options and the raw words after "--"
    (["run", "manifest", "--help"], [
        "usage: zelkor run manifest MANIFEST [--profile NAME] [--OPTION VALUE ...] [-- ARGS...]",
        "--OPTION VALUE: an option of the job's command", "-- ARGS...: the words after '--'"]),
], ids=["run-job", "run-manifest"])
def test_help_shows_every_form(workdir, argv, shown):
    done = zelkor(argv, workdir, {})
    assert done.returncode == 0, done.stderr
    text = " ".join(done.stdout.split())
    for form in shown:
        assert form in text
