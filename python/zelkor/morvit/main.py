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
from zelkor.utils import sig_handlers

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
                      settle: Callable[[TestResult], tuple[TestResult, list[str]]] | None = None,
                      ) -> TestResult:
        """Closes the innermost section; its result counts into its parent's
        unless it is only the consequence of an earlier result (`counted` false).
        `settle`, given the section's result, gives the result it closes with and
        the earlier sections (attempts of a retried testcase) that it supersedes."""
        title, uid, children = self._frames.pop()
        result = combine(own, children)
        supersedes: list[str] = []
        if settle is not None:
            result, supersedes = settle(result)
        log.info("The result of %s is => %s", title, str(result).upper())
        if supersedes:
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
        # A safe point of a stop: one that came while the engine ran ends the script
        # before its next section.
        sig_handlers.check_stop()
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
                      settle: Callable[[TestResult, list[tuple[str, TestResult]]],
                                       tuple[TestResult, list[str]]] | None = None,
                      ) -> TestResult:
        """Runs a top-level section: each of its methods, in order. It is named after
        its class unless `name` says otherwise. `settle`, given the section's result
        and the (kind, result) of each of its methods, gives the result it closes
        with and the earlier attempts it supersedes (see `close_section`)."""
        self.open_section(container.uid, container.type, name=name or type(container).__name__,
                          description=container.description)
        try:
            methods = self._run_methods(container)
        except BaseException as interruption:
            self.close_section(Aborted.clone(reason=type(interruption).__name__))
            raise
        if settle is None:
            return self.close_section(None)
        return self.close_section(None, settle=lambda result: settle(result, methods))

    def _run_methods(self, container):
        """Runs the container's methods; gives the (kind, result) of each, run or not."""
        methods = []
        unrun = None  # once set, the result the remaining methods get without running
        for kind, method in container.sections():
            runs_anyway = kind == "CleanupSection" and unrun is not None and unrun.name == "blocked"
            if unrun is not None and not runs_anyway:
                methods.append((kind, self.not_run(method.__name__, kind, unrun, counted=False)))
                continue
            result = self.run_method(container, kind, method)
            methods.append((kind, result))
            if kind == "SetupSection" and result.name == "skipped":
                unrun = Skipped.clone(reason="the setup was skipped")
            elif (result.name not in GOING_ON and kind in ("SetupSection", "Subsection")
                  and container.type != "CommonCleanup"):
                unrun = Blocked.clone(reason=f"{method.__name__} did not pass")
        return methods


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
        """Runs a testcase, and retries it as the policy says (see `_Attempts`)."""
        if policy is None or not policy.applies_to(testcase.type, testcase.uid):
            return runner.run_container(testcase)
        attempts = _Attempts(policy)
        attempt, name = testcase, None
        while True:
            attempts.ids.append(attempt.uid)
            result = runner.run_container(attempt, name=name, settle=attempts.settle)
            if attempts.done:
                return result
            number = len(attempts.results)
            log.info("Retrying %s (attempt %d of %d) after its result %s",
                     testcase.uid, number, policy.retries, str(result).upper())
            policy.wait()
            attempt = script.make(testcase_class, uid=policy.retry_uid(testcase.uid, number))
            name = policy.retry_uid(testcase_class.__name__, number)


class _Attempts:
    """The attempts of a retried testcase: `ids` (the running one last), `results`
    (of those that ended), and whether the last one ended the testcase (`done`).

    An attempt that passed supersedes the attempts before it. When the attempts end
    without one (the retries are used up, or one ends with a result that asks for no
    retry), the last attempt closes with the worst of them and supersedes the others:
    however it ends, a retried testcase counts once, with the result it ends with."""

    def __init__(self, policy: RetryPolicy) -> None:
        self.policy = policy
        self.ids: list[str] = []
        self.results: list[TestResult] = []
        self.done = False

    def settle(self, result: TestResult,
               methods: list[tuple[str, TestResult]]) -> tuple[TestResult, list[str]]:
        """The result the running attempt closes with, and the attempts it supersedes."""
        earlier = self.ids[:-1]
        self.results.append(result)
        if _attempt_passed(result, methods):
            self.done = True
            return result, earlier
        if self.policy.wants_retry(result) and len(self.results) <= self.policy.retries:
            return result, []
        self.done = True
        if not earlier:
            return result, []
        worst_at = max(range(len(self.results)), key=lambda n: (self.results[n].code, n))
        worst = self.results[worst_at]
        reason = (f"None of its {len(self.results)} attempts passed: the testcase keeps "
                  f"the result of {self.ids[worst_at]}")
        if worst.reason:
            reason += f" ({worst.reason})"
        return worst.clone(reason=reason, data=worst.data), earlier


def _attempt_passed(result: TestResult, methods: list[tuple[str, TestResult]]) -> bool:
    """Whether an attempt of a testcase passed: nothing in it went wrong, and one of its
    tests (of its methods, when it has no test) passed. An attempt whose tests were
    all skipped tested nothing, whatever its setup did."""
    if result.name not in PASSING:
        return False
    tests = [method_result for kind, method_result in methods if kind == "TestSection"]
    if not tests:
        tests = [method_result for _, method_result in methods]
    return any(test.name in PASSING for test in tests)


def _chosen(uids, container_class, script):
    if uids is None:
        return True
    return bool(uids(script.uid_of(container_class)))


def _in_groups(groups, testcase):
    if groups is None:
        return True
    return any(groups(group) for group in testcase.groups)

