"""The report server's socket file: made without replacing anything, removed
only while it is still the one made."""

from __future__ import annotations

import errno
import logging
import os
import shutil
import socket
import tempfile

log = logging.getLogger(__name__)

SOCKET_NAME = "report.sock"
# The longest path a Unix socket can be bound to.
MAX_SOCKET_PATH = 107
LISTEN_BACKLOG = 128


def listen_at(socketpath: str) -> socket.socket:
    """A socket listening at `socketpath`, which only its owner may open (0600)."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    old_umask = os.umask(0o177)
    try:
        listener.bind(socketpath)
    except OSError:
        listener.close()
        raise
    finally:
        os.umask(old_umask)
    os.chmod(socketpath, 0o600)
    listener.listen(LISTEN_BACKLOG)
    return listener


def bind(directory: str | os.PathLike[str],
         private_parent: str | None = None) -> tuple[socket.socket, str, str | None]:
    """A listening socket that only its owner may open (0600), its path, and the
    private directory made for it (or None).

    The socket is `SOCKET_NAME` in `directory` when that name is free; binding
    never replaces a file, so a socket of another run there, or any file of the
    user's, stays. When the name is taken or the path too long for a socket, it
    goes into a private temporary directory instead, made in `private_parent` (by
    default the system's temporary directory)."""
    socketpath = os.path.join(os.path.abspath(directory), SOCKET_NAME)
    if len(os.fsencode(socketpath)) <= MAX_SOCKET_PATH:
        try:
            return listen_at(socketpath), socketpath, None
        except OSError as error:
            if error.errno != errno.EADDRINUSE:
                raise
            log.warning("%s is taken; the report socket goes elsewhere", socketpath)
    private = tempfile.mkdtemp(prefix="zelkor-report-", dir=private_parent)
    socketpath = os.path.join(private, SOCKET_NAME)
    return listen_at(socketpath), socketpath, private


def remove_socket(socketpath: str, made: os.stat_result, private: str | None) -> None:
    """Removes the socket `made` (its stat) at `socketpath`, only while it is still
    that one, and the private directory it was made in."""
    try:
        found = os.lstat(socketpath)
        if (found.st_dev, found.st_ino) == (made.st_dev, made.st_ino):
            os.unlink(socketpath)
    except FileNotFoundError:
        pass
    if private:
        shutil.rmtree(private, ignore_errors=True)
