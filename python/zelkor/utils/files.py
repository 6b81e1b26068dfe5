"""Files and directories of a run, made so that another local user cannot steer them.

A run's directory belongs to the run's user, no one else may write into it, and no
one else can take it away on the way to it, by renaming or replacing a directory or
link it is reached through (`make_run_directory`, `check_way_to`, `check_own_directory`). A file is never written through a
link planted at its name: it is written under a temporary name of its own, made
exclusively beside it, and renamed into place (`new_file`, `copy_file`), or, for a
log that grows, opened for appending without following a link (`open_append`).
Modes are never wider than asked: the umask applies on top of `permissions`.

Temporary names hold the process id of the process that made them, so the ones a
killed writer left are found and removed (`remove_stale_temporaries`).
"""

from __future__ import annotations

import contextlib
import errno
import os
import re
import shutil
import stat

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator
    from typing import IO

# Modes before the umask: a file anyone may read, one only its owner may (anything
# that may hold credentials); a directory is made with one of the last two.
FILE_PERMISSIONS = 0o644
PRIVATE_PERMISSIONS = 0o600
DIRECTORY_PERMISSIONS = 0o755
PRIVATE_DIRECTORY_PERMISSIONS = 0o700
# Links followed on the way to a directory before the way counts as a loop, as the kernel's.
_MOST_LINKS = 40

TEMPORARY_SUFFIX = ".tmp"
_TEMPORARY = re.compile(r"\.(\d+)-[0-9a-f]{16}" + re.escape(TEMPORARY_SUFFIX) + r"\Z")
_CREATE = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC


class UnsafeDirectoryError(Exception):
    """A directory that another user owns or may write into: refused for a run."""


class RunDirectoryError(Exception):
    """A run directory that cannot be made or used; the text says which and why."""


def failure_reason(error: OSError, path: str | os.PathLike[str]) -> str:
    """What an error of the system says, with the file it names when that is not `path`."""
    reason = error.strerror or str(error)
    if error.filename is not None and os.fsdecode(error.filename) != os.fsdecode(path):
        return f"{reason}: {os.fsdecode(error.filename)}"
    return reason


def keep_owner_rights() -> None:
    """Takes the owner's bits out of this process's umask, keeping those of group and
    others: a run reads, writes and enters what it makes (its shared-state manager's
    socket, its logs, its directories), which a umask such as 0277 would forbid it."""
    os.umask(os.umask(0) & 0o077)


# ---------------------------------------------------------------- directories


def _is_shared(status: os.stat_result) -> bool:
    """Whether users other than this one may write into the directory: it is writable
    by all, or by a group that is not the user's own private group (the group of the
    user's name, with no other member, that systems give each user)."""
    if status.st_mode & stat.S_IWOTH:
        return True
    return bool(status.st_mode & stat.S_IWGRP) and not _private_group(status.st_gid)


def _private_group(gid):
    import grp  # noqa: PLC0415  (only for group-writable directories)
    import pwd  # noqa: PLC0415

    try:
        user = pwd.getpwuid(os.geteuid())
        group = grp.getgrgid(gid)
    except KeyError:
        return False
    return (gid == user.pw_gid and group.gr_name == user.pw_name
            and set(group.gr_mem) <= {user.pw_name})


def is_link_of_another_user(path: str | os.PathLike[str]) -> bool:
    """Whether `path` is a symbolic link that neither this user nor root made: one not
    to follow, since its owner chose where it leads."""
    found = os.lstat(path)
    return stat.S_ISLNK(found.st_mode) and found.st_uid not in (os.geteuid(), 0)


def check_own_directory(path: str | os.PathLike[str]) -> None:
    """Refuses (`UnsafeDirectoryError`) a directory that another user owns or that
    others may write into, or a link of another user that leads to one."""
    if is_link_of_another_user(path):
        raise UnsafeDirectoryError(f"{os.fspath(path)} is a link of another user")
    found = os.stat(path)
    if not stat.S_ISDIR(found.st_mode):
        raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), os.fspath(path))
    if found.st_uid != os.geteuid():
        raise UnsafeDirectoryError(f"{os.fspath(path)} belongs to another user")
    if _is_shared(found):
        raise UnsafeDirectoryError(f"{os.fspath(path)} may be written by other users")


