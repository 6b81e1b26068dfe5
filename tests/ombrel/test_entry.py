"""`zelkor run job`: the command line, and whole runs in a process of their own."""

import json
import os
import sys
import textwrap
import uuid

import pytest
import yaml

from entry_support import SCRIPTS, assert_no_process_left, write
from zelkor.ombrel import pelrith

from helpers.whole_run import run_job


def test_help_lists_every_option_group(workdir):
    done = run_job("--help", cwd=workdir)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("usage: zelkor run job")
    for title in ("Plugins", "Run Information", "Job Information", "Suite Info", "Tasks", "Reporter", "Mailing",
                  "Retry"):
        assert f"\n{title}:\n" in done.stdout
    assert not os.listdir(workdir)


@pytest.mark.parametrize(
    "args, message",
    [
        ((), "Did you forget to provide a jobfile?"),
        (("missing.py",), "The provided jobfile 'missing.py' does not exist."),
        ((".",), "The provided jobfile '.' is a directory, not a file."),
    ],
)
def test_unusable_jobfile_ends_the_command_with_a_usage_error(workdir, args, message):
    done = run_job(*args, cwd=workdir)
    assert done.returncode == 2
    assert done.stderr.splitlines()[-1] == f"zelkor run job: error: {message}"
    assert not os.listdir(workdir)  # nothing was started, no run directory made


def test_unknown_option_is_refused(workdir):
    jobfile = os.path.join(workdir, "job.py")
    with open(jobfile, "w") as stream:
        stream.write("def main():\n    pass\n")
    done = run_job(jobfile, "--no-such-option", cwd=workdir)
    assert done.returncode == 2
    assert done.stderr.splitlines()[-1] == (
        "zelkor run job: error: unrecognized arguments: --no-such-option"
    )
    assert sorted(os.listdir(workdir)) == ["job.py"]


# ---------------------------------------------------------------- a whole run

STAGE_PLUGINS = '''
import os

from zelkor.ombrel.plugins.bases import BasePlugin


class Recorder(BasePlugin):
    """Writes one line per stage: the stage, the plugin and what it ran on."""

    def record(self, stage, obj):
        with open(os.environ["STAGE_LOG"], "a") as stream:
            stream.write(f"{stage} {self.name} {getattr(obj, 'taskid', 'job')}\\n")

    def pre_job(self, job):
        self.record("pre_job", job)

    def pre_task(self, task):
        self.record("pre_task", task)

    def post_task(self, task):
        self.record("post_task", task)

    def post_job(self, job):
        self.record("post_job", job)


class First(Recorder):
    pass


class Second(Recorder):
    pass


class Third(Recorder):
    pass
'''

PLUGIN_CONFIGURATION = """
plugins:
  third: {enabled: true, order: 30, class: stage_plugins.Third, kwargs: {}}
  first: {enabled: true, order: 10, class: stage_plugins.First, kwargs: {}}
  left_out: {enabled: false}
  second: {enabled: true, order: 20, class: stage_plugins.Second, kwargs: {}}
"""

JOBFILE = """
import os

from zelkor.ombrel import run

HERE = os.path.dirname(os.path.abspath(__file__))


def main(runtime):
    for name in ("passing", "failing", "raising"):
        run(testscript=os.path.join(HERE, name + ".py"))
"""


def expected_stages():
    plugins = ("First", "Second", "Third")
    lines = [f"pre_job {plugin} job" for plugin in plugins]
    for task in ("Task-1", "Task-2", "Task-3"):
        lines += [f"pre_task {plugin} {task}" for plugin in plugins]
        lines += [f"post_task {plugin} {task}" for plugin in reversed(plugins)]
    lines += [f"post_job {plugin} job" for plugin in reversed(plugins)]
    return lines


def test_a_job_of_three_tasks_and_three_plugins(workdir):
    write(workdir, "stage_plugins.py", STAGE_PLUGINS)
    configuration = write(workdir, "plugins.yaml", PLUGIN_CONFIGURATION)
    for name, text in SCRIPTS.items():
        write(workdir, name, text)
    jobfile = write(workdir, "three_tasks.py", JOBFILE)
    stage_log = os.path.join(workdir, "stages.log")
    marker = uuid.uuid4().hex

    done = run_job(
        jobfile, "--plugin-config", configuration, "--no-mail",
        cwd=workdir,
        env=dict(STAGE_LOG=stage_log, PYTHONPATH=workdir, ZRJ_MARKER=marker),
    )

    assert done.returncode == 1, done.stdout + done.stderr
    with open(stage_log) as stream:
        assert stream.read().splitlines() == expected_stages()

    last_line = done.stdout.splitlines()[-1]
    assert last_line.startswith("Run information directory: ")
    run_directory = last_line.split(": ", 1)[1]
    assert os.path.dirname(run_directory) == os.path.join(os.path.realpath(workdir), "runs")
    assert os.path.basename(run_directory).startswith("three_tasks_")
    summary = pelrith.get_results_summary(os.path.join(run_directory, "ResultsSummary.xml"))
    assert (summary["passed"], summary["failed"], summary["errored"]) == (1, 1, 1)
    assert "Result       : ERRORED" in done.stdout  # the mail's text, logged

    assert_no_process_left(marker)


