"""The run's environment: who runs what, where, with which interpreter."""

from __future__ import annotations

import getpass
import platform
import shlex
import struct
import sys

from zelkor.datastructures import NestedAttrDict
from zelkor.utils.masking import hide_command_line_secrets


def _distro():
    try:
        release = platform.freedesktop_os_release()
    except OSError:
        return platform.platform()
    return release.get("PRETTY_NAME") or release.get("NAME") or platform.platform()


def _user():
    try:
        return getpass.getuser()
    except (KeyError, OSError):
        return None


def run_environment() -> NestedAttrDict:
    """``user``, ``prefix``, ``argv.all``, ``host.name|distro|architecture`` and
    ``python.name|version|architecture``, as they are when it is called.

    ``argv.all`` goes into the report, the e-mail and env.txt, so the secrets on the
    command line (the values of token and password options, the user-info of
    addresses) are hidden in it."""
    return NestedAttrDict(
        user=_user(),
        prefix=sys.prefix,
        argv={"all": shlex.join(hide_command_line_secrets(sys.argv))},
        host={"name": platform.node(), "distro": _distro(), "architecture": platform.machine()},
        python={"name": platform.python_implementation(), "version": platform.python_version(),
                "architecture": _interpreter_bits()},
    )


def _interpreter_bits():
    """The interpreter's word size as "64bit" or "32bit": the first item of
    platform.architecture(), without the `file` program that it runs on the executable."""
    return f"{struct.calcsize('P') * 8}bit"
