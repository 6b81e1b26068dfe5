"""``zelkor logs view [DIRECTORY] [options]``: a run's files, read-only over HTTP.

Serves the run-information directory, or with ``--archive`` the members of a run's
zip archive, on the given host and port (loopback unless told otherwise) until the
process is sent SIGTERM. Only GET and HEAD are answered. The viewer never starts a
web browser: it prints the address it serves and, with ``--callback-url``, posts that
address to the caller's service. ``-q`` leaves out the log of every request.
"""

import argparse
import functools
import html
import json
import mimetypes
import signal
import socket
import sys
import urllib.parse
import urllib.request
import zipfile
from http.server import BaseHTTPRequestHandler, SimpleHTTPRequestHandler, ThreadingHTTPServer

PROG = "zelkor logs view"
DEFAULT_HOST = "localhost"
CALLBACK_TIMEOUT = 10
CALLBACK_SCHEMES = ("http", "https")
# Log files carry no extension a browser knows: they are shown as text.
FALLBACK_CONTENT_TYPE = "text/plain; charset=utf-8"


def port_number(text):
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


def build_parser():
    parser = argparse.ArgumentParser(prog=PROG, description="Serve a run's log files over HTTP.")
    parser.add_argument("directory", nargs="?", help="run-information directory to serve")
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


def content_type(path):
    return mimetypes.guess_type(path)[0] or FALLBACK_CONTENT_TYPE


class ViewerMixin:
    """What both handlers share: the content type, the cache rule and quiet mode."""

    live = False
    quiet = False

    def guess_type(self, path):
        return content_type(path)

    def end_headers(self):
        if self.live:
            self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def log_message(self, format, *args):
        if not self.quiet:
            super().log_message(format, *args)


class DirectoryHandler(ViewerMixin, SimpleHTTPRequestHandler):
    """Files and listings of one directory."""


class ArchiveHandler(ViewerMixin, BaseHTTPRequestHandler):
    """Members of one zip archive; a path ending in "/" lists the members below it."""

    archive = None

    def do_GET(self):
        self._answer(send_body=True)

    def do_HEAD(self):
        self._answer(send_body=False)

    def _answer(self, send_body):
        name = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path).lstrip("/")
        if name == "" or name.endswith("/"):
            body, kind = self._listing(name), "text/html; charset=utf-8"
        else:
            try:
                body = self.archive.read(name)
            except KeyError:
                self.send_error(404, "No such file in the archive")
                return
            kind = content_type(name)
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if send_body:
            self.wfile.write(body)

    def _listing(self, prefix):
        links = [
            f'<li><a href="/{urllib.parse.quote(name)}">{html.escape(name[len(prefix):])}</a></li>'
            for name in self.archive.namelist()
            if name.startswith(prefix) and not name.endswith("/")
        ]
        title = html.escape(f"/{prefix}")
        page = f"<!DOCTYPE html>\n<title>{title}</title>\n<h1>{title}</h1>\n<ul>\n" + "\n".join(links) + "\n</ul>\n"
        return page.encode("utf-8")


def make_handler(options):
    """The request handler for the archive or the directory the options name."""
    settings = {"live": options.liveview, "quiet": options.quiet}
    if options.archive:
        archive = zipfile.ZipFile(options.archive)
        return type("Handler", (ArchiveHandler,), dict(settings, archive=archive))
    handler = type("Handler", (DirectoryHandler,), settings)
    return functools.partial(handler, directory=options.directory)


def make_server(options, handler):
    family = socket.getaddrinfo(options.host, options.port, type=socket.SOCK_STREAM)[0][0]
    server_class = type("Server", (ThreadingHTTPServer,), {
        "address_family": family,
        "allow_reuse_port": options.reuse_port,
    })
    return server_class((options.host, options.port), handler)


def served_url(options, server):
    if options.displayed_url:
        return options.displayed_url
    host = options.hostname or options.host
    if ":" in host:
        host = f"[{host}]"
    return f"http://{host}:{server.server_address[1]}/"


def call_back(options, url):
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


def stop_on_sigterm(signum, frame):
    raise SystemExit(0)


def main(argv):
    """Serves until SIGTERM; returns the exit status (2 when nothing can be served)."""
    parser = build_parser()
    options = parser.parse_args(argv)
    if not (options.archive or options.directory):
        parser.error("give a run-information directory or --archive")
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
    url = served_url(options, server)
    job = f" of job {options.job_uid}" if options.job_uid else ""
    print(f"Serving the logs{job} at {url}", flush=True)
    if options.callback_url:
        failure = call_back(options, url)
        if failure:
            print(f"{PROG}: {failure}", file=sys.stderr, flush=True)
    try:
        server.serve_forever()
    finally:
        server.server_close()
    return 0
