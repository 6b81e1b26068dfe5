"""The run's environment: who runs what, where, with which interpreter."""

import getpass
import platform
import shlex
import sys

from zelkor.datastructures import NestedAttrDict
from zelkor.ombrel.utils import hide_user_info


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


def run_environment():
    """``user``, ``prefix``, ``argv.all``, ``host.name|distro|architecture`` and
    ``python.name|version|architecture``, as they are when it is called.

    ``argv.all`` goes into the report and the e-mail, so the user-info of an address
    on the command line (an access token, a password) is hidden in it."""
    return NestedAttrDict(
        user=_user(),
        prefix=sys.prefix,
        argv={"all": shlex.join(hide_user_info(arg) for arg in sys.argv)},
        host={"name": platform.node(), "distro": _distro(), "architecture": platform.machine()},
        python={"name": platform.python_implementation(), "version": platform.python_version(),
                "architecture": platform.architecture()[0]},
    )
