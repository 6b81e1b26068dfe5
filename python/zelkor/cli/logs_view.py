"""``zelkor logs view [DIRECTORY] [options]``: a run's files, read-only over HTTP.

Serves the run-information directory (without one, the newest run under ./runs), or
with ``--archive`` the members of a run's zip archive, on the given host and port
(loopback unless told otherwise) until the process is sent SIGTERM or Ctrl+C. Only GET and HEAD are answered. The viewer never starts a
web browser: it prints the address it serves and, with ``--callback-url``, posts that
address to the caller's service. ``-q`` leaves out the log of every request.

A run's files hold its secrets (device passwords in the testbed, the logs), and every
local user can reach a port: everything is served below a key, a path segment that
the printed address holds. The key is ZELKOR_LOGS_VIEW_KEY of the environment, so two
viewers of one run (the live one and the one at its exit) share it, else a new random
one. Only requests addressed to the host the viewer listens on (or shows) are answered,
so a web page cannot reach the viewer through a name of its own that resolves here.
The callback token, when not given as ``--callback-token``, is
ZELKOR_LOGS_VIEW_CALLBACK_TOKEN of the environment: a command line is seen by all.
"""

from __future__ import annotations

import argparse
import functools
import html
import io
import ipaddress
import json
import mimetypes
import os
import re
import secrets
import shutil
import signal
import socket
import stat
import sys
import threading
import time
import urllib.parse
import urllib.request
import zipfile
from http.server import BaseHTTPRequestHandler, SimpleHTTPRequestHandler, ThreadingHTTPServer

from zelkor.cli.latest_run import RUNS_DIRECTORY, latest_run
from zelkor.reporter.journal import is_journal_name
from zelkor.utils.masking import hide_user_info
from zelkor.utils.web import authorization, is_loopback, split_address

TYPE_CHECKING = False
if TYPE_CHECKING:
    import types
    from collections.abc import Callable, Iterable, Sequence
    from typing import Any, BinaryIO, NoReturn

PROG = "zelkor logs view"
DEFAULT_HOST = "localhost"
CALLBACK_TIMEOUT = 10
CALLBACK_SCHEMES = ("http", "https")
KEY_VARIABLE = "ZELKOR_LOGS_VIEW_KEY"
KEY_BYTES = 16  # of randomness in a key made here
# A key given in the environment is as strong as a made one: as many letters of the
# 64 a made key is written in as its 128 bits take.
KEY_LENGTH = 22
KEY_FORM = re.compile(rf"[A-Za-z0-9_-]{{{KEY_LENGTH},}}")
CALLBACK_TOKEN_VARIABLE = "ZELKOR_LOGS_VIEW_CALLBACK_TOKEN"
# No more than MAX_CONNECTIONS are served at once. A connection waits for its request's
# head (the request line and headers, where the key is) no longer than HEAD_TIMEOUT
# seconds, from when it is taken or its last answer was sent, and no more than
# MAX_WAITING connections wait at once: a new one ends the one that has waited longest.
# So connections without the key, from anyone, keep no request with it out. Once the
# head is read, a connection that sends or takes nothing for CONNECTION_TIMEOUT seconds
# is closed.
HEAD_TIMEOUT = 5
CONNECTION_TIMEOUT = 30
MAX_CONNECTIONS = 32
MAX_WAITING = 16
# Log files carry no extension a browser knows: they are shown as text.
FALLBACK_CONTENT_TYPE = "text/plain; charset=utf-8"


def port_number(text: str) -> int:
    """A TCP port from its text; the empty text lets the system choose one."""
    if text == "":
        return 0
    try:
        port = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}") from None
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}")
    return port


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=PROG, description="Serve a run's log files over HTTP.")
    parser.add_argument("directory", nargs="?",
                        help="run-information directory to serve (default: the newest run under ./runs)")
    parser.add_argument("--archive", metavar="ZIP", help="serve this run archive instead of a directory")
    parser.add_argument("--liveview", action="store_true",
                        help="the run is still writing its files: responses are never cached")
    parser.add_argument("--host", default=DEFAULT_HOST, help="address to listen on (default: localhost)")
    parser.add_argument("--port", type=port_number, default=0,
                        help="port to listen on (default or empty: one the system chooses)")
    parser.add_argument("--reuse-port", action="store_true", help="listen with SO_REUSEPORT")
    parser.add_argument("--hostname", help="host name shown in the address")
    parser.add_argument("--displayed-url", help="address shown in place of the one served")
    parser.add_argument("--callback-url", help="post the served address to this http(s) URL")
    parser.add_argument("--callback-token",
                        help=f"bearer token sent with the callback (default: ${CALLBACK_TOKEN_VARIABLE})")
    parser.add_argument("--no-browser", action="store_true",
                        help="start no web browser (this viewer never starts one)")
    parser.add_argument("--job-uid", help="uid of the job whose files are served")
    parser.add_argument("-q", "--quiet", action="store_true", help="do not log each request")
    return parser


