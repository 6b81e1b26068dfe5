"""Running one test script: its common setup, testcases and common cleanup."""

from __future__ import annotations

import inspect
import logging
import os
import traceback

from zelkor.log import TaskLogHandler, managed_handlers
from zelkor.log.utils import banner
from zelkor.morvit.datafile.loader import DatafileLoader
from zelkor.morvit.datafile.schema import datafile_schema
from zelkor.morvit.outcome import GOING_ON, PASSING, StepAbort, combine, result_of
from zelkor.morvit.retry import RetryPolicy
from zelkor.morvit.script import TestScript
from zelkor.morvit.steps import Steps
from zelkor.results import Aborted, Blocked, Errored, Skipped

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any

    from zelkor.morvit.reporter import MVReporter
    from zelkor.morvit.sections import Container
    from zelkor.results import TestResult

log = logging.getLogger("zelkor.morvit")


class _Runner:
    """Opens and closes sections through the reporter, each with its log slice."""

    def __init__(self, reporter: MVReporter) -> None:
        self.reporter = reporter
        self._frames: list[tuple[str, Any, list[TestResult]]] = []  # [(title, uid, children's results)]

    def open_section(self, uid: str, type_: str, name: str | None = None,
                     description: str | None = None) -> None:
        self.reporter.start_section(id=uid, type=type_, name=name, description=description)
        title = f"step {uid}: {name}" if type_ == "Step" else f"section {uid}"
        if type_ == "Step":
            log.info("Starting %s", title)
        else:
            log.info(banner(f"Starting {title}"))
        self._frames.append((title, uid, []))

    def close_section(self, own: TestResult | None, counted: bool = True,
                      supersedes: list[str] | None = None) -> TestResult:
        """Closes the innermost section; its result counts into its parent's
        unless it is only the consequence of an earlier result (`counted` false).
        A section that passes replaces the earlier attempts `supersedes` names."""
        title, uid, children = self._frames.pop()
        result = combine(own, children)
        log.info("The result of %s is => %s", title, str(result).upper())
        if supersedes and result.name in PASSING:
            self.reporter.stop_section(id=uid, result=result, supersedes=supersedes)
        else:
            self.reporter.stop_section(id=uid, result=result)
        if self._frames and counted:
            self._frames[-1][2].append(result)
        return result

    def not_run(self, uid: str, type_: str, result: TestResult, name: str | None = None,
                counted: bool = True) -> TestResult:
        """Reports a section that does not run, with why."""
        self.open_section(uid, type_, name=name)
        log.info("Section %s is %s: %s", uid, result, result.reason)
        return self.close_section(result, counted)

    def run_method(self, container: Container, kind: str, method: Callable[..., Any]) -> TestResult:
        uid = method.__name__
        self.open_section(uid, kind, description=_first_line(method))
        own: TestResult | None
        try:
            method(**_arguments(method, container, self))
        except StepAbort as abort:
            own = abort.result
        except Exception as error:
            own = result_of(error, f"Section {uid}")
        except BaseException as interruption:
            self.close_section(Aborted.clone(reason=type(interruption).__name__))
            raise
        else:
            own = None
        return self.close_section(own)

    def run_container(self, container: Container, name: str | None = None,
                      supersedes: list[str] | None = None) -> TestResult:
        """Runs a top-level section: each of its methods, in order. It is named after
        its class unless `name` says otherwise; a retry names the earlier attempts
        it replaces when it passes (`supersedes`)."""
        self.open_section(container.uid, container.type, name=name or type(container).__name__,
                          description=container.description)
        try:
            self._run_methods(container)
        except BaseException as interruption:
            self.close_section(Aborted.clone(reason=type(interruption).__name__))
            raise
        return self.close_section(None, supersedes=supersedes)

    def _run_methods(self, container):
        unrun = None  # once set, the result the remaining methods get without running
        for kind, method in container.sections():
            runs_anyway = kind == "CleanupSection" and unrun is not None and unrun.name == "blocked"
            if unrun is not None and not runs_anyway:
                self.not_run(method.__name__, kind, unrun, counted=False)
                continue
            result = self.run_method(container, kind, method)
            if kind == "SetupSection" and result.name == "skipped":
                unrun = Skipped.clone(reason="the setup was skipped")
            elif (result.name not in GOING_ON and kind in ("SetupSection", "Subsection")
                  and container.type != "CommonCleanup"):
                unrun = Blocked.clone(reason=f"{method.__name__} did not pass")


def _first_line(function):
    doc = inspect.getdoc(function)
    return doc.splitlines()[0] if doc else None


def _arguments(method, container, runner):
    """The values of the method's parameters, by name: ``steps``, else the parameters."""
    arguments = {}
    for name, parameter in inspect.signature(method).parameters.items():
        if parameter.kind in (parameter.VAR_POSITIONAL, parameter.VAR_KEYWORD):
            continue
        if name == "steps":
            arguments[name] = Steps(runner)
        elif name in container.parameters:
            arguments[name] = container.parameters[name]
        elif parameter.default is parameter.empty:
            raise TypeError(f"{method.__qualname__}() needs the parameter {name!r}, "
                            f"which the script is not given")
    return arguments


