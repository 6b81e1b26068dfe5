"""``zelkor run job JOBFILE [options]``: one job run from the command line.

The runtime is built in a fixed order: the options of every option-bearing class
before the command line is parsed; the job (which refuses an unusable job file
before anything is started); the shared-state manager; the plugin manager loaded
from the plugin configuration; the run-information directory; the top reporter,
started before any task is forked; the e-mail report. The job then runs inside the
mail bot, the reporter is stopped, and the exit status says whether the job passed:
0 only when the job was rolled up and passed. An exit request from the job file
(``sys.exit()``, or another exception that is no ``Exception``) still gets the
whole close of the run (roll-up, post_job, report files, mail); ``sys.exit()`` with
no code, None or 0 leaves the exit status to the run's result, a code of 1 to 255 is
kept, and any other request gives 1.
"""

from __future__ import annotations

import argparse
import gc
import inspect
import logging
import os
import sys
import traceback

import zelkor.ombrel
import zelkor.ombrel.main  # the runtime class that the global reset builds
from zelkor.configuration import configuration
from zelkor.datastructures import AttrDict
from zelkor.log import managed_handlers
from zelkor.ombrel import pelrith
from zelkor.ombrel.email import EMAIL_SUBJECT_CFG, MailBot, TextEmailReport
from zelkor.ombrel.guard import link as guard_link
from zelkor.ombrel.job import Job
from zelkor.ombrel.plugin_configuration import (
    PluginConfigurationError,
    plugin_configuration_path,
    read_run_configuration,
)
from zelkor.ombrel.plugins.manager import PluginManager
from zelkor.ombrel.reporter.mv import MVReporter
from zelkor.ombrel.sabrin import lock as run_lock
from zelkor.ombrel.sabrin.base import Sabrin
from zelkor.ombrel.synchro import start_synchro
from zelkor.ombrel.usage import check_command_line
from zelkor.ombrel.utils import VerbatimText
from zelkor.reporter.output import DETAILS_XML, RESULTS_FILE, SUMMARY_XML
from zelkor.reporter.store import ReportError
from zelkor.utils import sig_handlers
from zelkor.utils.files import RunDirectoryError, UnsafeDirectoryError, keep_owner_rights
from zelkor.utils.masking import hide_command_line_secrets
from zelkor.utils.parser import ValueNamesHelpFormatter

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Container, Iterable, Mapping, Sequence
    from typing import Any

    from zelkor.ombrel.main import OmbrelRuntime

PROG = "zelkor run job"
# The module of the plugin whose pre_job stage begins with the installation check.
ENVIRONMENT_PLUGIN_MODULE = "zelkor.ombrel.plugins.debug"
# The package of the runner's own plugins.
RUNNER_PLUGIN_PACKAGE = "zelkor.ombrel.plugins."
OPTION_CLASSES = (Job, MVReporter, MailBot)
PASSING_RESULTS = ("PASSED", "PASSX")
# The mail sections of a death of the report server during the run, and of a failure of
# its journal.
REPORT_SERVER_DIED = "!!! Report Server Died !!!"
REPORT_JOURNAL_FAILED = "!!! Report Journal Failed !!!"
# The live log viewer's callback token, given through the job's environment (a command
# line is seen by every local user), as `zelkor logs view` reads it.
CALLBACK_TOKEN_VARIABLE = "ZELKOR_LOGS_VIEW_CALLBACK_TOKEN"
# The report files the reporter writes, and the mail's section naming those it could not
# (a run whose report says passed still passed: the files that are there say so).
REPORT_FILES = (RESULTS_FILE, DETAILS_XML, SUMMARY_XML)
REPORT_FILES_NOT_WRITTEN = "Report Files Not Written"

logger = logging.getLogger(__name__)


# ---------------------------------------------------------------- command line


def option_classes(sabrin_class: Callable[..., Any],
                   plugins: Mapping[str, Mapping[str, Any]]) -> list[Any]:
    """Every class whose options go on the command line: the run information's and
    the runner's, then the enabled plugins' that have any."""
    classes: list[Any] = [sabrin_class, *OPTION_CLASSES]
    for entry in plugins.values():
        plugin_class = entry.get("class")
        if entry.get("enabled") and hasattr(plugin_class, "configure_parser"):
            classes.append(plugin_class)
    return classes