# Files a run keeps to its owner (env.txt holds the job's environment, the report's
# journal the requests the report was made of): never served.
PRIVATE_FILES = ("env.txt",)
# Types a browser runs as a document, with markup and scripts. A file of such a type is
# sent as plain text unless it is one of the run's HTML pages.
ACTIVE_TYPES = ("text/html", "application/xhtml+xml", "image/svg+xml", "text/xml",
                "application/xml", "text/javascript", "application/javascript")
HEAD_SIZE = 64


def content_type(name: str, head: bytes) -> str:
    """The type `name` is sent as; `head` holds the file's first bytes.

    The run's pages (the HTML log view, the xunit summary) begin with markup, while
    every log the runner writes begins each record with its time stamp: a log whose name
    ends in ".html" (a task id ending so) is shown as the text it is, never run as a page.
    """
    kind = mimetypes.guess_type(name)[0] or FALLBACK_CONTENT_TYPE
    if kind not in ACTIVE_TYPES:
        return kind
    if kind == "text/html" and head.lstrip().startswith(b"<"):
        return kind
    return FALLBACK_CONTENT_TYPE


def is_private(name: str) -> bool:
    base = os.path.basename(name.rstrip("/"))
    return base in PRIVATE_FILES or is_journal_name(base)


def is_own(status: os.stat_result) -> bool:
    """Whether a file may be served: a regular file or directory of the viewer's user,
    a regular file with no other name (a hard link made to a file elsewhere, or to a
    private file, is no file of the run)."""
    if status.st_uid != os.geteuid():
        return False
    if stat.S_ISDIR(status.st_mode):
        return True
    return stat.S_ISREG(status.st_mode) and status.st_nlink == 1


def host_name(header: str | None) -> str | None:
    """The host of a Host header, without its port, in lower case."""
    if not header or any(character in header for character in "@/?#\\"):
        return None
    try:
        return urllib.parse.urlsplit("//" + header).hostname
    except ValueError:
        return None


def listing_page(title: str, entries: Iterable[tuple[str, str]]) -> bytes:
    """A page of links: `entries` are (address path, name shown) pairs."""
    title = html.escape(title)
    links = [f'<li><a href="{urllib.parse.quote(path)}">{html.escape(shown)}</a></li>'
             for path, shown in entries]
    page = f"<!DOCTYPE html>\n<title>{title}</title>\n<h1>{title}</h1>\n<ul>\n" + "\n".join(links) + "\n</ul>\n"
    return page.encode("utf-8")


if TYPE_CHECKING:
    _Handler = BaseHTTPRequestHandler  # what the mixin is mixed into
else:
    _Handler = object


class ViewerMixin(_Handler):
    """What both handlers share: the host and key every request must carry, the time a
    connection may stay silent, the cache rule, no type sniffing, and quiet mode."""

    server: ViewerServer

    live = False
    quiet = False
    base = "/"  # the key's path segment, between slashes

    def setup(self) -> None:
        # read at each connection, so that a change of the constant takes effect
        self.timeout = CONNECTION_TIMEOUT  # type: ignore[misc]
        super().setup()

    def handle_one_request(self) -> None:
        self.server.wait_for_head(self.request)
        super().handle_one_request()

    def parse_request(self) -> bool:
        """Reads the request; answers it at once (and says False) when it is addressed
        to another host or lacks the key. Otherwise `path` is the path below the key."""
        if not super().parse_request():
            return False
        if not self.addressed_here(host_name(self.headers.get("Host"))):
            self.send_error(421, "Misdirected Request")
            return False
        if not self.path.startswith(self.base):
            self.send_error(404, "File not found")
            return False
        self.server.head_read(self.request)
        self.path = self.path[len(self.base) - 1:]
        return True

    def addressed_here(self, host: str | None) -> bool:
        if host is None:
            return False
        if host in self.server.hosts:
            return True
        try:
            ipaddress.ip_address(host)
        except ValueError:
            return False
        return self.server.any_address

    def end_headers(self) -> None:
        if self.live:
            self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        super().end_headers()

    def log_message(self, format: str, *args: Any) -> None:
        if not self.quiet:
            super().log_message(format, *args)


