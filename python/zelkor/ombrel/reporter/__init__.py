"""The runner's reporters.

The C++ modules ``context`` and ``mv`` build the reporter tree; this package holds
what they share with plugins written in Python.
"""

from __future__ import annotations

import functools

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any, TypeVar

    T = TypeVar("T")


def report_func(name: str, suppress: object = None,
                type_: str | None = None) -> Callable[[Callable[..., T]], Callable[..., T]]:
    """Decorator for a plugin stage method ``(self, obj, reporter, ...)``: the method
    runs inside a report section called `name`, opened through ``reporter.report``."""
    options: dict[str, Any] = {"suppress": bool(suppress)}
    if type_ is not None:
        options["type_"] = type_

    def decorator(method: Callable[..., T]) -> Callable[..., T]:
        @functools.wraps(method)
        def reported(self: Any, obj: Any, reporter: Any, *args: Any, **kwargs: Any) -> T:
            with reporter.report(name, **options):
                return method(self, obj, reporter, *args, **kwargs)

        return reported

    return decorator