def build_parser(classes: Iterable[type]) -> argparse.ArgumentParser:
    # The options are listed by --help, in their groups; a usage error shows this line
    # and the error's, not every option. Options are taken only as written in full: the
    # run records its command line with the values of secret options masked, which an
    # abbreviation would escape.
    parser = argparse.ArgumentParser(
        prog=PROG, usage="%(prog)s JOBFILE [options]",
        description="Run a job file: its tasks, plugins, report and e-mail.",
        allow_abbrev=False,
        formatter_class=ValueNamesHelpFormatter,
    )
    group = parser.add_argument_group("Plugins")
    group.add_argument(
        "--plugin-config",
        dest="plugin_config",
        metavar="FILE",
        default=None,
        help="plugin configuration YAML (default: the runner's own)",
    )
    for option_class in classes:
        add_options(option_class, parser)
    return parser


# Where the runner's parser collects the options of legacy plugins' own parsers.
LEGACY_OPTIONS_DEST = "legacy_plugin_options"


class LegacyPluginOption(argparse.Action):
    """An option of a legacy plugin's own parser, kept as it was typed. The runner's
    parser knows which texts are its values, so none is taken for the job file; the
    plugin's parser reads them afterwards."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: str | Sequence[Any] | None, option_string: str | None = None) -> None:
        if values is None:
            values = []
        elif isinstance(values, str):
            values = [values]
        texts = list(getattr(namespace, self.dest) or [])
        setattr(namespace, self.dest, [*texts, option_string, *values])


def add_legacy_plugin_options(parser: argparse.ArgumentParser,
                              plugins: Mapping[str, Mapping[str, Any]]) -> None:
    """Lets the runner's parser step over what the legacy parsers of the enabled
    plugins' classes take: the option texts the runner's own options do not use."""
    for entry in plugins.values():
        legacy_parser = getattr(entry.get("class"), "parser", None) if entry.get("enabled") else None
        for action in getattr(legacy_parser, "_actions", ()) if legacy_parser else ():
            taken = parser._option_string_actions
            texts = [text for text in action.option_strings if text not in taken]
            if texts and not isinstance(action, argparse._HelpAction):
                parser.add_argument(*texts, nargs=action.nargs, dest=LEGACY_OPTIONS_DEST,
                                    action=LegacyPluginOption, help=argparse.SUPPRESS)


def legacy_plugin_arguments(args: argparse.Namespace, unparsed: list[str]) -> list[str]:
    """What the runner's parser left for the legacy plugins' parsers: their options
    as typed, then the texts no parser has known so far."""
    return (vars(args).pop(LEGACY_OPTIONS_DEST, None) or []) + unparsed


def take_callback_token(args: argparse.Namespace) -> None:
    """Takes the live viewer's callback token out of the job's environment, so that no
    task or program the job starts inherits it; it reaches the viewer as the value of
    the callback token option would, which it stands in for when that is not given."""
    token = os.environ.pop(CALLBACK_TOKEN_VARIABLE, None)
    if token and hasattr(args, "liveview_callback_token") and not args.liveview_callback_token:
        args.liveview_callback_token = token


def add_options(option_class: type[Any], parser: argparse.ArgumentParser) -> None:
    """Lets `option_class` add its options. Most declare ``configure_parser`` as a
    class method; one declared as an ordinary method is handed the class first."""
    configure_parser = inspect.getattr_static(option_class, "configure_parser")
    if isinstance(configure_parser, (classmethod, staticmethod)):
        option_class.configure_parser(parser, legacy_cli=False)
    else:
        option_class.configure_parser(option_class, parser, legacy_cli=False)


def check_mail_subject(runtime: OmbrelRuntime) -> None:
    """A mail subject is one line: a line break would end the header, so it is refused
    as a usage error before anything is started."""
    if runtime.args.subject:
        subject, source = runtime.args.subject, "argument --mail-subject"
    else:
        subject, source = configuration.get(EMAIL_SUBJECT_CFG), f"configuration key {EMAIL_SUBJECT_CFG}"
    if isinstance(subject, str) and len(subject.splitlines()) > 1:
        runtime.parser.error(f"{source}: the mail subject must be a single line, not {subject!r}")


def check_job_name(runtime: OmbrelRuntime) -> None:
    """The job is named after its file, and the name goes into the mail's subject, file
    names and log lines: a file name that holds a line break is refused as a usage error
    before anything is started."""
    jobfile = runtime.args.jobfile
    name = os.path.basename(jobfile) if isinstance(jobfile, str) else ""
    if "".join(name.splitlines()) != name:
        runtime.parser.error(f"the job file's name must not hold a line break: {name!r}")


def configure_logging() -> None:
    """The run's progress goes to the console through the framework's screen handler."""
    root = logging.getLogger()
    root.setLevel(logging.INFO)
    if managed_handlers.screen not in root.handlers:
        root.addHandler(managed_handlers.screen)


# ---------------------------------------------------------------- the run


def installation_check(plugins: Mapping[str, Mapping[str, Any]]) -> Any:
    """The environment plugin's module when the check its pre_job stage begins with may
    start now, while the job is set up; else None. It may when an enabled plugin runs that
    stage and no plugin's pre_job stage comes before it, save the runner's own, which
    leave the installation as it is: what another one does there could change the answer.
    The configured plugin classes are imported by now: no such plugin is configured while
    the module is not."""
    module = sys.modules.get(ENVIRONMENT_PLUGIN_MODULE)
    if module is None:
        return None
    stage = module.EnvironmentDebugPlugin.pre_job
    enabled = [entry for entry in plugins.values() if entry.get("enabled")]
    checking = [entry["order"] for entry in enabled
                if getattr(entry.get("class"), "pre_job", None) is stage]
    if not checking:
        return None
    for entry in enabled:
        plugin = entry.get("class")
        if (entry["order"] < min(checking) and getattr(plugin, "pre_job", None) is not None
                and not plugin.__module__.startswith(RUNNER_PLUGIN_PACKAGE)):
            return None
    return module


def start_installation_check(checker: Any) -> Any:
    """Starts the check early; None when it cannot start now (no process to be had, say),
    so that the stage runs it and records what fails."""
    try:
        checker.start_zelkor_version_check()
    except OSError as error:
        logger.debug("The installation check is left to its stage: %s", error)
        return None
    return checker


def drop_installation_check(checker: Any) -> None:
    """Ends the installation check started for a stage that did not take it."""
    if checker is not None:
        checker.drop_started_zelkor_version_check()


def failure_sections(contents: Iterable[str], titles_before: Container[str]) -> list[str]:
    """Failure sections that the run added to the e-mail report."""
    return [
        title
        for title in contents
        if title not in titles_before
        and (title.startswith("!!!") or title == "Execution Interrupted")
    ]


def job_passed(runtime: OmbrelRuntime, mailbot: MailBot, titles_before: Container[str]) -> bool:
    """Whether the job was rolled up and passed, with nothing failing beside it."""
    return (
        not mailbot.caught_exception
        and not runtime.job.errors
        and not runtime.plugins.has_errors()
        and not failure_sections(runtime.mail_report.contents, titles_before)
        and runtime.job.job_result in PASSING_RESULTS
    )


def leaves_status_to_result(request: BaseException) -> bool:
    """Whether an exit request leaves the exit status to the run's result: ``sys.exit()``
    with no code, None or 0."""
    if not isinstance(request, SystemExit):
        return False
    code = request.code
    return code is None or (isinstance(code, int) and code == 0)


def exit_request_status(request: BaseException, passed: bool) -> int:
    """The exit status of a run whose job file or a plugin asked to exit: that of the
    run's result (`passed`) for ``sys.exit()`` with no code, None or 0; the code when
    it is a status that says failure (1 to 255); else 1. A text code is printed first,
    as the interpreter would. Another exception that is no Exception gives 1."""
    if leaves_status_to_result(request):
        return 0 if passed else 1
    if not isinstance(request, SystemExit):
        return 1
    code = request.code
    if isinstance(code, int):
        return code if 0 < code < 256 else 1
    print(code, file=sys.stderr)
    return 1


def run_job(runtime: OmbrelRuntime) -> int:
    """Runs the job inside the mail bot; gives the exit status.

    The reporter is stopped inside the mail bot's context, so the report and its
    XML are written before the mail goes out, whatever the run raised. An exit
    request from the job file or a plugin (or another exception that is no Exception)
    is held until the mail is sent. From the end of the job on, the run closes: a stop
    is only noted (the job records it), and a stopped run's report and mail get no
    more than its bounded close.
    """
    runtime.reporter = MVReporter(runtime)
    runtime.reporter.start()
    try:
        runtime.mail_report = TextEmailReport(runtime)
        titles_before = set(runtime.mail_report.contents)
        mailbot = MailBot(runtime)
    except BaseException:
        runtime.reporter.stop()
        raise
    exit_request = None
    escaped = None
    with mailbot:
        try:
            runtime.job.run()
        except BaseException as request:  # recorded by the job: closed like any run
            if isinstance(request, Exception):
                escaped = request  # the mail bot reports it
                raise
            exit_request = request
        finally:
            sig_handlers.begin_close()
            stop_tasks_left(runtime)
            close_report(runtime, lambda: escaped is None and (
                exit_request is None or leaves_status_to_result(exit_request))
                and job_passed(runtime, mailbot, titles_before))
    passed = job_passed(runtime, mailbot, titles_before)
    if exit_request is not None:
        return exit_request_status(exit_request, passed)
    return 0 if passed else 1


def close_report(runtime: OmbrelRuntime, passed: Callable[[], bool]) -> None:
    """Stops the reporter, which writes the report files; each one it could not write is
    named, with why, on the console and in the mail. The files a CI server reads were
    written during post_job, or not at all when that stage did not reach their plugins;
    when the run has not passed (`passed()` says whether it has), they are brought in
    line with its final verdict."""
    failure = None
    try:
        runtime.reporter.stop()
    except BaseException as error:
        failure = error
    mail_report_service_failures(runtime)
    unwritten = unwritten_report_files(runtime, failure)
    for line in unwritten:
        logger.error(line)
    if failure is not None:
        # the mail is then the report of this failure: it names the job's errors (among
        # them the files its plugins could not write) and the files not written
        notes = [job_error_line(error) for error in runtime.job.errors]
        notes += unwritten + show_failed_run(runtime, [
            f"The report files could not be written: {error_line(failure)}"])
        for note in notes:
            failure.add_note(note)
        raise failure
    if unwritten:
        runtime.mail_report.contents.insert(REPORT_FILES_NOT_WRITTEN,
                                            VerbatimText("\n".join(unwritten)), 0)
    if not passed():
        show_failed_run(runtime, [])


def job_error_line(error: Any) -> str:
    """An error of the job in one line: its reason, and the last line of its text (where
    a traceback names the error)."""
    lines = str(error.data or "").strip().splitlines()
    return f"{error.reason}: {lines[-1]}" if lines else str(error.reason)


def unwritten_report_files(runtime: OmbrelRuntime, failure: BaseException | None) -> list[str]:
    """A line for each report file the reporter could not write, naming it and why: every
    one of them when the report could not be written (they are written in one walk of
    it), else the XML files that could not be put in place."""
    names: tuple[str, ...] = REPORT_FILES
    if not getattr(runtime.reporter, "generate_xml", True):
        names = REPORT_FILES[:1]
    if failure is None:
        why = getattr(runtime.reporter, "xml_failure", None)
        if not why:
            return []
        lines = why.splitlines()
        if all(line.startswith(REPORT_FILES) for line in lines):
            return lines  # the report service named them
        names = names[1:]
    else:
        why = str(failure) if isinstance(failure, ReportError) and str(failure) else error_line(failure)
    return [f"{name} is not written: {why}" for name in names]


def show_failed_run(runtime: OmbrelRuntime, reasons: list[str]) -> list[str]:
    """Has every plugin that writes files from the report write them for a run that did
    not pass, for `reasons` too (failures the report may not show). A file that cannot
    be written is named on the console and in the mail; gives a line for each."""
    failures = []
    for plugin in runtime.plugins:
        show = getattr(plugin, "show_failed_run", None)
        if show is None or not plugin.enabled:
            continue
        try:
            show(runtime.job, reasons)
        except Exception as error:
            text = traceback.format_exc().rstrip("\n")
            logger.error("%s could not write its files for the run's result:\n%s",
                         plugin.name, text)
            runtime.mail_report.contents.insert(
                f"!!! Exception in Plugin - {plugin.name} (show_failed_run) !!!",
                VerbatimText(text), 0)
            failures.append(f"{plugin.name}: {error_line(error)}")
    return failures


def error_line(error: BaseException) -> str:
    """"Type: message", or the type's name alone for an error without text."""
    text = str(error)
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def mail_report_service_failures(runtime: OmbrelRuntime) -> None:
    """Puts the deaths of the report server during the run, and the failures of its
    journal, into the mail, each one, as failures of the run (the report holds them as
    well). A death found while the report files were written came after the roll-up:
    the job's result is rolled up again from the files."""
    server = runtime.reporter.server
    if server.journal_failures:
        runtime.mail_report.contents.insert(
            REPORT_JOURNAL_FAILED, VerbatimText("\n\n".join(server.journal_failures)), 0)
    if server.deaths:
        runtime.mail_report.contents.insert(
            REPORT_SERVER_DIED, VerbatimText("\n\n".join(server.deaths)), 0)
        if runtime.reporter.client.reads_files:
            runtime.job.update_job()