class DirectoryHandler(ViewerMixin, SimpleHTTPRequestHandler):
    """Regular files and listings of one directory. Only what lies inside it once every
    symbolic link is resolved, and belongs to the viewer's user, is served: a link out
    of the directory (to /etc/passwd, to /), a file of another user, a file with a second
    name and a device or pipe in it answer 404 like a missing file."""

    root: str | None = None  # the served directory, resolved

    def send_head(self) -> BinaryIO | io.BytesIO | None:
        path = self.translate_path(self.path)
        resolved = self.inside(path)
        if resolved is not None and os.path.isdir(resolved):
            return self.send_directory(path, resolved)
        stream = self.open_file(resolved) if resolved is not None else None
        if resolved is None or stream is None:
            self.send_error(404, "File not found")
            return None
        status = os.fstat(stream.fileno())
        head = stream.read(HEAD_SIZE)
        stream.seek(0)
        self.send_response(200)
        self.send_header("Content-Type", content_type(resolved, head))
        self.send_header("Content-Length", str(status.st_size))
        self.send_header("Last-Modified", self.date_time_string(int(status.st_mtime)))
        self.end_headers()
        return stream

    def inside(self, path: str) -> str | None:
        """`path` resolved, when that lies inside the served directory and is not
        private; else None."""
        resolved = os.path.realpath(path)
        if self.root is None:  # a handler made without a directory serves nothing
            return None
        if resolved != self.root and not resolved.startswith(self.root + os.sep):
            return None
        if is_private(path) or is_private(resolved):
            return None
        return resolved

    def send_directory(self, path: str, resolved: str) -> io.BytesIO | None:
        if not self.may_serve(path):
            self.send_error(404, "File not found")
            return None
        address_path = urllib.parse.urlsplit(self.path).path
        if not address_path.endswith("/"):
            self.send_response(301)
            self.send_header("Location", self.base[:-1] + address_path + "/")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return None
        return self.list_directory(resolved)  # a listing, never an index page in it

    @staticmethod
    def open_file(resolved: str) -> BinaryIO | None:
        """The regular file at the resolved path, opened, when it may be served. The
        checks are made on the open file, so a name swapped after them serves nothing."""
        try:
            descriptor = os.open(resolved, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        except OSError:
            return None
        status = os.fstat(descriptor)
        if not (stat.S_ISREG(status.st_mode) and is_own(status)):
            os.close(descriptor)
            return None
        return os.fdopen(descriptor, "rb")

    def may_serve(self, path: str) -> bool:
        resolved = self.inside(path)
        if resolved is None:
            return False
        try:
            return is_own(os.stat(resolved))
        except OSError:
            return False

    def list_directory(self, path: str | os.PathLike[str]) -> io.BytesIO | None:
        try:
            names = sorted(os.listdir(path))
        except OSError:
            self.send_error(404, "No permission to list directory")
            return None
        entries = []
        for name in names:
            full = os.path.join(path, name)
            if self.may_serve(full):
                shown = name + "/" if os.path.isdir(full) else name
                entries.append((shown, shown))
        shown_path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        body = listing_page(shown_path, entries)
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        return io.BytesIO(body)


class ArchiveHandler(ViewerMixin, BaseHTTPRequestHandler):
    """Regular members of one zip archive; a path ending in "/" lists the members below
    it. A member stored as a symbolic link is not served."""

    archive = None

    def do_GET(self) -> None:
        self._answer(send_body=True)

    def do_HEAD(self) -> None:
        self._answer(send_body=False)

    def _answer(self, send_body):
        name = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path).lstrip("/")
        if name == "" or name.endswith("/"):
            self._send(io.BytesIO(self._listing(name)), "text/html; charset=utf-8", send_body)
            return
        info = self._member(name)
        if info is None:
            self.send_error(404, "No such file in the archive")
            return
        # streamed: a member is never held whole, and never unpacked past the size its
        # header gives (the length the answer announces)
        with self.archive.open(info) as member:
            head = member.read(HEAD_SIZE)
            self.send_response(200)
            self.send_header("Content-Type", content_type(name, head))
            self.send_header("Content-Length", str(info.file_size))
            self.end_headers()
            if send_body:
                self.wfile.write(head)
                shutil.copyfileobj(member, self.wfile)

    def _send(self, body, kind, send_body):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body.getvalue())))
        self.end_headers()
        if send_body:
            self.wfile.write(body.getvalue())

    def _member(self, name):
        """The archive's regular member `name`, or None."""
        try:
            info = self.archive.getinfo(name)
        except KeyError:
            return None
        mode = info.external_attr >> 16
        if info.is_dir() or is_private(name) or (stat.S_IFMT(mode) and not stat.S_ISREG(mode)):
            return None
        return info

    def _listing(self, prefix):
        entries = [(self.base + name, name[len(prefix):]) for name in self.archive.namelist()
                   if name.startswith(prefix) and self._member(name) is not None]
        return listing_page(f"/{prefix}", entries)


