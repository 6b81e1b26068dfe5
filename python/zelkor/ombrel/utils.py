"""Helpers shared by the runner's modules."""

import base64
import ipaddress
import os
import re
import traceback
import urllib.parse
import urllib.request


def filter_exception(exc_type, exc, tb):
    """The printable traceback text of an exception."""
    return "".join(traceback.format_exception(exc_type, exc, tb)).rstrip("\n")


REQUEST_ITEM_MARKER = "_REQUEST_ITEM_ID"


def get_request_id():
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


def get_suite_id(jobfile, runtime):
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

    def format(self, *args, **kwargs):
        return str(self)

    def format_map(self, mapping):
        return str(self)


def makedirs(path, *names):
    """Makes the directory `path` (joined with `names`, when given) and its missing
    parents; a directory already there is kept, a file of that name is an error."""
    os.makedirs(os.path.join(path, *names), exist_ok=True)


# ---------------------------------------------------------------- downloads

DOWNLOAD_TIMEOUT = 60  # seconds without an answer before a download gives up
DOWNLOAD_SIZE_LIMIT = 64 * 1024 * 1024  # bytes; a longer body is refused
DOWNLOAD_CHUNK = 64 * 1024

# the user-info runs to the last "@" before the path, as in the downloader's own split
_USER_INFO = re.compile(r"(?P<scheme>[A-Za-z][A-Za-z0-9+.-]*://)[^/?#\s]*@")


def hide_user_info(text):
    """`text` with the user-info of every address in it (a token, a user and password)
    replaced by ``***``, for showing the address in messages."""
    return _USER_INFO.sub(r"\g<scheme>***@", str(text))


def _is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _authorization(parts, auth_token):
    """The Authorization header value for the address's credentials, or None."""
    if auth_token:
        if not (auth_token.isascii() and auth_token.isprintable()) or " " in auth_token:
            raise ValueError("the access token holds characters that cannot be sent in a header")
        return f"Bearer {auth_token}"
    if parts.username is not None:
        pair = f"{urllib.parse.unquote(parts.username)}:{urllib.parse.unquote(parts.password or '')}"
        return "Basic " + base64.b64encode(pair.encode("utf-8")).decode("ascii")
    return None


def download_file_contents(url, filename, auth_token=None):
    """Writes the body fetched from the http(s) address `url` into the file `filename`;
    true when bytes were written.

    The access token, else the user and password of the address, go to the server in
    the Authorization header, never in the address, and never over plain http to a host
    other than this one's loopback; a redirect does not carry them on. A body longer
    than DOWNLOAD_SIZE_LIMIT bytes is refused. No message names the credentials.
    """
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("http", "https"):
        raise ValueError(f"only http and https addresses can be downloaded, not {parts.scheme!r}")
    authorization = _authorization(parts, auth_token)
    host = parts.hostname or ""
    if authorization and parts.scheme == "http" and not _is_loopback(host):
        raise ValueError(f"refusing to send credentials over plain http to {host}; use https")
    address = urllib.parse.urlunsplit(parts._replace(netloc=parts.netloc.rpartition("@")[2]))
    request = urllib.request.Request(address)
    if authorization:
        request.add_unredirected_header("Authorization", authorization)
    written = 0
    with urllib.request.urlopen(request, timeout=DOWNLOAD_TIMEOUT) as response, \
            open(filename, "wb") as stream:
        while chunk := response.read(DOWNLOAD_CHUNK):
            written += len(chunk)
            if written > DOWNLOAD_SIZE_LIMIT:
                raise ValueError(f"the download is longer than {DOWNLOAD_SIZE_LIMIT} bytes")
            stream.write(chunk)
    return written > 0
