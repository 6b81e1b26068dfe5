"""Where the job's and the tasks' processes run the user's code, for a stop to
interrupt it.

The runner marks each place where it hands control to the user's code (a job file's
``main()``, each plugin stage method) with ``enter()`` and ``leave()``; job files and
test scripts are the user's code by the modules the runner loads them as. A stop
interrupts the code that runs when it comes only where that is the user's code:
walking from the innermost frame outward past the frames of installed libraries (the
standard library that the user's code waits in, a thread's join, a queue, a
subprocess), the first other frame decides. A job file, a test script or another
module of the user's is the user's code; one of the runner's own modules
(``zelkor.*``) is not. The frame that handed control to the user's code, reached
through library frames alone, stands for the user's code too: a plugin installed as a
package is a library's code by its place. A finalizer or an at-fork hook is never
interrupted: Python drops what is raised there.
"""

from __future__ import annotations

import os
import sys
import weakref

TYPE_CHECKING = False
if TYPE_CHECKING:
    import types

# The modules that job files and test scripts are loaded as: the user's code wherever
# their files are.
USER_MODULE_PREFIXES = ("zelkor.ombrel.jobs.", "zelkor.morvit.testscripts.")

# The runner's frames that handed control to the user's code, innermost last.
_handoffs: list[types.FrameType | None] = []
# Stands for the handover when nothing handed control to the user's code.
_NOWHERE = object()
# True while the interpreter runs the hooks around a fork of this process.
_forking = False
# Code that finalizers run in, besides every __del__ (at exit too, weakref.finalize
# calls each through it).
_FINALIZER_CODE = frozenset({weakref.finalize.__call__.__code__})
_library_directories: tuple[str, ...] | None = None


def enter() -> types.FrameType | None:
    """The runner hands control to the user's code now, from the Python frame that runs
    at this moment; gives the token that ``leave()`` takes back."""
    caller = sys._getframe(0).f_back
    _handoffs.append(caller)
    return caller


def leave(token: types.FrameType | None) -> None:
    """The user's code that ``enter()`` gave `token` for has returned or raised."""
    for index in range(len(_handoffs) - 1, -1, -1):
        if _handoffs[index] is token:
            del _handoffs[index]
            return


def interrupts(frame: types.FrameType | None) -> bool:
    """Whether a stop that came while `frame` ran may interrupt it: whether it runs the
    user's code, or a library's code that the user's code called."""
    if _forking:
        return False
    boundary = _handoffs[-1] if _handoffs else _NOWHERE
    innermost = True
    while frame is not None:
        if frame is boundary:
            return not innermost  # the runner's own frame is not the user's code
        code = frame.f_code
        if code.co_name == "__del__" or code in _FINALIZER_CODE:
            return False
        module = frame.f_globals.get("__name__") or ""
        if module.startswith(USER_MODULE_PREFIXES):
            return True
        if module == "zelkor" or module.startswith("zelkor."):
            return False
        filename = code.co_filename
        if not filename.startswith(("<", *installed_libraries())):
            return True
        frame = frame.f_back
        innermost = False
    return boundary is None  # handed over where no Python frame ran


def installed_libraries() -> tuple[str, ...]:
    """The directories of the interpreter's library and of installed packages."""
    global _library_directories
    if _library_directories is None:
        import site

        directories = [os.path.dirname(os.__file__), *site.getsitepackages(),
                       site.getusersitepackages()]
        _library_directories = tuple({directory + os.sep for directory in directories})
    return _library_directories


def _fork_begins() -> None:
    global _forking
    _forking = True


def _fork_ends() -> None:
    global _forking
    _forking = False


def _forked() -> None:
    """A forked process starts without the handovers of the one it was forked from."""
    _fork_ends()
    _handoffs.clear()


# Registered after the hooks of the modules imported before (logging's among them), so
# that they run first before a fork and last after it, around the others.
os.register_at_fork(before=_fork_begins, after_in_parent=_fork_ends, after_in_child=_forked)
