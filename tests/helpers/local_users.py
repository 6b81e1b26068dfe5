"""Real local users for the tests where another user is the point: made when missing
(as root; the names begin with "secrets"), and acted as through setpriv."""

import os
import pwd
import subprocess

import pytest

USERADD_NAME_TAKEN = 9  # another worker made the user meanwhile


def local_user(name):
    """The passwd entry of the local user `name`, made when missing. Skips the test when
    the caller is no root, who alone can make users and act as them."""
    if os.geteuid() != 0:
        pytest.skip("acting as another local user needs root")
    try:
        return pwd.getpwnam(name)
    except KeyError:
        pass
    made = subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", name],
                          capture_output=True, text=True)
    if made.returncode not in (0, USERADD_NAME_TAKEN):
        raise RuntimeError(f"useradd {name}: {made.stderr.strip()}")
    return pwd.getpwnam(name)


def setpriv_command(user, command):
    """The words that run `command` as `user` (a passwd entry), in none of the caller's groups."""
    return ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups",
            "--", *command]


def as_user(user, command, **run):
    """subprocess.run of `command` as `user` (a passwd entry), in none of the caller's groups."""
    return subprocess.run(setpriv_command(user, command), **run)


def can_run(user, program):
    """Whether `user` may start `program` (an interpreter in a directory of root's alone
    may not be). setpriv itself starts its command with root's rights on files, so the
    check starts `program` from a shell already running as `user`."""
    return as_user(user, ["/bin/sh", "-c", 'exec "$0" -c ""', program],
                   capture_output=True).returncode == 0