def stop_tasks_left(runtime: OmbrelRuntime) -> None:
    """Stops the tasks that the job's own clean-up did not reach (an interrupt that
    left the job early) and records a result for each, before the report is written."""
    runtime.tasks.terminate()


def main(argv: Sequence[str]) -> int:
    """Runs one job; returns the exit status: 0 when the job passed, else non-zero."""
    sig_handlers.install_stop_handlers()
    keep_owner_rights()
    configure_logging()
    argv = list(argv)
    configuration_path = plugin_configuration_path(argv)
    try:
        plugins, sabrin_class = read_run_configuration(configuration_path, default=Sabrin)
    except PluginConfigurationError as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 2

    pelrith.reset_global_ombrel()  # job files reach this runtime as zelkor.ombrel.runtime
    runtime = zelkor.ombrel.runtime
    runtime.parser = build_parser(option_classes(sabrin_class, plugins))
    add_legacy_plugin_options(runtime.parser, plugins)
    runtime.args, unparsed = runtime.parser.parse_known_args(argv)
    unparsed = legacy_plugin_arguments(runtime.args, unparsed)
    take_callback_token(runtime.args)
    check_command_line(runtime, argv)
    check_mail_subject(runtime)
    check_job_name(runtime)

    runtime.job = Job(runtime)
    runtime.configuration = AttrDict(
        plugins=plugins,
        components=AttrDict(
            sabrin=sabrin_class, job=Job, tasks=type(runtime.tasks), plugins=PluginManager,
            reporter=MVReporter, mail_report=TextEmailReport, mailbot=MailBot,
        ),
    )
    # before anything is forked: what the run starts is in the run's group
    guard_link.wait_until_ready()
    # The installation check is a program of its own: started now, it runs while the
    # job is set up, and the environment plugin's stage takes its answer.
    checker = installation_check(plugins)
    if checker is not None:
        checker = start_installation_check(checker)
    try:
        runtime.synchro = start_synchro()
    except BaseException:
        drop_installation_check(checker)
        raise
    try:
        runtime.plugins = PluginManager(runtime)
        runtime.plugins.load(plugins)
        # plugins of the older design take their own arguments from what is left
        sys.argv = sys.argv[:1] + unparsed
        runtime.plugins.parse_plugin_args()
        if sys.argv[1:]:
            runtime.parser.error("unrecognized arguments: "
                                 + " ".join(hide_command_line_secrets(sys.argv[1:])))
        sig_handlers.check_stop()  # stopped while the run was set up: no run directory
        try:
            runtime.sabrin = sabrin_class(runtime)
            run_lock.hold(runtime.sabrin.sabrin_dir, runtime.job.uid)
            left = run_lock.remove_what_a_killed_run_left()
            if left:
                logger.info("Removed what a killed run left in the run directory: %s",
                            ", ".join(os.path.basename(name) for name in left))
        except UnsafeDirectoryError as error:
            print(f"{PROG}: error: unsafe run directory: {error}", file=sys.stderr)
            return 2
        except RunDirectoryError as error:  # in use, or cannot be made
            print(f"{PROG}: error: {error}", file=sys.stderr)
            return 2
        runtime.directory = runtime.sabrin.sabrin_dir
        # The runner's objects are all made by now (modules, plugins, the parser): they
        # are left out of garbage collections from here on, so that the job's, its forked
        # tasks' and the interpreter's at exit walk only what the job makes.
        gc.freeze()
        try:
            sig_handlers.check_stop()  # stopped while the run was set up: no job to run
            status = run_job(runtime)
        finally:
            run_lock.release()
            runtime.sabrin.cleanup()
            print(f"Run information directory: {runtime.directory}")
    except KeyboardInterrupt:
        logger.error("The run was stopped (%s) before the job could finish",
                     sig_handlers.describe_stop())
        status = 1
    finally:
        sig_handlers.begin_close()
        runtime.synchro.shutdown()
        drop_installation_check(checker)
    return status
