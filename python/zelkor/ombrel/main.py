"""The runtime: the one per-process run context that runner components hang on."""

from __future__ import annotations

import argparse

from zelkor.ombrel.environment import run_environment

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from zelkor.ombrel.tasks import TaskManager
    from zelkor.topology.testbed import Testbed


class OmbrelRuntime:
    """Everything a run needs, reached by each component as ``self.runtime``.

    The entry point fills it in order (args, parser, synchro, plugins, tasks,
    reporter, mail_report, job) before it runs the job. ``tasks`` is made on
    first use so that a bare runtime already offers ``Task`` and ``run``.
    """

    def __init__(self) -> None:
        self.args = argparse.Namespace(test_suite=None, suite_name=None)
        # The run's parts: none until the entry point (or a test) sets them, in the
        # order above, whichever object a component or a test chose.
        self.parser: Any = None
        self.synchro: Any = None
        self.plugins: Any = None
        self._tasks: TaskManager | None = None
        self.reporter: Any = None
        self.mail_report: Any = None
        self.job: Any = None
        self.directory: str | None = None
        self.sabrin: Any = None
        self.archive: Any = None
        self.configuration: Any = None
        self.env = run_environment()

    def details(self) -> dict[str, Any] | None:
        """The run's report details, or None while there is no report."""
        if self.reporter is None:
            return None
        return self.reporter.details()

    @property
    def testbed(self) -> Testbed | None:
        """The job's current testbed, as the testbed and clean plugins leave it on the
        job; None while there is no job."""
        return getattr(self.job, "testbed", None)

    @property
    def tasks(self) -> TaskManager:
        if self._tasks is None:
            from zelkor.ombrel.tasks import TaskManager

            self._tasks = TaskManager(self)
        return self._tasks

    @tasks.setter
    def tasks(self, manager: TaskManager) -> None:
        self._tasks = manager
