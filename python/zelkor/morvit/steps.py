"""Steps: the named parts of a section, nested as deep as a script nests them.

``with steps.start("check interfaces") as step:`` opens a step; an assertion that
fails in it, an exception or ``step.failed(...)`` ends the step with that result.
By default the section goes on after a bad step (its result still counts);
``continue_=False`` ends the section too.
"""

from __future__ import annotations

from zelkor.morvit.outcome import GOING_ON, ResultCalls, ResultSignal, StepAbort, result_of
from zelkor.results import Aborted

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Protocol

    from zelkor.results import TestResult

    class _Runner(Protocol):
        """What steps need of the engine that runs the script: its report of sections."""

        def open_section(self, uid: str, type_: str, name: str | None = None,
                         description: str | None = None) -> None: ...

        def close_section(self, own: TestResult | None, counted: bool = True) -> TestResult: ...


class Steps:
    """The steps of one section (or of one step): ``start()`` opens the next one."""

    def __init__(self, runner: _Runner) -> None:
        self._runner = runner
        self._count = 0

    def start(self, name: str, description: str | None = None, continue_: bool = True) -> Step:
        self._count += 1
        return Step(self._runner, self._count, name, description, continue_)


class Step(ResultCalls):
    def __init__(self, runner: _Runner, index: int, name: str, description: str | None,
                 continue_: bool) -> None:
        self._runner = runner
        self.uid = str(index)
        self.name = name
        self.description = description
        self.continue_ = continue_
        self.result = None
        self._substeps = Steps(runner)

    def start(self, name: str, description: str | None = None, continue_: bool = True) -> Step:
        """Opens a step inside this one."""
        return self._substeps.start(name, description, continue_)

    def __enter__(self):
        self._runner.open_section(self.uid, "Step", name=self.name, description=self.description)
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc is not None and not isinstance(exc, Exception):
            self.result = self._runner.close_section(Aborted.clone(reason=type(exc).__name__))
            return False
        own = result_of(exc, f"Step {self.uid} ({self.name})") if exc is not None else None
        self.result = self._runner.close_section(own)
        if exc is None:
            return False
        if isinstance(exc, ResultSignal) and self.result.name in GOING_ON:
            return True
        if self.continue_:
            return True
        raise StepAbort(self.result) from exc