def check_way_to(path: str | os.PathLike[str]) -> None:
    """Refuses (`UnsafeDirectoryError`) a path that another user could take from this one:
    followed name by name, links included, it must pass only through directories that
    this user or root owns and no one else may write into, or, in a directory others may
    write into that is sticky (/tmp), only through entries of this user's or root's, which
    no one else may rename or replace there. The path's missing end is not looked at: the
    user makes it, in the last directory found."""
    trusted = (os.geteuid(), 0)
    pending = [name for name in reversed(os.path.abspath(path).split(os.sep)) if name]
    directory = os.sep
    links = 0
    while pending:
        name = pending.pop()
        if name == ".":
            continue
        if name == "..":
            directory = os.path.dirname(directory)
            continue
        holder = os.lstat(directory)
        if holder.st_uid not in trusted:
            raise UnsafeDirectoryError(f"{directory} belongs to another user")
        entry = os.path.join(directory, name)
        try:
            found = os.lstat(entry)
        except FileNotFoundError:
            found = None
        if _is_shared(holder):
            if not holder.st_mode & stat.S_ISVTX:
                raise UnsafeDirectoryError(f"{directory} may be written by other users")
            if found is not None and found.st_uid not in trusted:
                raise UnsafeDirectoryError(f"{entry} belongs to another user")
        if found is None:
            return
        if stat.S_ISLNK(found.st_mode):
            links += 1
            if links > _MOST_LINKS:
                raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), os.fspath(path))
            target = os.readlink(entry)
            if os.path.isabs(target):
                directory = os.sep
            pending.extend(name for name in reversed(target.split(os.sep)) if name)
            continue
        directory = entry


def _mkdir(path):
    """Makes one directory: 0755, or 0700 when the umask takes any of those bits away,
    so that neither a lax umask (000) nor an odd one (0277) gives a directory others
    may write into or its owner cannot use."""
    os.mkdir(path, DIRECTORY_PERMISSIONS)
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        if stat.S_IMODE(os.fstat(fd).st_mode) != DIRECTORY_PERMISSIONS:
            os.fchmod(fd, PRIVATE_DIRECTORY_PERMISSIONS)
    finally:
        os.close(fd)


def make_directories(path: str | os.PathLike[str]) -> bool:
    """Makes the directory `path` and its missing parents as `_mkdir` makes them; a
    directory there already is kept, anything else there is an error. Gives whether
    `path` itself was made by this call."""
    path = os.path.abspath(path)
    if os.path.isdir(path):
        return False
    parent = os.path.dirname(path)
    if parent != path:
        make_directories(parent)
    try:
        _mkdir(path)
    except FileExistsError:
        if not os.path.isdir(path):
            raise
        return False
    return True


def make_run_directory(path: str | os.PathLike[str], exist_ok: bool) -> None:
    """Makes a run's directory (as `_mkdir` does) where no other user can take it from
    this one (`check_way_to`), or, with `exist_ok`, takes the one there if it is the
    user's alone (`check_own_directory`). UnsafeDirectoryError, with nothing made,
    otherwise."""
    path = os.path.abspath(path)
    check_way_to(path)
    if not (exist_ok and os.path.lexists(path)):
        make_directories(os.path.dirname(path))
        check_way_to(path)  # what was there already, or came meanwhile, of another user
        try:
            _mkdir(path)
        except FileExistsError:
            if not exist_ok:
                raise
    check_own_directory(path)


# ---------------------------------------------------------------- files


def temporary_path(path: str | os.PathLike[str]) -> str:
    """A new name beside `path` for a temporary of this process."""
    return f"{os.fsdecode(path)}.{os.getpid()}-{os.urandom(8).hex()}{TEMPORARY_SUFFIX}"


