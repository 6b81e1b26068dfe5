"""Helpers shared by the runner's modules."""

from __future__ import annotations

import os
import traceback

from zelkor.utils.files import make_directories
from zelkor.utils.input_errors import InputError

TYPE_CHECKING = False
if TYPE_CHECKING:
    import types

    from zelkor.ombrel.main import OmbrelRuntime


def filter_exception(exc_type: type[BaseException] | None, exc: BaseException | None,
                     tb: types.TracebackType | None) -> str:
    """The printable traceback text of an exception; for an error in the user's input,
    its message alone."""
    if isinstance(exc, InputError):
        return str(exc)
    return "".join(traceback.format_exception(exc_type, exc, tb)).rstrip("\n")


REQUEST_ITEM_MARKER = "_REQUEST_ITEM_ID"


def get_request_id() -> tuple[str | None, str | None]:
    """The run's request item identifier and the name of its backend.

    Both come from the first environment variable whose name contains
    ``_REQUEST_ITEM_ID``: its value, and its name without that text, in lower case
    (``ALPHA_REQUEST_ITEM_ID`` gives the backend ``alpha``). Each is None when empty
    or when there is no such variable.
    """
    for name, value in os.environ.items():
        if REQUEST_ITEM_MARKER in name:
            backend = name.replace(REQUEST_ITEM_MARKER, "").lower()
            return value or None, backend or None
    return None, None


def get_suite_id(jobfile: str, runtime: OmbrelRuntime) -> str:
    """The run's suite identifier: the suite name given for the run, else the
    jobfile's name without its extension."""
    suite_name = getattr(runtime.args, "suite_name", None)
    return suite_name or os.path.splitext(os.path.basename(jobfile))[0]


class VerbatimText(str):
    """Text that is shown exactly as written.

    Report texts are templates that get formatted with the runtime; text taken from
    outside (tracebacks, task errors) must not be. Formatting a ``VerbatimText`` gives
    its text back unchanged, braces and all, while it still compares equal to it.
    """

    __slots__ = ()

    def format(self, *args: object, **kwargs: object) -> str:
        return str(self)

    def format_map(self, mapping: object) -> str:
        return str(self)


def makedirs(path: str | os.PathLike[str], *names: str) -> bool:
    """Makes the directory `path` (joined with `names`, when given) and its missing
    parents, never writable by others whatever the umask; a directory already there is
    kept, a file of that name is an error. Gives whether the directory was made."""
    return make_directories(os.path.join(path, *names))


def same_file(path: str | os.PathLike[str], other: str | os.PathLike[str]) -> bool:
    """Whether `path` and `other` both exist and are one file or directory, whatever links
    or names lead to them: a copy of one onto the other is already made."""
    try:
        return os.path.samefile(path, other)
    except OSError:
        return False


# ---------------------------------------------------------------- downloads


def download_file_contents(url: str, filename: str | os.PathLike[str],
                           auth_token: str | None = None) -> bool:
    """Writes the body fetched from the http(s) address `url` into the file `filename`;
    true when bytes were written. The access token, else the user-info of the address,
    is sent as the server's credentials (see `zelkor.utils.web`)."""
    from zelkor.utils import web  # loaded for an address only: most runs have none
    with open(filename, "wb") as stream:
        return web.fetch_into(url, stream, auth_token=auth_token) > 0
