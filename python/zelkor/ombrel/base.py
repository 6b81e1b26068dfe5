from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from zelkor.ombrel.main import OmbrelRuntime


class Component:
    """Base of the classes bound to a runtime."""

    def __init__(self, runtime: OmbrelRuntime) -> None:
        self.runtime = runtime
