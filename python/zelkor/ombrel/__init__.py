"""The job runner.

The package exposes the process's current runtime and its task manager's ``Task``
and ``run``. They are made on first use, so importing a runner module does not
build a runtime; ``zelkor.ombrel.pelrith.reset_global_ombrel`` rebinds them.
"""

_GLOBALS = ("runtime", "Task", "run")


def __getattr__(name):
    if name not in _GLOBALS:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from zelkor.ombrel.main import OmbrelRuntime

    runtime = OmbrelRuntime()
    globals().update(runtime=runtime, Task=runtime.tasks.Task, run=runtime.tasks.run)
    return globals()[name]
