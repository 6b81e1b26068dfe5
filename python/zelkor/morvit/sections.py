"""What test scripts are made of.

A script defines a ``CommonSetup``, ``Testcase`` classes and a ``CommonCleanup``;
their methods marked ``@subsection`` (common setup and cleanup) or ``@setup``,
``@test``, ``@cleanup`` (testcases) run in the order they are defined. A method
takes the script's parameters by name, and ``steps`` to report steps::

    class VerifyNeighbors(morvit.Testcase):
        @morvit.test
        def neighbors_established(self, testbed, steps):
            with steps.start("read neighbor table") as step:
                ...
"""

from __future__ import annotations

import collections
import inspect

from zelkor.morvit.outcome import ResultCalls

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterable, Mapping, Sequence
    from typing import Any, Protocol

    class _Script(Protocol):
        """What sections need of the script that holds them: its parameters."""

        parameters: dict[str, Any]

_KIND = "_morvit_kind"


def _marker(kind):
    def mark(function):
        setattr(function, _KIND, kind)
        return function

    mark.__name__ = kind
    return mark


subsection = _marker("Subsection")
setup = _marker("SetupSection")
test = _marker("TestSection")
cleanup = _marker("CleanupSection")


class Container(ResultCalls):
    """A top-level section of a script: its methods are its sections."""

    _type_name: str  # each kind of container names its own
    default_uid: str | None = None
    section_kinds: tuple[str, ...] = ()
    # A script's container class may give its own; an instance's are looked up in them,
    # and never changed.
    parameters: Mapping[str, Any] = {}
    groups: Sequence[str]

    def __init__(self, script: _Script, uid: str | None = None,
                 parameters: dict[str, Any] | None = None, groups: Iterable[str] | None = None) -> None:
        self.script = script
        self.uid = uid or getattr(type(self), "uid", None) or self.default_uid or type(self).__name__
        self.groups = list(getattr(type(self), "groups", ()) if groups is None else groups)
        self.parameters = self._parameters(dict(type(self).parameters, **(parameters or {})))

    def _parameters(self, own):
        return collections.ChainMap(own, self.script.parameters)

    @property
    def type(self) -> str:
        return self._type_name

    @property
    def description(self) -> str | None:
        doc = inspect.cleandoc(type(self).__dict__.get("__doc__") or "")
        return doc.splitlines()[0] if doc else None

    def sections(self) -> list[tuple[str, Callable[..., Any]]]:
        """(kind, bound method) of each section method, in definition order."""
        names: dict[str, None] = {}  # insertion-ordered set
        for klass in reversed(type(self).__mro__):
            for name, value in vars(klass).items():
                if getattr(value, _KIND, None) in self.section_kinds:
                    names.setdefault(name, None)
        methods = [getattr(self, name) for name in names]
        return [(getattr(method, _KIND), method) for method in methods
                if getattr(method, _KIND, None) in self.section_kinds]


class CommonSetup(Container):
    """Brings the testbed to the state the testcases need."""

    _type_name = "CommonSetup"
    default_uid = "common_setup"
    section_kinds = ("Subsection",)

    def _parameters(self, own):
        # What the common setup stores is there for every testcase.
        self.script.parameters.update(own)
        return self.script.parameters


class CommonCleanup(Container):
    """Brings the testbed back after the testcases."""

    _type_name = "CommonCleanup"
    default_uid = "common_cleanup"
    section_kinds = ("Subsection",)


class Testcase(Container):
    """One testcase: its setup, its tests and its cleanup."""

    _type_name = "Testcase"
    section_kinds = ("SetupSection", "TestSection", "CleanupSection")
    groups = ()
