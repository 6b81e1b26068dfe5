"""Every callable of every compiled module accepts what its signature shows.

Each callable is called twice with probe arguments, once by position and once by
keyword, in a forked child. A probe raises as soon as the callable's body touches it,
so a call that reaches the body proves the arguments were bound; a refused call raises
TypeError before any frame of the callable runs.
"""

import importlib
import importlib.machinery
import inspect
import json
import os
import pathlib
import shutil
import tempfile
import traceback
import types

import pytest

import zelkor


class ProbeTouched(Exception):
    pass


def _touched(*_args, **_kwargs):
    raise ProbeTouched()


class Probe:
    __getattr__ = _touched
    __index__ = __int__ = __float__ = __bool__ = __len__ = __iter__ = _touched
    __fspath__ = __str__ = __repr__ = __eq__ = __hash__ = __call__ = _touched
    __getitem__ = __contains__ = __lt__ = __add__ = _touched


def compiled_modules():
    suffixes = sorted(importlib.machinery.EXTENSION_SUFFIXES, key=len, reverse=True)
    names = set()
    for root in map(pathlib.Path, zelkor.__path__):
        for path in root.rglob("*"):
            suffix = next((s for s in suffixes if path.name.endswith(s)), None)
            if suffix and path.is_file():
                relative = path.relative_to(root.parent).as_posix()[: -len(suffix)]
                names.add(relative.replace("/", "."))
    return sorted(names)


def callables_of(module):
    """(qualified name, function) of each callable the module defines."""
    found = []

    def add(qualname, value):
        if isinstance(value, (classmethod, staticmethod)):
            value = value.__func__
        if isinstance(value, property):
            for accessor in (value.fget, value.fset):
                if accessor is not None:
                    found.append((qualname, accessor))
        elif callable(value) and not isinstance(value, type):
            found.append((qualname, value))

    for name, value in vars(module).items():
        if isinstance(value, type) and type(value).__name__ == "pybind11_type":
            continue  # holds C++ state: its methods take only an instance of it as self
        if isinstance(value, type) and value.__module__ == module.__name__:
            for attribute, member in vars(value).items():
                if attribute not in ("__doc__", "__module__", "__qualname__", "__dict__",
                                     "__weakref__", "__abstractmethods__"):
                    add(f"{name}.{attribute}", member)
        elif getattr(value, "__module__", None) == module.__name__:
            add(name, value)
    return found


def call_shapes(function):
    """The probe calls the signature allows: all by position, all by keyword."""
    positional, keywords = [], {}
    for parameter in inspect.signature(function).parameters.values():
        if parameter.kind is parameter.VAR_POSITIONAL:
            positional.append(Probe())
        elif parameter.kind is parameter.VAR_KEYWORD:
            keywords["extra_keyword"] = Probe()
        elif parameter.kind is parameter.POSITIONAL_ONLY:
            positional.append(Probe())
        elif parameter.kind is parameter.KEYWORD_ONLY:
            keywords[parameter.name] = Probe()
        else:
            positional.append(Probe())
    by_position = (positional, {k: v for k, v in keywords.items() if k != "extra_keyword"})
    by_keyword = ([Probe() for parameter in inspect.signature(function).parameters.values()
                   if parameter.kind is parameter.POSITIONAL_ONLY], dict(keywords))
    for parameter in inspect.signature(function).parameters.values():
        if parameter.kind is parameter.POSITIONAL_OR_KEYWORD:
            by_keyword[1][parameter.name] = Probe()
    return {"by position": by_position, "by keyword": by_keyword}


def refusal(function, args, kwargs):
    """Why the call was refused, or None when it reached the callable's body."""
    try:
        function(*args, **kwargs)
    except BaseException as error:  # noqa: BLE001 - any outcome of the body is fine
        text = "".join(traceback.format_exception_only(type(error), error)).strip()
        if "incompatible function arguments" in text or "Unable to cast" in text:
            return text
        frames_below_call = error.__traceback__.tb_next if error.__traceback__ else None
        if isinstance(error, TypeError) and frames_below_call is None:
            return text
    return None


def sweep(module_name):
    module = importlib.import_module(module_name)
    faults = []
    for qualname, function in callables_of(module):
        try:
            shapes = call_shapes(function)
        except (TypeError, ValueError) as error:
            faults.append(f"{qualname}: no signature ({error})")
            continue
        if not isinstance(function, types.FunctionType):
            faults.append(f"{qualname}: a {type(function).__name__}, not a function")
        for shape, (args, kwargs) in shapes.items():
            if not args and not kwargs:
                continue  # nothing to bind; the body would run for real
            reason = refusal(function, args, kwargs)
            if reason:
                faults.append(f"{qualname} {shape}: {reason}")
    return faults


def sweep_in_child(module_name):
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(reader)
        # What the bodies make in the temporary directory (a Jenkins run's folder) goes
        # with the child, whose exit runs no finalizer.
        tempfile.tempdir = tempfile.mkdtemp(prefix="sweep-")
        try:
            result = sweep(module_name)
        except BaseException as error:  # noqa: BLE001 - reported to the parent
            result = [f"sweep failed: {error!r}"]
        shutil.rmtree(tempfile.tempdir, ignore_errors=True)
        os.write(writer, json.dumps(result).encode())
        os._exit(0)
    os.close(writer)
    with os.fdopen(reader, "rb") as pipe:
        data = pipe.read()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, f"sweep of {module_name} ended the process"
    return json.loads(data)


def test_every_compiled_module_is_swept():
    names = compiled_modules()
    assert "zelkor.ombrel.plugins.testbed" in names and "zelkor.ombrel.manifest._tremond" in names
    assert all(callables_of(importlib.import_module(name)) for name in names)


@pytest.mark.parametrize("module_name", compiled_modules())
def test_callables_accept_their_signature_by_position_and_keyword(module_name):
    assert sweep_in_child(module_name) == []
