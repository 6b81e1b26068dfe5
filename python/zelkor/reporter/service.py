"""The report server's own process: serves the report on a Unix socket.

Started by ``ReportServer.start_server`` as ``python -m zelkor.reporter.service
SOCKET DIRECTORY``. It prints "ready" once it listens and ends when its standard
input closes (the job process stopped it or died) or on SIGTERM. One thread, one
selector; each request is answered before the next one on that connection is read.
"""

import logging
import os
import selectors
import signal
import socket
import struct
import sys

from zelkor.reporter import output, protocol
from zelkor.reporter.store import Report, ReportError

log = logging.getLogger(__name__)

LISTEN_BACKLOG = 128
RECV_SIZE = 65536
_PEERCRED = struct.Struct("3i")


class ReportService:
    """Answers report requests; a bad request is refused and logged, the report stays."""

    def __init__(self, directory):
        self.directory = directory
        self.report = Report()
        self.report_path = None

    def op_start(self, kind, fields, parent=None):
        return self.report.start(kind, parent, fields)

    def op_stop(self, ref, fields):
        self.report.stop(ref, fields)

    def op_add_extra(self, ref, fields):
        self.report.add_extra(ref, fields)

    def op_add_testsuite_extra(self, fields):
        self.report.add_testsuite_extra(fields)

    def op_add_detail(self, detail, ref=None):
        self.report.add_detail(ref, detail)

    def op_finalize_task(self, id, result, detail=None):
        self.report.finalize_task(id, result, detail)

    def op_add_testsuite_detail(self, detail, result=None):
        self.report.add_testsuite_detail(detail, result)

    def op_stop_open_contexts(self):
        self.report.stop_open_contexts()

    def op_get(self, ref):
        return self.report.section_view(self.report.get(ref))

    def op_details(self):
        return self.report.details()

    def op_generate_report(self):
        self.report_path = output.write_results(self.directory, self.report.details())
        return self.report_path

    def op_generate_xml(self):
        return output.write_xml(self.directory, self.report.details())

    def handle(self, payload):
        """The reply to one framed request."""
        try:
            message = protocol.decode(payload)
            op = message.get("op")
            args = message.get("args", {})
            handler = getattr(self, f"op_{op}", None) if isinstance(op, str) else None
            if handler is None:
                raise ReportError(f"unknown operation {op!r}")
            if not isinstance(args, dict):
                raise ReportError("the arguments of a request must be a JSON object")
            try:
                value = handler(**args)
            except TypeError as error:
                raise ReportError(f"bad arguments for {op}: {error}") from None
            return {"ok": True, "value": value}
        except (protocol.ProtocolError, ReportError) as error:
            log.error("Rejected report request: %s", error)
            return {"ok": False, "error": str(error)}
        except Exception as error:
            log.exception("Report request failed")
            return {"ok": False, "error": f"{type(error).__name__}: {error}"}


def _peer_is_own_user(connection):
    _, uid, _ = _PEERCRED.unpack(connection.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, _PEERCRED.size))
    return uid == os.getuid()


def listen(socketpath):
    """A listening socket at `socketpath` that only its owner may open (0600)."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    old_umask = os.umask(0o177)
    try:
        listener.bind(socketpath)
    finally:
        os.umask(old_umask)
    os.chmod(socketpath, 0o600)
    listener.listen(LISTEN_BACKLOG)
    return listener


class _Stop(Exception):
    pass


def _raise_stop(signum, frame):
    raise _Stop


def serve(service, listener, control):
    """Serves until `control` (a readable file object) reaches its end or SIGTERM comes."""
    stopping = []
    signal.signal(signal.SIGTERM, _raise_stop)
    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ, "listener")
    selector.register(control, selectors.EVENT_READ, "control")
    buffers = {}
    try:
        while not stopping:
            for key, _ in selector.select(timeout=1.0):
                if key.data == "listener":
                    connection, _ = listener.accept()
                    if not _peer_is_own_user(connection):
                        log.error("Refused a report connection from another user")
                        connection.close()
                        continue
                    buffers[connection] = protocol.FrameBuffer()
                    selector.register(connection, selectors.EVENT_READ, "connection")
                elif key.data == "control":
                    if not os.read(control.fileno(), 1024):
                        stopping.append(True)
                else:
                    _serve_connection(service, key.fileobj, buffers, selector)
    except _Stop:
        pass
    finally:
        for connection in list(buffers):
            connection.close()
        selector.close()


def _serve_connection(service, connection, buffers, selector):
    try:
        data = connection.recv(RECV_SIZE)
    except OSError:
        data = b""
    try:
        if not data:
            raise EOFError
        buffer = buffers[connection]
        buffer.feed(data)
        for payload in buffer.frames():
            connection.sendall(protocol.encode(service.handle(payload)))
    except protocol.ProtocolError as error:
        log.error("Closed a report connection that broke the framing: %s", error)
        _drop(connection, buffers, selector)
    except (EOFError, OSError):
        _drop(connection, buffers, selector)


def _drop(connection, buffers, selector):
    selector.unregister(connection)
    buffers.pop(connection, None)
    connection.close()


def main(argv=None):
    socketpath, directory = sys.argv[1:] if argv is None else argv
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl+C is the job's to handle
    logging.basicConfig(level=logging.INFO, stream=sys.stderr,
                        format="%(asctime)s: report server: %(levelname)s: %(message)s")
    listener = listen(socketpath)
    try:
        print("ready", flush=True)
        serve(ReportService(directory), listener, sys.stdin)
    finally:
        listener.close()
        try:
            os.unlink(socketpath)
        except FileNotFoundError:
            pass
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