class _TaskLog:
    """The file the task's records go to: the managed task log when it is in use,
    else a task log of the engine's own in the run-information directory."""

    def __init__(self, sabrin_dir: str, task_id: str) -> None:
        tasklog = managed_handlers.tasklog
        self._handler = None
        self._level = logging.root.level
        if tasklog in logging.root.handlers and tasklog.logfile:
            self.path = tasklog.logfile
        else:
            self.path = os.path.join(sabrin_dir, f"TaskLog.{task_id}")
            self._handler = TaskLogHandler(self.path)
            logging.root.addHandler(self._handler)
        if logging.root.getEffectiveLevel() > logging.INFO:
            logging.root.setLevel(logging.INFO)

    def close(self) -> None:
        logging.root.setLevel(self._level)
        if self._handler is not None:
            logging.root.removeHandler(self._handler)
            self._handler.close()


class Main:
    """The engine: ``Main().run(testable=<script path>, reporter=<MVReporter>, ...)``."""

    def run(self, testable: str, reporter: MVReporter, uids: Callable[[str], object] | None = None,
            groups: Callable[[str], object] | None = None,
            datafile: str | os.PathLike[str] | dict[str, Any] | None = None, runtime: Any = None,
            **parameters: Any) -> TestResult:
        """Runs the script and returns its result.

        `uids` (called with each top-level section's id) and `groups` (called with
        each of a testcase's groups) choose what runs; ``runtime.retry_data`` asks
        for retries; `datafile` adds parameters and testcase groups; every other
        keyword is a parameter of the script's sections.
        """
        task_id = reporter.task_id or os.path.splitext(os.path.basename(testable))[0]
        tasklog = _TaskLog(reporter.sabrin_dir or os.getcwd(), task_id)
        try:
            reporter.start_task(name=os.path.basename(testable), testscript=testable,
                                logfile=tasklog.path)
            try:
                result = self._run(testable, reporter, uids, groups, datafile, runtime, parameters)
            except Exception:
                text = traceback.format_exc().rstrip("\n")
                log.error("The test script could not be run:\n%s", text)
                result = Errored.clone(reason=f"The test script could not be run: {testable}", data=text)
                reporter.add_detail(text)
            reporter.stop_task(result=result)
            return result
        finally:
            tasklog.close()

    def _run(self, testable, reporter, uids, groups, datafile, runtime, parameters):
        loaded = DatafileLoader(datafile_schema).load(datafile) if datafile else datafile_schema.validate({})
        retry_data = getattr(runtime, "retry_data", None)
        policy = RetryPolicy(retry_data) if retry_data else None
        script = TestScript(testable, parameters, loaded)
        runner = _Runner(reporter)
        results = []
        blocked = None
        if script.common_setup is not None and _chosen(uids, script.common_setup, script):
            result = runner.run_container(script.make(script.common_setup))
            results.append(result)
            if result.name not in GOING_ON:
                blocked = Blocked.clone(reason="the common setup did not pass")
        for testcase_class in script.testcases:
            testcase = script.make(testcase_class)
            if not _chosen(uids, testcase_class, script) or not _in_groups(groups, testcase):
                continue
            if blocked is not None:
                results.append(runner.not_run(testcase.uid, testcase.type, blocked,
                                              name=testcase_class.__name__))
                continue
            results.append(self._run_testcase(runner, script, testcase_class, testcase, policy))
        if script.common_cleanup is not None and _chosen(uids, script.common_cleanup, script):
            results.append(runner.run_container(script.make(script.common_cleanup)))
        return sum(results) if results else Skipped.clone(reason="no section was chosen to run")

    @staticmethod
    def _run_testcase(runner, script, testcase_class, testcase, policy):
        """Runs a testcase, and retries it as the policy says. A retry that passes
        supersedes the attempts before it: the testcase passed. Otherwise every
        attempt counts, so a retry that ends skipped or blocked keeps the failure
        that asked for it."""
        result = runner.run_container(testcase)
        if policy is None or not policy.applies_to(testcase.type, testcase.uid):
            return result
        attempts = [result]
        earlier = [testcase.uid]
        for attempt in range(1, policy.retries + 1):
            if not policy.wants_retry(result):
                break
            log.info("Retrying %s (attempt %d of %d) after its result %s",
                     testcase.uid, attempt, policy.retries, str(result).upper())
            policy.wait()
            uid = policy.retry_uid(testcase.uid, attempt)
            retry = script.make(testcase_class, uid=uid)
            result = runner.run_container(
                retry, name=policy.retry_uid(testcase_class.__name__, attempt),
                supersedes=list(earlier))
            attempts.append(result)
            earlier.append(uid)
        return result if result.name in PASSING else sum(attempts)


def _chosen(uids, container_class, script):
    if uids is None:
        return True
    return bool(uids(script.uid_of(container_class)))


def _in_groups(groups, testcase):
    if groups is None:
        return True
    return any(groups(group) for group in testcase.groups)