PASSING_TASK = """
import os

from zelkor.ombrel import run


def main():
    run(testscript=os.path.join(os.path.dirname(os.path.abspath(__file__)), "passing.py"))
"""


@pytest.mark.parametrize(
    "ending, status",
    [
        ("", 0),
        ("    raise ValueError('after the tasks')\n", 1),
        ("    import sys; sys.exit(3)\n", 3),
    ],
)
def test_exit_status_says_whether_the_job_passed(workdir, ending, status):
    write(workdir, "passing.py", SCRIPTS["passing.py"])
    jobfile = write(workdir, "one_task.py", PASSING_TASK + ending)
    marker = uuid.uuid4().hex
    done = run_job(
        jobfile, "--no-mail", "--sabrin-dir", "here", cwd=workdir, env=dict(ZRJ_MARKER=marker)
    )
    assert done.returncode == status, done.stdout + done.stderr
    run_directory = os.path.join(workdir, "here")
    # only the closing tip, printed at exit after a post_job stage, may follow the line
    before_tip = done.stdout.split("\nPro Tip\n-------")[0]
    assert before_tip.splitlines()[-1] == f"Run information directory: {run_directory}"
    summary = pelrith.get_results_summary(os.path.join(run_directory, "ResultsSummary.xml"))
    assert summary["passed"] == 1
    assert_no_process_left(marker)


def test_a_zelkor_of_another_installation_on_the_search_path_is_not_what_checks_this_one(workdir):
    """The job runs without this installation's programs on the search path, and with
    another `zelkor` there that would refuse: the installation check is this one's."""
    other_bin = os.path.join(workdir, "bin")
    os.mkdir(other_bin)
    impostor = write(other_bin, "zelkor", "#!/bin/sh\necho 'zelkor: not this installation'\nexit 1\n")
    os.chmod(impostor, 0o755)
    write(workdir, "passing.py", SCRIPTS["passing.py"])
    jobfile = write(workdir, "one_task.py", PASSING_TASK)
    search_path = os.pathsep.join([other_bin, "/usr/bin", "/bin"])
    assert os.path.dirname(sys.executable) not in search_path.split(os.pathsep)
    done = run_job(jobfile, "--no-mail", "--sabrin-dir", "here", cwd=workdir,
                          env=dict(PATH=search_path))
    assert done.returncode == 0, done.stdout + done.stderr
    assert "not this installation" not in done.stdout + done.stderr
    assert os.path.exists(os.path.join(workdir, "here", "env.txt"))


@pytest.mark.parametrize(
    "code, failed_status, passed_status",
    [(None, 1, 0), (0, 1, 0), (False, 1, 0), (3, 3, 3), (255, 255, 255), (256, 1, 1), (-1, 1, 1),
     (True, 1, 1), ("stopped", 1, 1)],
)
def test_an_exit_request_gives_success_only_with_no_code_and_a_passed_run(
        code, failed_status, passed_status, capsys):
    from zelkor.ombrel.entry import exit_request_status

    assert exit_request_status(SystemExit(code), passed=False) == failed_status
    assert exit_request_status(SystemExit(code), passed=True) == passed_status
    # a text code is shown, as the interpreter would show it
    assert capsys.readouterr().err == ("stopped\n" * 2 if code == "stopped" else "")
    assert exit_request_status(KeyboardInterrupt(), passed=True) == 1


@pytest.mark.parametrize(
    "options, configured, source",
    [
        (("--mail-subject", "Nightly\nBcc: someone@else.example"), None, "argument --mail-subject"),
        (("--mail-subject", "two\rlines"), None, "argument --mail-subject"),
        ((), "Nightly\u2028{runtime.job.name}", "configuration key email.subject"),
    ],
)
def test_a_mail_subject_with_a_line_break_is_a_usage_error(workdir, options, configured, source):
    jobfile = write(workdir, "job.py", "def main():\n    raise SystemExit('ran')\n")
    override = ()
    if configured is not None:
        override = ("--zelkor-configuration",
                    write(workdir, "override.yaml", yaml.safe_dump({"email": {"subject": configured}})))
    done = run_job(jobfile, "--sabrin-dir", "here", *override, *options, cwd=workdir)
    assert done.returncode == 2, done.stdout + done.stderr
    assert done.stderr.splitlines()[-1].startswith(
        f"zelkor run job: error: {source}: the mail subject must be a single line, not ")
    assert not os.path.exists(os.path.join(workdir, "here"))  # nothing was started


