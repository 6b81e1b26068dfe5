"""Whole runs that are stopped: plugins that keep a lab up and misbehave in a stage on
request, `stop_run`, which stops such a run, what a closed run must have left, and mail
servers that never answer or answer late."""

import asyncio
import os
import signal
import socket
import threading
import types
import uuid

import pytest
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP

from email_support import LOOPBACK, SmtpSink, free_port
from entry_support import assert_no_process_left
from verdict_support import PLUGINS, WAIT, run_job

# A plugin that keeps a lab up while the job runs, and one that misbehaves in the stage
# that TROUBLE_AT names, as TROUBLE_HOW says.
STOP_PLUGINS = PLUGINS + '''

import signal
import sys


class Lab(BasePlugin):
    """Brings the job's lab up and tears it down: LAB_UP exists meanwhile."""

    def pre_job(self, job):
        open(os.environ["LAB_UP"], "w").close()

    def post_job(self, job):
        if os.environ.get("LAB_CTRL_C"):
            os.kill(os.getpid(), signal.SIGINT)  # the user loses patience meanwhile
        time.sleep(float(os.environ.get("LAB_TEARDOWN_SECONDS", 0)))
        os.remove(os.environ["LAB_UP"])


class GoneAway(BaseException):
    """Neither an Exception nor an exit request."""


def freeze_report_server_and_sleep():
    """The report server stops answering (SIGSTOP), then the stage sleeps."""
    from zelkor.ombrel import runtime

    os.kill(runtime.reporter.server._process.pid, signal.SIGSTOP)
    open(os.environ["VERDICT_STARTED"], "w").close()
    time.sleep(60)


TROUBLES = {
    "sleep": lambda: (open(os.environ["VERDICT_STARTED"], "w").close(), time.sleep(60)),
    "frozen report server": freeze_report_server_and_sleep,
    "sys.exit(0)": lambda: sys.exit(0),
    "sys.exit(3)": lambda: sys.exit(3),
    "BaseException": lambda: (_ for _ in ()).throw(GoneAway("the lab went away")),
}


class Trouble(BasePlugin):
    def pre_job(self, job):
        self.act("pre_job")

    def post_job(self, job):
        self.act("post_job")

    def act(self, stage):
        if os.environ.get("TROUBLE_AT") == stage:
            TROUBLES[os.environ["TROUBLE_HOW"]]()
'''

# Seconds a stopped run may take to end: the bounded close and a margin.
STOPPED_RUN_SECONDS = 15
# Each wait of a stopped run's close cut to 4 seconds, for the runs that wait for it.
SHORT_CLOSE_SECONDS = 4
SHORT_CLOSE = f"""
from zelkor.utils import sig_handlers
sig_handlers.CLOSE_WAIT_SECONDS = {SHORT_CLOSE_SECONDS}
"""
# Troubles that wait in their stage for the stop the test sends.
WAITING = ("sleep", "frozen report server")


def stop_run(workdir, sink, stage, how, stop_signal=signal.SIGINT, teardown_seconds=0,
             **options):
    """A run whose plugin misbehaves (`how`) in `stage`; stopped there when it sleeps.
    The lab's teardown takes `teardown_seconds`."""
    marker = uuid.uuid4().hex
    lab = os.path.join(workdir, "lab-up")
    run = run_job(workdir, sink, WAIT.format(max_runtime=""), plugins=STOP_PLUGINS,
                  extra_plugins=["Lab"], interrupt=how in WAITING, stop_signal=stop_signal,
                  env={"TROUBLE_AT": stage, "TROUBLE_HOW": how, "LAB_UP": lab,
                       "LAB_TEARDOWN_SECONDS": str(teardown_seconds), "ZRJ_MARKER": marker},
                  **options)
    run.marker, run.lab = marker, lab
    return run


def assert_closed_whole(run, workdir):
    """The close happened: the lab is torn down, the run's link and task folder are
    gone, and nothing of the run is left running."""
    assert not os.path.exists(run.lab), run.output
    assert not os.path.lexists(os.path.join(workdir, "verdict_job")), run.output
    assert not os.path.exists(run.path("taskresults")), run.output
    assert_no_process_left(run.marker)


@pytest.fixture
def silent_smtp(workdir):
    """An SMTP server on loopback that takes connections and never answers; the run's
    VERDICT_STARTED file appears once the mail step has reached it."""
    server = socket.create_server(("127.0.0.1", 0))
    taken = []

    def accept():
        try:
            taken.append(server.accept()[0])
        except OSError:
            return  # closed at the end of the test
        open(os.path.join(workdir, "started"), "w").close()

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield types.SimpleNamespace(port=server.getsockname()[1], messages=[])
    server.shutdown(socket.SHUT_RDWR)  # ends a wait in accept()
    server.close()
    for connection in taken:
        connection.close()
    thread.join()


class LateSMTP(SMTP):
    """An SMTP conversation whose every reply comes `delay` seconds late."""

    def __init__(self, handler, delay, **kwargs):
        super().__init__(handler, **kwargs)
        self.delay = delay

    async def push(self, status):
        try:
            await asyncio.sleep(self.delay)
        except asyncio.CancelledError:
            # The client left, or the server stops, while a reply waited: the base class
            # closes the connection only where a command was being handled, not while the
            # greeting waits, and the server's stop waits for every connection to close.
            if self.transport is not None:
                self.transport.close()
            raise
        await super().push(status)


class LateController(Controller):
    def __init__(self, handler, delay, **kwargs):
        super().__init__(handler, **kwargs)
        self.delay = delay

    def factory(self):
        return LateSMTP(self.handler, self.delay, **self.SMTP_kwargs)


@pytest.fixture
def late_smtp(request):
    """A real SMTP server on loopback that keeps what it is sent, each of whose replies
    comes `request.param` seconds late."""
    sink = SmtpSink()
    controller = LateController(sink, request.param, hostname=LOOPBACK, port=free_port(),
                                ready_timeout=30)
    controller.start()
    sink.port = controller.port
    yield sink
    controller.stop()
