"""Building a Job: its options, job-file checks, identity and fields."""

import argparse
import datetime
import logging
import os
import re
import tempfile

import pytest

from zelkor.ombrel import job as job_module
from zelkor.ombrel.job import Job
from zelkor.results import ResultCounter

from helpers.options import option_table
from job_fakes import make_runtime, write_jobfile

UID_TIME = r"\d{4}[A-Z][a-z]{2}\d{2}_\d{2}_\d{2}_\d{2}_\d{6}"


@pytest.fixture
def jobfile(tmp_path):
    return write_jobfile(tmp_path, "def main():\n    pass\n")


# ---------------------------------------------------------------- options


def parser_with_job_options(legacy_cli):
    parser = argparse.ArgumentParser(prog="zelkor run job")
    assert Job.configure_parser(parser, legacy_cli=legacy_cli) is parser
    return parser


@pytest.mark.parametrize(
    "legacy_cli, argv",
    [
        (
            True,
            ["job.py", "-job_uid", "U1", "-zelkor_configuration", "c.yaml",
             "-suite_name", "S", "-test_suite", "T", "-task_uids", "Or('Task-[12]')"],
        ),
        (
            False,
            ["job.py", "--job-uid", "U1", "--zelkor-configuration", "c.yaml",
             "--suite-name", "S", "--test-suite", "T", "--task-uids", "Or('Task-[12]')"],
        ),
    ],
)
def test_both_option_forms_reach_the_same_destinations(legacy_cli, argv):
    args = parser_with_job_options(legacy_cli).parse_args(argv)
    assert (args.jobfile, args.job_uid, args.zelkor_configuration) == ("job.py", "U1", "c.yaml")
    assert (args.suite_name, args.test_suite) == ("S", "T")
    assert [args.task_uids(uid) for uid in ("Task-1", "Task-2", "Task-3")] == [True, True, False]


def test_defaults_leave_task_uids_absent():
    args = parser_with_job_options(False).parse_args([])
    assert vars(args) == dict(
        jobfile=None, job_uid=None, zelkor_configuration=None, test_suite=None, suite_name=None
    )


TASK_UIDS_HELP = "Logic string to match task UIDs to run eg: \"Or('Task-[12]')\""

# group, legacy form, new form, destination, metavar, default, help
JOB_OPTIONS = [
    ("Job Information", "jobfile", "jobfile", "jobfile", "JOBFILE", None,
     "target jobfile to be launched"),
    ("Job Information", "-job_uid", "--job-uid", "job_uid", "", None,
     "Unique ID identifiying this job run"),
    ("Job Information", "-zelkor_configuration", "--zelkor-configuration",
     "zelkor_configuration", "", None, "zelkor configuration override file"),
    ("Suite Info", "-test_suite", "--test-suite", "test_suite", None, None, argparse.SUPPRESS),
    ("Suite Info", "-suite_name", "--suite-name", "suite_name", None, None,
     "the suite name of the script."),
    ("Tasks", "-task_uids", "--task-uids", "task_uids", "LOGIC", argparse.SUPPRESS,
     TASK_UIDS_HELP),
]


@pytest.mark.parametrize("legacy_cli", [True, False])
def test_options_in_their_groups_exactly(legacy_cli):
    parser = parser_with_job_options(legacy_cli)
    registered = [
        (title, *row) for title in ("Job Information", "Suite Info", "Tasks")
        for row in option_table(parser, title, "option_strings", "dest", "metavar", "default", "help")
    ]
    form = 1 if legacy_cli else 2
    assert registered == [  # the job file is positional: no option string
        (option[0], [option[form]] if option[form].startswith("-") else []) + option[3:]
        for option in JOB_OPTIONS
    ]
    assert option_table(parser, "Job Information", "nargs")[0] == "?"  # the job file
    assert option_table(parser, "Tasks", "type") == [job_module.logic_str]


def test_help_hides_test_suite():
    text = " ".join(parser_with_job_options(False).format_help().split())
    assert f"--task-uids LOGIC {TASK_UIDS_HELP}" in text
    assert "--test-suite" not in text


# ---------------------------------------------------------------- job-file checks


@pytest.mark.parametrize(
    "argument, from_args, message",
    [
        (None, None, "Did you forget to provide a jobfile?"),
        ("", None, "Did you forget to provide a jobfile?"),
        (None, "{tmp}/missing.py", "The provided jobfile '{tmp}/missing.py' does not exist."),
        ("{tmp}", None, "The provided jobfile '{tmp}' is a directory, not a file."),
    ],
)
def test_unusable_jobfile_goes_to_the_parser(tmp_path, argument, from_args, message):
    def fill(text):
        return text.format(tmp=tmp_path) if text is not None else None

    runtime = make_runtime(jobfile=fill(from_args), test_suite="T")
    with pytest.raises(ValueError):
        Job(runtime, jobfile=fill(argument))
    assert runtime.parser.messages == [fill(message)]
    assert runtime.args.suite_name is None  # nothing went on after the refusal