def make_handler(options: argparse.Namespace, key: str) -> Callable[..., BaseHTTPRequestHandler]:
    """The request handler for the archive or the directory the options name, serving
    below `key`; the hosts it answers are set once the server listens."""
    settings = {"live": options.liveview, "quiet": options.quiet, "base": f"/{key}/"}
    if options.archive:
        archive = zipfile.ZipFile(options.archive)
        return type("Handler", (ArchiveHandler,), dict(settings, archive=archive))
    handler = type("Handler", (DirectoryHandler,), dict(settings, root=os.path.realpath(options.directory)))
    return functools.partial(handler, directory=options.directory)


class ViewerServer(ThreadingHTTPServer):
    """Serves each connection in a thread of its own, MAX_CONNECTIONS at most, when
    it is addressed to one of `hosts` (names in lower case), or by any address literal
    when `any_address` is true. Of those, the connections that wait for a request's
    head are ended past their time (HEAD_TIMEOUT), and the one that has waited longest
    is ended for a new connection that would find no place (MAX_WAITING, or no slot)."""

    hosts: frozenset[str] = frozenset()
    any_address = False

    def server_activate(self) -> None:
        self.lock = threading.Lock()
        self.counted: set[socket.socket] = set()  # the connections that hold a slot
        self.waiting: dict[socket.socket, float] = {}  # those waiting for a head: its deadline
        super().server_activate()

    def process_request(self, request: Any, client_address: Any) -> None:
        with self.lock:
            if not self._room() and self.waiting:
                self._end(next(iter(self.waiting)))  # the longest waiting makes room
            taken = self._room()
            if taken:
                self.counted.add(request)
                self.waiting[request] = time.monotonic() + HEAD_TIMEOUT
        if not taken:  # every slot is taken by a request that has shown the key
            self.shutdown_request(request)
            return
        # should no thread start, the caller shuts the connection down: its slot is free
        super().process_request(request, client_address)

    def _room(self) -> bool:
        return len(self.counted) < MAX_CONNECTIONS and len(self.waiting) < MAX_WAITING

    def wait_for_head(self, request: socket.socket) -> None:
        """`request`, a connection, now waits for a request's head (again)."""
        with self.lock:
            if request in self.counted:
                self.waiting.pop(request, None)
                self.waiting[request] = time.monotonic() + HEAD_TIMEOUT

    def head_read(self, request: socket.socket) -> None:
        """`request`, a connection, sent a request's head with the key."""
        with self.lock:
            self.waiting.pop(request, None)

    def service_actions(self) -> None:
        """Ends the connections whose head did not come in time (called between the
        server's polls, at least every half second)."""
        now = time.monotonic()
        with self.lock:
            for request in [request for request, deadline in self.waiting.items() if deadline <= now]:
                self._end(request)

    def _end(self, request: socket.socket) -> None:
        """Ends a connection that waits for its head: its thread reads the end of it and
        stops; its slot is free at once. Called with the lock held."""
        del self.waiting[request]
        self.counted.discard(request)
        try:
            request.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass  # closed by its client meanwhile

    def shutdown_request(self, request: Any) -> None:
        # the slot is free before the client sees the connection closed, so a client
        # that connects again at once finds it
        with self.lock:
            self.counted.discard(request)
            self.waiting.pop(request, None)
        super().shutdown_request(request)

    def handle_error(self, request: Any, client_address: Any) -> None:
        if not isinstance(sys.exc_info()[1], OSError):  # a client gone, or a connection ended
            super().handle_error(request, client_address)


def make_server(options: argparse.Namespace,
                handler: Callable[..., BaseHTTPRequestHandler]) -> ViewerServer:
    family = socket.getaddrinfo(options.host, options.port, type=socket.SOCK_STREAM)[0][0]
    server_class = type("Server", (ViewerServer,), {
        "address_family": family,
        "allow_reuse_port": options.reuse_port,
    })
    return server_class((options.host, options.port), handler)


