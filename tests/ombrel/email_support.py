"""What the e-mail tests share: a run's runtime as the report texts read it, and a
real SMTP server on loopback that keeps every message it receives."""

import argparse
import email
import email.policy
import socket
from types import SimpleNamespace

import pytest
from aiosmtpd.controller import Controller

from zelkor.ombrel.main import OmbrelRuntime
from zelkor.results import ResultCounter

LOOPBACK = "127.0.0.1"


def counters(**counts):
    result = ResultCounter()
    result.update(counts)
    return result


def make_runtime(results=None, section_results=None, job_result="PASSED", tasks=None):
    """A runtime after a run of the job "nightly" by "alice"."""
    runtime = OmbrelRuntime()
    runtime.args = argparse.Namespace(subject=None, nomail=False, mailhtml=False, to_addrs=None)
    runtime.env = SimpleNamespace(
        user="alice",
        prefix="/opt/zelkor",
        argv=SimpleNamespace(all="zelkor run job nightly.py"),
        python=SimpleNamespace(name="CPython", version="3.14.0", architecture="64bit"),
        host=SimpleNamespace(name="lab-07", distro="Debian 13", architecture="x86_64"),
    )
    runtime.job = SimpleNamespace(
        name="nightly",
        job_result=job_result,
        starttime="2026-12-17 10:00:00",
        stoptime="2026-12-17 10:01:05",
        formatted_elapsedtime="0:01:05",
        results=counters(passed=3) if results is None else results,
        section_results=counters(passed=12) if section_results is None else section_results,
    )
    runtime.tasks = tasks or SimpleNamespace(count=3, error_str="")
    runtime.archive = "/runs/nightly.zip"
    return runtime


def free_port():
    """A loopback port nothing listens on."""
    with socket.socket() as probe:
        probe.bind((LOOPBACK, 0))
        return probe.getsockname()[1]


class SmtpSink:
    """aiosmtpd handler that keeps each message with its envelope."""

    def __init__(self):
        self.envelopes = []

    async def handle_DATA(self, server, session, envelope):
        self.envelopes.append(envelope)
        return "250 Message accepted"

    @property
    def messages(self):
        return [email.message_from_bytes(envelope.content.replace(b"\r\n", b"\n"),
                                         policy=email.policy.default)
                for envelope in self.envelopes]


@pytest.fixture
def smtp_server(config):
    """A running SMTP server on loopback, set as the framework's mail server."""
    sink = SmtpSink()
    controller = Controller(sink, hostname=LOOPBACK, port=free_port())
    controller.start()
    sink.port = controller.port
    config.set("email.smtp.host", LOOPBACK)
    config.set("email.smtp.port", controller.port)
    yield sink
    controller.stop()


def subject_of(message):
    """The subject as a mail reader shows it. A long header is folded, and it may be
    folded right after its name: the parser then keeps the fold's white space at the
    start of the value, where it is no part of the subject."""
    return message["Subject"].lstrip(" \t")


def text_part(message):
    return message.get_body(preferencelist=("plain",)).get_content()


def html_part(message):
    body = message.get_body(preferencelist=("html",))
    return None if body is None else body.get_content()