def refusals_as(in_child_as, user_id, path):
    """The parser messages of building a Job from `path`, in a child running as `user_id`."""

    def refusals():
        runtime = make_runtime()
        try:
            Job(runtime, jobfile=path)
        except ValueError:
            pass
        return repr(runtime.parser.messages)

    return in_child_as(user_id, refusals)


def test_unreadable_jobfile_goes_to_the_parser(in_child_as):
    directory = tempfile.mkdtemp()
    path = os.path.join(directory, "locked.py")
    try:
        os.chmod(directory, 0o755)
        with open(path, "w") as stream:
            stream.write("def main():\n    pass\n")
        os.chmod(path, 0o000)
        # root reads every file: check as an unprivileged user
        output = refusals_as(in_child_as, 65534 if os.geteuid() == 0 else None, path)
    finally:
        os.unlink(path)
        os.rmdir(directory)
    assert output == repr([f"Jobfile '{path}' cannot be read: invalid permissions"])


# ---------------------------------------------------------------- identity and fields


def test_arguments_win_and_args_are_not_read(jobfile):
    runtime = make_runtime()
    del runtime.args.jobfile, runtime.args.job_uid
    job = Job(runtime, jobfile=str(jobfile), job_uid="given")
    assert (job.uid, job.file, job.runtime) == ("given", str(jobfile), runtime)


def test_values_come_from_args_when_arguments_are_empty(jobfile):
    job = Job(make_runtime(jobfile=str(jobfile), job_uid="from-args"), jobfile="", job_uid="")
    assert (job.uid, job.file) == ("from-args", str(jobfile))


@pytest.mark.parametrize(
    "relative, name",
    [
        ("jobs/sample.job.py", "sample.job"),
        ("jobs/nightly", "nightly"),
        ("jobs/.hidden", ".hidden"),
        ("jobs/../jobs//sample.job.py", "sample.job"),
    ],
)
def test_name_file_and_generated_uid(tmp_path, monkeypatch, relative, name):
    (tmp_path / "jobs").mkdir()
    (tmp_path / "jobs" / os.path.basename(relative)).write_text("")
    monkeypatch.chdir(tmp_path)
    job = Job(make_runtime(), jobfile=relative)
    assert job.name == name
    assert job.suite_name == name
    assert job.file == str(tmp_path / "jobs" / os.path.basename(relative))
    assert re.fullmatch(re.escape(name) + "_" + UID_TIME, job.uid)


def test_file_keeps_symbolic_links(tmp_path, jobfile):
    link = tmp_path / "link.py"
    link.symlink_to(jobfile)
    job = Job(make_runtime(), jobfile=str(link))
    assert (job.file, job.name) == (str(link), "link")


def test_generate_uid_uses_the_current_time(monkeypatch):
    when = datetime.datetime(2024, 3, 5, 14, 7, 9, 12345)
    monkeypatch.setattr(job_module, "get_time", lambda: when)
    assert Job.generate_uid("/any/where/nightly.py") == "nightly_2024Mar05_14_07_09_012345"


def test_test_suite_replaces_suite_name_with_a_warning(jobfile, caplog):
    runtime = make_runtime(test_suite="A", suite_name="B")
    with caplog.at_level(logging.WARNING, logger="zelkor.ombrel.job"):
        job = Job(runtime, jobfile=str(jobfile))
    assert caplog.record_tuples == [(
        "zelkor.ombrel.job", logging.WARNING,
        "DeprecationWarning: --test-suite is deprecated. Use --suite-name instead",
    )]
    assert runtime.args.suite_name == job.suite_name == "A"


def test_fields_after_construction(jobfile):
    job = Job(make_runtime(suite_name="nightly"), jobfile=str(jobfile))
    assert (job.job_type, job.suite_name, job.rerun_dict, job.rerun_condition) == (
        "ombrel", "nightly", None, []
    )
    empty = ("starttime", "stoptime", "elapsedtime", "testbed", "testbed_file",
             "image", "release", "branch", "meta", "job_result")
    assert [getattr(job, field) for field in empty] == [None] * len(empty)
    assert isinstance(job.results, ResultCounter) and isinstance(job.section_results, ResultCounter)
    assert job.results is not job.section_results
    assert job.errors == []
    for later in ("formatted_elapsedtime", "product", "file_hash"):
        assert not hasattr(job, later)


def test_report_and_details_go_to_the_runtime(jobfile):
    runtime = make_runtime()
    runtime.mail_report = object()
    calls = []
    runtime.details = lambda: calls.append(1) or len(calls)
    job = Job(runtime, jobfile=str(jobfile))
    assert job.report is runtime.mail_report and job.report is runtime.mail_report
    assert (job.details(), job.details()) == (1, 2)
