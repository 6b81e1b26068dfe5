"""Fetching files from http(s) addresses: the testbed, clean files, rerun reports and
option values a run is given as addresses.

Every fetch is bounded: FETCH_TIME_LIMIT seconds for the whole answer (a server that
sends a byte now and then is given up on too), FETCH_READ_TIMEOUT seconds of silence,
FETCH_SIZE_LIMIT bytes. Redirects stay on http and https. The credentials of an address
(its user-info, or an access token) go to the server in the Authorization header, never
over plain http to a host other than this one's loopback, and no redirect carries them
on. No message names them.
"""

from __future__ import annotations

import base64
import functools
import io
import ipaddress
import time
import urllib.error
import urllib.parse

from zelkor.utils.masking import hide_user_info, split_user_info

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import BinaryIO

SCHEMES = ("http", "https")
FETCH_TIME_LIMIT = 120  # seconds for a whole answer
FETCH_READ_TIMEOUT = 30  # seconds without a byte
FETCH_SIZE_LIMIT = 64 * 1024 * 1024  # bytes
CHUNK = 64 * 1024


# urllib.request is loaded by the first fetch: with the HTTP, TLS and mail-header modules
# it brings, it is a large part of a run's start-up, and most runs fetch nothing.


@functools.cache
def _redirect_handler():
    """The redirect handler of every fetch: it follows redirects to http(s) addresses only."""
    from urllib import request as urllib_request

    class HttpRedirectsOnly(urllib_request.HTTPRedirectHandler):
        def redirect_request(self, req, fp, code, msg, headers, newurl):
            scheme = urllib.parse.urlsplit(newurl).scheme.lower()
            if scheme not in SCHEMES:
                raise urllib.error.HTTPError(
                    hide_user_info(newurl), code, f"redirect to a {scheme!r} address refused",
                    headers, fp)
            return super().redirect_request(req, fp, code, msg, headers, newurl)

    return HttpRedirectsOnly


def _is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _authorization(user_info, auth_token):
    """The Authorization header value for the token, else the user-info, or None."""
    if auth_token:
        if not (auth_token.isascii() and auth_token.isprintable()) or " " in auth_token:
            raise ValueError("the access token holds characters that cannot be sent in a header")
        return f"Bearer {auth_token}"
    if user_info is not None:
        user, _, password = user_info.partition(":")
        pair = f"{urllib.parse.unquote(user)}:{urllib.parse.unquote(password)}"
        return "Basic " + base64.b64encode(pair.encode("utf-8")).decode("ascii")
    return None


def fetch_into(address: str, stream: BinaryIO, auth_token: str | None = None) -> int:
    """Writes the body of the http(s) `address` into the binary `stream`; gives the
    number of bytes written."""
    bare, user_info = split_user_info(str(address))
    shown = hide_user_info(address)
    parts = urllib.parse.urlsplit(bare)
    if parts.scheme.lower() not in SCHEMES:
        raise ValueError(f"only http and https addresses can be fetched, not {shown!r}")
    authorization = _authorization(user_info, auth_token)
    host = parts.hostname or ""
    if authorization and parts.scheme.lower() == "http" and not _is_loopback(host):
        raise ValueError(f"refusing to send credentials over plain http to {host}; use https")
    from urllib import request as urllib_request

    request = urllib_request.Request(bare)
    if authorization:
        request.add_unredirected_header("Authorization", authorization)
    time_limit, size_limit = FETCH_TIME_LIMIT, FETCH_SIZE_LIMIT
    deadline = time.monotonic() + time_limit
    opener = urllib_request.build_opener(_redirect_handler())
    written = 0
    with opener.open(request, timeout=min(FETCH_READ_TIMEOUT, time_limit)) as response:
        while chunk := response.read1(CHUNK):
            written += len(chunk)
            if written > size_limit:
                raise ValueError(f"the answer of {shown} is longer than {size_limit} bytes")
            if time.monotonic() > deadline:
                raise TimeoutError(f"the answer of {shown} took longer than {time_limit} seconds")
            stream.write(chunk)
    return written


def fetch_text(address: str) -> str:
    """The body of the http(s) `address` as UTF-8 text."""
    body = io.BytesIO()
    fetch_into(address, body)
    return body.getvalue().decode("utf-8")
