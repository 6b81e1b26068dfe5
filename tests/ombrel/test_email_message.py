"""The framework's e-mail message: addressing, MIME parts and delivery over SMTP."""

import datetime
import email.utils
import re
import socket

import pytest

from email_support import LOOPBACK, free_port, html_part, smtp_server, text_part
from zelkor.utils.email import EmailMsg


def message(**fields):
    values = dict(from_email="alice", to_email="bob", subject="Nightly: PASSED",
                  body="all good\n", attachments=None, html_email=False, html_body="",
                  default_domain=None)
    values.update(fields)
    return EmailMsg(**values)


@pytest.mark.parametrize(
    "to_email, default_domain, configured, recipients",
    [
        ("bob@x.org, carol@y.org", None, None, ["bob@x.org", "carol@y.org"]),
        (["bob", "carol@y.org"], "lab.example", None, ["bob@lab.example", "carol@y.org"]),
        ("bob;carol", None, "corp.example", ["bob@corp.example", "carol@corp.example"]),
        ("bob", "lab.example", "corp.example", ["bob@lab.example"]),
        (None, None, None, []),
        ("", None, None, []),
    ],
)
def test_recipients(config, to_email, default_domain, configured, recipients):
    if configured:
        config.set("email.default_domain", configured)
    assert message(to_email=to_email, default_domain=default_domain).recipients == recipients


def test_content_is_the_headers_and_text_body():
    assert message(to_email=["bob", "carol"], default_domain="lab.example").get_content() == (
        "From: alice@lab.example\nTo: bob@lab.example, carol@lab.example\n"
        "Subject: Nightly: PASSED\n\nall good\n")


def test_delivery_with_html_and_attachment(smtp_server, config, tmp_path):
    config.set("email.sender", "runner@lab.example")
    log = tmp_path / "JobLog.nightly"
    log.write_text("job log\n")
    message(to_email="bob@x.org,carol@x.org", html_email=True, html_body="<p>all good</p>",
            attachments=str(log)).send()
    [envelope] = smtp_server.envelopes
    assert envelope.mail_from == "runner@lab.example"
    assert envelope.rcpt_tos == ["bob@x.org", "carol@x.org"]
    [received] = smtp_server.messages
    assert (received["From"], received["To"]) == ("alice", "bob@x.org, carol@x.org")
    assert text_part(received) == "all good\n"
    assert html_part(received) == "<p>all good</p>\n"
    [attached] = received.iter_attachments()
    assert attached.get_filename() == "JobLog.nightly"
    assert attached.get_content() == b"job log\n"


def test_send_keywords_override_the_configuration(smtp_server, config):
    config.set("email.smtp.port", free_port())
    message(html_body="<p>unused</p>").send(host=LOOPBACK, port=smtp_server.port)
    [received] = smtp_server.messages
    assert received["From"] == "alice" and html_part(received) is None
    assert smtp_server.envelopes[0].mail_from == "alice"


@pytest.mark.parametrize(
    "fields, error",
    [
        ({"to_email": None}, ValueError),
        ({"from_email": None}, ValueError),
        ({"subject": "Nightly\nBcc: eve@x.org"}, ValueError),
        ({}, ConnectionRefusedError),
    ],
    ids=["no recipient", "no sender", "header injection", "no server"],
)
def test_send_failures_raise(config, fields, error):
    config.set("email.smtp.host", LOOPBACK)
    config.set("email.smtp.port", free_port())
    with pytest.raises(error):
        message(**fields).send()


# A message says when it was written, and has an id of its own in the sender's domain
# (the host's, for a bare user name).
@pytest.mark.parametrize("sender, domain", [
    ("alice@lab.example", "lab.example"),
    ("alice", socket.gethostname()),
])
def test_a_message_has_its_date_and_an_id_of_its_own(smtp_server, sender, domain):
    before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    for _ in range(2):
        message(from_email=sender).send()
    after = datetime.datetime.now(datetime.timezone.utc)
    first, second = smtp_server.messages
    for received in (first, second):
        assert before <= email.utils.parsedate_to_datetime(received["Date"]) <= after
        assert re.fullmatch(rf"<[^<>@\s]+@{re.escape(domain)}>", received["Message-ID"])
    assert first["Message-ID"] != second["Message-ID"]
