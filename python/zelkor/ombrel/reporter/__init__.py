"""The runner's reporters.

The C++ modules ``context`` and ``mv`` build the reporter tree; this package holds
what they share with plugins written in Python.
"""

import functools


def report_func(name, suppress=None, type_=None):
    """Decorator for a plugin stage method ``(self, obj, reporter, ...)``: the method
    runs inside a report section called `name`, opened through ``reporter.report``."""
    options = {"suppress": bool(suppress)}
    if type_ is not None:
        options["type_"] = type_

    def decorator(method):
        @functools.wraps(method)
        def reported(self, obj, reporter, *args, **kwargs):
            with reporter.report(name, **options):
                return method(self, obj, reporter, *args, **kwargs)

        return reported

    return decorator