def test_configuration_override_goes_over_the_environments(workdir):
    write(workdir, "passing.py", SCRIPTS["passing.py"])
    jobfile = write(workdir, "one_task.py", PASSING_TASK)
    from_environment = write(workdir, "base.yaml", "report:\n  xml: false\n")
    override = write(workdir, "override.yaml", "email:\n  subject: 'checked {runtime.job.name}'\n")
    done = run_job(
        jobfile, "--no-mail", "--sabrin-dir", "here", "--zelkor-configuration", override,
        cwd=workdir, env=dict(ZELKOR_CONFIGURATION=from_environment),
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Subject: checked one_task\n" in done.stdout
    assert not os.path.exists(os.path.join(workdir, "here", "ResultsSummary.xml"))


REPORT_BEFORE_MAIL = textwrap.dedent("""
    import os
    from zelkor.ombrel import entry

    leave_mailbot = entry.MailBot.__exit__

    def checked_exit(self, *exc_info):
        summary = os.path.join(self.runtime.directory, "ResultsSummary.xml")
        print("report written before the mail:", os.path.exists(summary))
        return leave_mailbot(self, *exc_info)

    entry.MailBot.__exit__ = checked_exit
""")


def test_report_is_written_before_the_mail_is_built(workdir):
    write(workdir, "passing.py", SCRIPTS["passing.py"])
    jobfile = write(workdir, "one_task.py", PASSING_TASK)
    done = run_job(jobfile, "--no-mail", "--sabrin-dir", "here", cwd=workdir,
                   prelude=REPORT_BEFORE_MAIL)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "report written before the mail: True" in done.stdout


# ---------------------------------------------------------------- run-information class

JENKINS_CONFIGURATION = """
components:
  sabrin: zelkor.ombrel.sabrin.jenkins.JenkinsSabrin
"""

RECORDING_JOB = """
import json, os

def main(runtime):
    sabrin = runtime.sabrin
    with open(os.environ["SEEN_FILE"], "w") as stream:
        json.dump([type(sabrin).__name__, sabrin.archive_file, sabrin.sabrin_dir,
                   runtime.directory], stream)
"""


@pytest.mark.parametrize(
    "configuration, chosen",
    [
        ("plugins: {}\n", "Sabrin"),
        (JENKINS_CONFIGURATION, "JenkinsSabrin"),
    ],
)
def test_runner_configuration_chooses_the_run_information_class(tmp_path, configuration, chosen):
    from zelkor.ombrel.plugin_configuration import read_run_configuration
    from zelkor.ombrel.sabrin.base import Sabrin

    path = write(str(tmp_path), "runner.yaml", configuration)
    assert read_run_configuration(path, default=Sabrin)[1].__name__ == chosen


@pytest.mark.parametrize("components", ["[sabrin]", "{job: zelkor.ombrel.job.Job}"])
def test_runner_configuration_names_no_other_component(tmp_path, components):
    from zelkor.ombrel.plugin_configuration import read_run_configuration

    path = write(str(tmp_path), "runner.yaml", f"components: {components}\n")
    with pytest.raises(ValueError, match="'components' can only name the 'sabrin' class"):
        read_run_configuration(path, default=None)


def test_the_runners_own_configuration_takes_the_compiled_parser():
    from zelkor.ombrel.plugin_configuration import DEFAULT_PLUGIN_CONFIGURATION
    from zelkor.utils import _safe_yaml

    with open(DEFAULT_PLUGIN_CONFIGURATION, encoding="utf-8") as stream:
        assert _safe_yaml._fast_path_reads(stream.read())


def test_jenkins_run_works_in_a_temporary_directory_and_takes_the_archive_file(workdir):
    configuration = write(workdir, "jenkins.yaml", JENKINS_CONFIGURATION)
    jobfile = write(workdir, "recording.py", RECORDING_JOB)
    seen_file = os.path.join(workdir, "seen.json")
    done = run_job(
        jobfile, "--plugin-config", configuration, "--no-mail", "--archive-file", "run.zip",
        cwd=workdir, env=dict(SEEN_FILE=seen_file, TMPDIR=workdir),
    )
    assert done.returncode in (0, 1), done.stdout + done.stderr
    with open(seen_file) as stream:
        name, archive_file, sabrin_dir, directory = json.load(stream)
    temporary = os.path.dirname(sabrin_dir)
    assert (name, archive_file, directory) == ("JenkinsSabrin", "run.zip", sabrin_dir)
    assert os.path.dirname(temporary) == workdir and sabrin_dir.endswith("/sabrin")
    assert os.path.basename(temporary).startswith("ombrel_")
