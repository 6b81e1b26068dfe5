"""A test script loaded from its file, with its parameters and datafile applied."""

from __future__ import annotations

import os

from zelkor.morvit.sections import CommonCleanup, CommonSetup, Testcase
from zelkor.utils.import_utils.flex import FlexImporter

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, TypeVar

    from zelkor.morvit.sections import Container

    C = TypeVar("C", bound=Container)

MODULE_PREFIX = "zelkor.morvit.testscripts."


class TestScript:
    def __init__(self, path: str | os.PathLike[str], parameters: dict[str, Any],
                 datafile: dict[str, Any]) -> None:
        self.path = os.fspath(path)
        self.module = FlexImporter(MODULE_PREFIX).load(self.path)
        self.uid = os.path.splitext(os.path.basename(self.path))[0]
        self.parameters = dict(getattr(self.module, "parameters", None) or {})
        self.parameters.update(datafile["parameters"])
        self.parameters.update(parameters)
        self._testcase_data = datafile["testcases"]
        own = [value for value in vars(self.module).values()
               if isinstance(value, type) and value.__module__ == self.module.__name__]
        self.common_setup = next((c for c in own if issubclass(c, CommonSetup)), None)
        self.common_cleanup = next((c for c in own if issubclass(c, CommonCleanup)), None)
        self.testcases = [c for c in own if issubclass(c, Testcase)]

    @staticmethod
    def uid_of(container_class: type[Container]) -> str:
        return getattr(container_class, "uid", None) or container_class.default_uid \
            or container_class.__name__

    def make(self, container_class: type[C], uid: str | None = None) -> C:
        """An instance of one of the script's sections, with its datafile entry."""
        base_uid = self.uid_of(container_class)
        data = self._testcase_data.get(base_uid, {})
        return container_class(self, uid=uid or base_uid, parameters=data.get("parameters"),
                               groups=data.get("groups"))
