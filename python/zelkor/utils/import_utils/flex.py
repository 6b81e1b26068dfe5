"""Importing Python files by path."""

from __future__ import annotations

import importlib.machinery
import importlib.util
import pathlib
import re
import sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    import os
    import types


class FlexImporter:
    """Imports a file as a module named after it, under a fixed prefix."""

    def __init__(self, prefix: str) -> None:
        self.prefix = prefix

    def load(self, path: str | os.PathLike[str]) -> types.ModuleType:
        path = pathlib.Path(path)
        name = self.prefix + re.sub(r"\W", "_", path.stem)
        spec = importlib.util.spec_from_file_location(name, path)
        if spec is None:
            # a name without a Python suffix ("nightly", "weird.job"): Python source
            loader = importlib.machinery.SourceFileLoader(name, str(path))
            spec = importlib.util.spec_from_file_location(name, path, loader=loader)
        if spec is None or spec.loader is None:
            raise ImportError(f"{path} cannot be loaded as a module", path=str(path))
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        try:
            spec.loader.exec_module(module)
        except BaseException:
            sys.modules.pop(name, None)
            raise
        return module