def answer_hosts(options: argparse.Namespace, server: ViewerServer) -> None:
    """Sets the hosts the server answers: the host listened on and its address, the
    host name and displayed address shown; with every address listened on, also this
    machine's names and any address literal."""
    bound = str(server.server_address[0])  # a host address: a text
    hosts = {options.host, bound, options.hostname,
             options.displayed_url and urllib.parse.urlsplit(options.displayed_url).hostname}
    server.any_address = ipaddress.ip_address(bound).is_unspecified
    if server.any_address:
        hosts |= {socket.gethostname(), socket.getfqdn()}
    server.hosts = frozenset(host.strip("[]").lower() for host in hosts if host)


def served_url(options: argparse.Namespace, server: ViewerServer, base: str) -> str:
    if options.displayed_url:
        return options.displayed_url.rstrip("/") + base
    host = options.hostname or options.host
    if ":" in host:
        host = f"[{host}]"
    return f"http://{host}:{server.server_address[1]}{base}"


def call_back(options: argparse.Namespace, url: str, token: str | None) -> str | None:
    """Posts the served address and the job's uid to the callback URL, with `token` as
    its bearer token (else the URL's user-info as basic credentials); an error text when
    that failed, None otherwise. Credentials go over https, or plain http to this
    machine's loopback alone, and never on to where a redirect points."""
    shown = repr(hide_user_info(options.callback_url))
    try:
        address, parts, user_info = split_address(options.callback_url)
    except ValueError as error:
        return f"callback URL cannot be used: {error}"
    if parts.scheme not in CALLBACK_SCHEMES:
        return f"callback URL must be http or https: {shown}"
    request = urllib.request.Request(address, method="POST",
                                     data=json.dumps({"url": url, "job_uid": options.job_uid}).encode("utf-8"),
                                     headers={"Content-Type": "application/json"})
    try:
        credentials = authorization(user_info, token)
        if credentials and parts.scheme == "http" and not is_loopback(parts.hostname or ""):
            return f"refusing to send the callback credentials over plain http to {shown}; use https"
        if credentials:
            request.add_unredirected_header("Authorization", credentials)
        with urllib.request.urlopen(request, timeout=CALLBACK_TIMEOUT):
            return None
    except (OSError, ValueError) as error:
        return hide_user_info(f"callback to {shown} failed: {error}")


def stop_on_sigterm(signum: int, frame: types.FrameType | None) -> NoReturn:
    raise SystemExit(0)


def main(argv: Sequence[str]) -> int:
    """Serves until SIGTERM; returns the exit status (2 when nothing can be served)."""
    parser = build_parser()
    options = parser.parse_args(argv)
    if not (options.archive or options.directory):
        found = latest_run()
        if found is None:
            parser.error(f"no run under ./{RUNS_DIRECTORY}: give a run-information directory or --archive")
        options.directory, chosen = found
        print(f"{PROG}: serving {chosen}: {options.directory}", flush=True)
    if not options.archive and not os.path.isdir(options.directory):
        problem = "not a directory" if os.path.exists(options.directory) else "no such directory"
        parser.error(f"{problem}: {options.directory!r}")
    key = os.environ.get(KEY_VARIABLE) or secrets.token_urlsafe(KEY_BYTES)
    if not KEY_FORM.fullmatch(key):
        parser.error(f"{KEY_VARIABLE} must be {KEY_LENGTH} or more letters, digits, '-' and '_', "
                     "as random as a made key")
    try:
        handler = make_handler(options, key)
    except (OSError, zipfile.BadZipFile) as error:
        parser.error(f"cannot read the archive {options.archive!r}: {error}")
    try:
        server = make_server(options, handler)
    except OSError as error:
        print(f"{PROG}: cannot listen on {options.host}:{options.port}: {error}", file=sys.stderr)
        return 2
    answer_hosts(options, server)
    signal.signal(signal.SIGTERM, stop_on_sigterm)
    try:
        serve(options, server, key)
    except KeyboardInterrupt:
        return 128 + signal.SIGINT  # Ctrl+C ends the viewer as SIGTERM does: no traceback
    finally:
        server.server_close()
    return 0


def serve(options: argparse.Namespace, server: ViewerServer, key: str) -> None:
    """Tells the address served (below `key`), and serves until the process is stopped."""
    url = served_url(options, server, f"/{key}/")
    job = f" of job {options.job_uid}" if options.job_uid else ""
    print(f"Serving the logs{job} at {url}", flush=True)
    if options.callback_url:
        token = options.callback_token or os.environ.get(CALLBACK_TOKEN_VARIABLE)
        failure = call_back(options, url, token)
        if failure:
            print(f"{PROG}: {failure}", file=sys.stderr, flush=True)
    server.serve_forever()
