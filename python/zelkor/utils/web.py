"""Fetching files from http(s) addresses: the testbed, clean files, rerun reports and
option values a run is given as addresses.

Every fetch is bounded: FETCH_TIME_LIMIT seconds for the whole exchange (connections,
status lines and headers, redirects and the body: a server that sends a byte now and then
is given up on too), FETCH_READ_TIMEOUT seconds of silence, FETCH_HEADER_LIMIT bytes of
status line and headers per answer, FETCH_SIZE_LIMIT bytes of body. Redirects stay on http and https. The credentials of an address
(its user-info, or an access token) go to the server in the Authorization header, never
over plain http to a host other than this one's loopback, and no redirect carries them
on. No message names them.
"""

from __future__ import annotations

import base64
import functools
import io
import ipaddress
import socket
import threading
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
FETCH_HEADER_LIMIT = 64 * 1024  # bytes of an answer's status line and headers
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


class _Exchange:
    """The connections of one fetch, its redirects included: when its time is up, every
    one is shut down, so a read that is waiting for the server's next byte ends."""

    def __init__(self, time_limit):
        self.deadline = time.monotonic() + time_limit
        self.expired = False
        self._watched = []  # duplicates of the connections' sockets: they outlive a TLS wrap
        self._lock = threading.Lock()
        self._timer = threading.Timer(time_limit, self._expire)
        self._timer.daemon = True
        self._timer.start()

    def connect(self, address, timeout, source_address=None):
        """A new connection of this exchange (the connection factory of http.client)."""
        remaining = max(self.deadline - time.monotonic(), 0.001)
        connection = socket.create_connection(address, min(timeout, remaining), source_address)
        with self._lock:
            self._watched.append(connection.dup())
            if self.expired:
                self._shut_down()
        return connection

    def _expire(self):
        with self._lock:
            self.expired = True
            self._shut_down()

    def _shut_down(self):
        for connection in self._watched:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass  # already closed by the server

    def close(self):
        self._timer.cancel()
        self._timer.join()  # gone before the job forks again
        with self._lock:
            for connection in self._watched:
                connection.close()
            self._watched.clear()


class _HeaderBound:
    """The reader of an answer's status line and headers: FETCH_HEADER_LIMIT bytes at most."""

    def __init__(self, stream, limit):
        self._stream = stream
        self._left = limit

    def readline(self, size=-1):
        line = self._stream.readline(size)
        self._left -= len(line)
        if self._left < 0:
            from http.client import HTTPException

            raise HTTPException("the answer's headers are longer than the limit")
        return line


@functools.cache
def _exchange_handlers():
    """The http and https handler classes of a fetch: their connections belong to the
    fetch's exchange and read headers with a bound."""
    import http.client
    from urllib import request as urllib_request

    class BoundedResponse(http.client.HTTPResponse):
        def begin(self):
            stream = self.fp
            self.fp = _HeaderBound(stream, FETCH_HEADER_LIMIT)
            try:
                super().begin()
            finally:
                self.fp = stream

    def watched(connection_class, exchange):
        class Connection(connection_class):
            response_class = BoundedResponse

            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                self._create_connection = exchange.connect

        return Connection

    class ExchangeHandler:
        def __init__(self, exchange, **kwargs):
            super().__init__(**kwargs)
            self.exchange = exchange

        def do_open(self, http_class, req, **kwargs):
            return super().do_open(watched(http_class, self.exchange), req, **kwargs)

    class HttpHandler(ExchangeHandler, urllib_request.HTTPHandler):
        pass

    class HttpsHandler(ExchangeHandler, urllib_request.HTTPSHandler):
        pass

    return HttpHandler, HttpsHandler


def is_loopback(host: str) -> bool:
    """Whether `host` (a name or an address) is this machine's loopback."""
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def authorization(user_info: str | None, auth_token: str | None) -> str | None:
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


def split_address(address: str) -> tuple[str, urllib.parse.SplitResult, str | None]:
    """(`address` without its user-info, its parts, the user-info or None), as a URL
    parser reads them. Raises ValueError, naming the address without its user-info, for
    one whose port is no number: a password's unencoded "?" or "#" ends the authority
    before its "@", and leaves a host and port of what comes before."""
    bare, user_info = split_user_info(address)
    parts = urllib.parse.urlsplit(bare)
    try:
        _ = parts.port  # raises for a port that is no number
    except ValueError:
        raise ValueError(f"not a valid address: {hide_user_info(address)!r}") from None
    return bare, parts, user_info


def fetch_into(address: str, stream: BinaryIO, auth_token: str | None = None) -> int:
    """Writes the body of the http(s) `address` into the binary `stream`; gives the
    number of bytes written."""
    bare, parts, user_info = split_address(str(address))
    shown = hide_user_info(address)
    if parts.scheme.lower() not in SCHEMES:
        raise ValueError(f"only http and https addresses can be fetched, not {shown!r}")
    credentials = authorization(user_info, auth_token)
    host = parts.hostname or ""
    if credentials and parts.scheme.lower() == "http" and not is_loopback(host):
        raise ValueError(f"refusing to send credentials over plain http to {host}; use https")
    from urllib import request as urllib_request

    request = urllib_request.Request(bare)
    if credentials:
        request.add_unredirected_header("Authorization", credentials)
    time_limit, size_limit = FETCH_TIME_LIMIT, FETCH_SIZE_LIMIT
    exchange = _Exchange(time_limit)
    handlers = [handler(exchange) for handler in _exchange_handlers()]
    opener = urllib_request.build_opener(*handlers, _redirect_handler())
    written = 0
    try:
        with opener.open(request, timeout=min(FETCH_READ_TIMEOUT, time_limit)) as response:
            while chunk := response.read1(CHUNK):
                written += len(chunk)
                if written > size_limit:
                    raise ValueError(f"the answer of {shown} is longer than {size_limit} bytes")
                if time.monotonic() > exchange.deadline:
                    raise TimeoutError(f"the answer of {shown} took longer than {time_limit} seconds")
                stream.write(chunk)
            if exchange.expired:  # the connection was shut down: the body ended early
                raise TimeoutError(f"the answer of {shown} took longer than {time_limit} seconds")
            if response.length:  # what the header announced and never came
                raise ValueError(f"the answer of {shown} ended {response.length} bytes short")
    except Exception:
        if exchange.expired:  # whatever the shut-down connection made the read raise
            raise TimeoutError(f"the answer of {shown} took longer than {time_limit} seconds") from None
        raise
    finally:
        exchange.close()
    return written


def fetch_text(address: str) -> str:
    """The body of the http(s) `address` as UTF-8 text."""
    body = io.BytesIO()
    fetch_into(address, body)
    return body.getvalue().decode("utf-8")