def create_temporary(path: str | os.PathLike[str],
                     permissions: int = FILE_PERMISSIONS) -> tuple[int, str]:
    """A temporary file beside `path`, made exclusively (never an existing file, never
    through a link): its descriptor, open for writing, and its name."""
    while True:
        temporary = temporary_path(path)
        try:
            return os.open(temporary, _CREATE, permissions), temporary
        except FileExistsError:
            continue


def commit(temporary: str, path: str | os.PathLike[str], replace: bool = True) -> None:
    """Puts the complete temporary in place: it replaces a file or link at `path`
    (without writing through it), or, without `replace`, only takes a free name
    (FileExistsError otherwise). A failure names `path`, the name the user knows."""
    try:
        if replace:
            os.replace(temporary, path)
        else:
            try:
                os.link(temporary, path, follow_symlinks=False)
            finally:
                discard(temporary)
    except OSError as error:
        raise type(error)(error.errno, error.strerror, os.fspath(path)) from None


def discard(temporary: str) -> None:
    """Removes a temporary that is not wanted (one already gone is fine)."""
    with contextlib.suppress(FileNotFoundError):
        os.unlink(temporary)


@contextlib.contextmanager
def new_file(path: str | os.PathLike[str], mode: str = "w",
             permissions: int = FILE_PERMISSIONS, *, encoding: str | None = None,
             replace: bool = True, keep_partial: bool = False) -> Iterator[IO]:
    """``with new_file(path) as stream:``, a file opened in `mode` ("w" or "wb") that
    takes the name `path` when the block ends (see `commit`), with the mode bits
    `permissions` less the umask. When the block fails the file is dropped, or, with
    `keep_partial`, put in place with what was written so far."""
    fd, temporary = create_temporary(path, permissions)
    try:
        stream = open(fd, mode, encoding=encoding)
    except BaseException:
        os.close(fd)
        discard(temporary)
        raise
    try:
        with stream:
            yield stream
    except BaseException:
        if keep_partial:
            with contextlib.suppress(OSError):
                commit(temporary, path, replace)
        discard(temporary)
        raise
    try:
        commit(temporary, path, replace)
    except BaseException:
        discard(temporary)
        raise


def copy_file(source: str | os.PathLike[str], destination: str | os.PathLike[str],
              replace: bool = True) -> None:
    """Copies the bytes of `source` to a new file at `destination` (see `new_file`) that
    only the user may read, whatever the source's mode: the copies a run keeps are of
    its inputs (job file, manifest, testbed, clean files), which may hold credentials
    that a directory only the user may enter kept to the user."""
    with open(source, "rb") as reader, \
            new_file(destination, "wb", PRIVATE_PERMISSIONS, replace=replace) as writer:
        shutil.copyfileobj(reader, writer)


def open_append(path: str | os.PathLike[str], permissions: int = FILE_PERMISSIONS) -> int:
    """A descriptor that appends to the file `path`, made when missing. A link at `path`
    is refused (OSError), not followed, and so is a file of more than one name: a hard
    link there leads to a file that is not the log's alone."""
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC,
                 permissions)
    if os.fstat(fd).st_nlink > 1:
        os.close(fd)
        raise OSError(errno.EMLINK, "a file of more than one name is not appended to",
                      os.fspath(path))
    return fd


def remove_stale_temporaries(directory: str | os.PathLike[str]) -> list[str]:
    """Removes the temporaries in `directory` whose process has ended (a writer that was
    killed before it could remove them); gives their names. A running process's are kept."""
    removed: list[str] = []
    try:
        names = os.listdir(directory)
    except OSError:
        return removed
    for name in names:
        found = _TEMPORARY.search(name)
        if found is None or process_alive(int(found.group(1))):
            continue
        with contextlib.suppress(FileNotFoundError):
            os.unlink(os.path.join(directory, name))
            removed.append(name)
    return removed


def process_alive(pid: int) -> bool:
    """Whether a process of that id runs (another user's included). One that has ended
    and waits to be collected (a zombie) holds and writes nothing any more."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    try:
        with open(f"/proc/{pid}/stat", "rb") as stream:
            return stream.read().rpartition(b")")[2].split()[:1] != [b"Z"]
    except FileNotFoundError:
        return False
    except OSError:
        return True
