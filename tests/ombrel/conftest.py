"""Fixtures shared by the runner's tests."""

import pytest
from aiosmtpd.controller import Controller

from email_support import LOOPBACK, SmtpSink, free_port


@pytest.fixture
def mail_sink():
    """A real SMTP server on loopback that keeps what the run sends."""
    sink = SmtpSink()
    controller = Controller(sink, hostname=LOOPBACK, port=free_port())
    controller.start()
    sink.port = controller.port
    yield sink
    controller.stop()
