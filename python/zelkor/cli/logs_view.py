"""``zelkor logs view [DIRECTORY] [options]``: a run's files, read-only over HTTP.

Serves the run-information directory (without one, the newest run under ./runs), or
with ``--archive`` the members of a run's zip archive, on the given host and port
(loopback unless told otherwise) until the process is sent SIGTERM or Ctrl+C. Only GET and HEAD are answered. The viewer never starts a
web browser: it prints the address it serves and, with ``--callback-url``, posts that
address to the caller's service. ``-q`` leaves out the log of every request.
"""

from __future__ import annotations

import argparse
import functools
import html
import io
import json
import mimetypes
import os
import signal
import socket
import stat
import sys
import urllib.parse
import urllib.request
import zipfile
from http.server import BaseHTTPRequestHandler, SimpleHTTPRequestHandler, ThreadingHTTPServer

from zelkor.cli.latest_run import RUNS_DIRECTORY, latest_run

TYPE_CHECKING = False
if TYPE_CHECKING:
    import types
    from collections.abc import Callable, Iterable, Sequence
    from typing import Any, BinaryIO, NoReturn

PROG = "zelkor logs view"
DEFAULT_HOST = "localhost"
CALLBACK_TIMEOUT = 10
CALLBACK_SCHEMES = ("http", "https")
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
    parser.add_argument("--callback-token", help="bearer token sent with the callback")
    parser.add_argument("--no-browser", action="store_true",
                        help="start no web browser (this viewer never starts one)")
    parser.add_argument("--job-uid", help="uid of the job whose files are served")
    parser.add_argument("-q", "--quiet", action="store_true", help="do not log each request")
    return parser


# Files a run keeps to its owner (env.txt holds the job's environment): never served.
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
    return os.path.basename(name.rstrip("/")) in PRIVATE_FILES


def listing_page(title: str, entries: Iterable[tuple[str, str]]) -> bytes:
    """A page of links: `entries` are (address path, name shown) pairs."""
    title = html.escape(title)
    links = [f'<li><a href="{urllib.parse.quote(path)}">{html.escape(shown)}</a></li>'
             for path, shown in entries]
    page = f"<!DOCTYPE html>\n<title>{title}</title>\n<h1>{title}</h1>\n<ul>\n" + "\n".join(links) + "\n</ul>\n"
    return page.encode("utf-8")


class ViewerMixin:
    """What both handlers share: the cache rule, no type sniffing, and quiet mode."""

    live = False
    quiet = False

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
    symbolic link is resolved is served: a link out of the directory (to /etc/passwd, to
    /) and a device or pipe in it answer 404 like a missing file."""

    root = None  # the served directory, resolved

    def send_head(self) -> BinaryIO | None:
        path = self.translate_path(self.path)
        if not self.may_serve(path):
            self.send_error(404, "File not found")
            return None
        if os.path.isdir(path) and urllib.parse.urlsplit(self.path).path.endswith("/"):
            return self.list_directory(path)  # a listing, never an index page in it
        return super().send_head()

    def may_serve(self, path: str) -> bool:
        resolved = os.path.realpath(path)
        if resolved != self.root and not resolved.startswith(self.root + os.sep):
            return False
        if is_private(path):
            return False
        try:
            mode = os.stat(resolved).st_mode
        except OSError:
            return True  # missing: the base answers 404
        return stat.S_ISREG(mode) or stat.S_ISDIR(mode)

    def guess_type(self, path: str) -> str:
        try:
            with open(path, "rb") as stream:
                head = stream.read(HEAD_SIZE)
        except OSError:
            head = b""
        return content_type(path, head)

    def list_directory(self, path: str) -> io.BytesIO | None:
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
            body, kind = self._listing(name), "text/html; charset=utf-8"
        else:
            info = self._member(name)
            if info is None:
                self.send_error(404, "No such file in the archive")
                return
            body = self.archive.read(info)
            kind = content_type(name, body[:HEAD_SIZE])
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if send_body:
            self.wfile.write(body)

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
        entries = [("/" + name, name[len(prefix):]) for name in self.archive.namelist()
                   if name.startswith(prefix) and self._member(name) is not None]
        return listing_page(f"/{prefix}", entries)


def make_handler(options: argparse.Namespace) -> Callable[..., BaseHTTPRequestHandler]:
    """The request handler for the archive or the directory the options name."""
    settings = {"live": options.liveview, "quiet": options.quiet}
    if options.archive:
        archive = zipfile.ZipFile(options.archive)
        return type("Handler", (ArchiveHandler,), dict(settings, archive=archive))
    handler = type("Handler", (DirectoryHandler,), dict(settings, root=os.path.realpath(options.directory)))
    return functools.partial(handler, directory=options.directory)


def make_server(options: argparse.Namespace,
                handler: Callable[..., BaseHTTPRequestHandler]) -> ThreadingHTTPServer:
    family = socket.getaddrinfo(options.host, options.port, type=socket.SOCK_STREAM)[0][0]
    server_class = type("Server", (ThreadingHTTPServer,), {
        "address_family": family,
        "allow_reuse_port": options.reuse_port,
    })
    return server_class((options.host, options.port), handler)


def served_url(options: argparse.Namespace, server: ThreadingHTTPServer) -> str:
    if options.displayed_url:
        return options.displayed_url
    host = options.hostname or options.host
    if ":" in host:
        host = f"[{host}]"
    return f"http://{host}:{server.server_address[1]}/"


def call_back(options: argparse.Namespace, url: str) -> str | None:
    """Posts the served address and the job's uid to the callback URL; an error text
    when that failed, None otherwise."""
    if urllib.parse.urlsplit(options.callback_url).scheme not in CALLBACK_SCHEMES:
        return f"callback URL must be http or https: {options.callback_url!r}"
    headers = {"Content-Type": "application/json"}
    if options.callback_token:
        headers["Authorization"] = f"Bearer {options.callback_token}"
    body = json.dumps({"url": url, "job_uid": options.job_uid}).encode("utf-8")
    request = urllib.request.Request(options.callback_url, data=body, headers=headers, method="POST")
    try:
        with urllib.request.urlopen(request, timeout=CALLBACK_TIMEOUT):
            return None
    except OSError as error:
        return f"callback to {options.callback_url!r} failed: {error}"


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
    try:
        handler = make_handler(options)
    except (OSError, zipfile.BadZipFile) as error:
        parser.error(f"cannot read the archive {options.archive!r}: {error}")
    try:
        server = make_server(options, handler)
    except OSError as error:
        print(f"{PROG}: cannot listen on {options.host}:{options.port}: {error}", file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, stop_on_sigterm)
    try:
        serve(options, server)
    except KeyboardInterrupt:
        return 128 + signal.SIGINT  # Ctrl+C ends the viewer as SIGTERM does: no traceback
    finally:
        server.server_close()
    return 0


def serve(options: argparse.Namespace, server: ThreadingHTTPServer) -> None:
    """Tells the address served, and serves until the process is stopped."""
    url = served_url(options, server)
    job = f" of job {options.job_uid}" if options.job_uid else ""
    print(f"Serving the logs{job} at {url}", flush=True)
    if options.callback_url:
        failure = call_back(options, url)
        if failure:
            print(f"{PROG}: {failure}", file=sys.stderr, flush=True)
    server.serve_forever()
