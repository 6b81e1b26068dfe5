"""The mail bot around a run, delivering to a real SMTP server on loopback."""

import argparse
import logging
from types import SimpleNamespace

import pytest

from email_support import LOOPBACK, free_port, html_part, make_runtime, smtp_server, subject_of, text_part
from helpers.options import option_table
from zelkor.ombrel.email import MailBot, TextEmailReport

SEND_FAILURE = ("Missing SMTP server configuration, or failed to reach/authenticate/send mail. "
                "Result notification email failed to send.")


@pytest.fixture
def runtime():
    runtime = make_runtime()
    runtime.mail_report = TextEmailReport(runtime)
    return runtime


@pytest.fixture
def mail_log(caplog):
    caplog.set_level(logging.DEBUG, logger="zelkor.ombrel.email")
    return caplog


def lines(caplog):
    return [(record.levelno, record.getMessage()) for record in caplog.records
            if record.name == "zelkor.ombrel.email"]


@pytest.mark.parametrize("legacy, flags", [
    (True, ["-no_mail", "-mailto", "-mail_subject", "-mail_html"]),
    (False, ["--no-mail", "--mail-to", "--mail-subject", "--mail-html"]),
])
def test_mailing_options(legacy, flags):
    parser = argparse.ArgumentParser()
    assert MailBot.configure_parser(parser, legacy_cli=legacy) is parser
    assert option_table(parser, "Mailing", "option_strings", "dest", "default", "help",
                        "metavar") == [
        ([flags[0]], "nomail", False, "disable report email notifications", None),
        ([flags[1]], "to_addrs", None, "list of report email recipients", ""),
        ([flags[2]], "subject", None, "report email subject header", ""),
        ([flags[3]], "mailhtml", False, "enable html format report email", None),
    ]
    args = parser.parse_args([flags[0], flags[1], "bob@x.org,carol@x.org",
                              flags[2], "Nightly {runtime.job.name}", flags[3]])
    assert vars(args) == {"nomail": True, "to_addrs": "bob@x.org,carol@x.org",
                          "subject": "Nightly {runtime.job.name}", "mailhtml": True}
    assert vars(parser.parse_args([])) == {
        "nomail": False, "to_addrs": None, "subject": None, "mailhtml": False}

    runtime = make_runtime()
    runtime.args = args
    bot = MailBot(runtime)
    assert (bot.nomail, bot.to_addrs, bot.subject, bot.mailhtml) == (
        True, "bob@x.org,carol@x.org", "Nightly {runtime.job.name}", True)


@pytest.mark.parametrize(
    "argument, option, configured, expected",
    [
        ("from argument", "from option", "from configuration", "from argument"),
        (None, "from option", "from configuration", "from option"),
        ("", None, "from configuration", "from configuration"),
        (None, None, None, None),
    ],
)
def test_subject_precedence(runtime, config, argument, option, configured, expected):
    runtime.args.subject = option
    if configured:
        config.set("email.subject", configured)
    assert MailBot(runtime, subject=argument).subject == expected


@pytest.mark.parametrize(
    "argument, option, expected",
    [
        (["bob"], "carol", ["bob"]),
        ([], "carol", "carol"),
        ([], None, "alice"),
        (None, None, "alice"),
    ],
)
def test_recipient_precedence(runtime, argument, option, expected):
    runtime.args.to_addrs = option
    assert MailBot(runtime, to_addrs=argument).to_addrs == expected


def test_switches_and_sender_fall_back_to_the_command_line(runtime):
    runtime.args.nomail = runtime.args.mailhtml = True
    bot = MailBot(runtime, None, None, None, False, False)
    assert (bot.nomail, bot.mailhtml, bot.from_addrs) == (True, True, "alice")
    assert (bot.default_domain, bot.caught_exception) == (None, False)
    assert MailBot(runtime, "ops@lab.example").from_addrs == "ops@lab.example"


def test_mailto_adds_the_user(runtime):
    bot = MailBot(runtime)
    recipients = ["bob"]
    bot.mailto = recipients
    assert bot.to_addrs is recipients and bot.mailto == ["bob", "alice"]
    already = ["alice", "bob"]
    bot.mailto = already
    assert bot.mailto is already and already == ["alice", "bob"]


@pytest.mark.parametrize("mailhtml", [False, True])
def test_normal_run_delivers_the_report(runtime, smtp_server, mail_log, mailhtml):
    bot = MailBot(runtime, to_addrs=["bob@lab.example"], mailhtml=mailhtml)
    with bot as entered:
        assert entered is bot
        runtime.mail_report.contents.insert("!!! Dangling Tasks Detected !!!", "Task-3", 0)
    report = runtime.mail_report
    [message] = smtp_server.messages
    assert subject_of(message) == report.format_subject()
    assert message["To"] == "bob@lab.example"
    assert text_part(message).rstrip("\n") == report.format_content()
    assert (html_part(message) is not None) == mailhtml
    if mailhtml:
        assert "<h2>!!! Dangling Tasks Detected !!!</h2>" in html_part(message)
    sent = report.create_email("alice", ["bob@lab.example"], mailhtml).get_content()
    assert lines(mail_log) == [(logging.INFO, sent), (logging.INFO, "Sending report email...")]
    assert bot.caught_exception is False


def test_no_mail_logs_the_report_only(runtime, smtp_server, mail_log):
    runtime.args.nomail = True
    with MailBot(runtime, subject="Nightly of {runtime.job.name}"):
        pass
    assert smtp_server.envelopes == []
    assert runtime.mail_report.subject == "Nightly of {runtime.job.name}"
    [(level, text)] = lines(mail_log)
    assert level == logging.INFO and text.startswith("From: alice\nTo: alice\nSubject: Nightly of nightly\n")


@pytest.mark.parametrize("subject, expected", [
    (None, "Zelkor Report - job: nightly by: alice, !!! an exception occurred !!!"),
    ("Crash in {runtime.job.name}", "Crash in nightly"),
])
def test_exception_becomes_a_crash_report(runtime, smtp_server, mail_log, subject, expected):
    runtime.mail_report = None  # a crash report does not need the run's report
    bot = MailBot(runtime, subject=subject, mailhtml=True)
    with bot:
        raise ValueError("device <r1> unreachable")
    assert bot.caught_exception is True
    [message] = smtp_server.messages
    assert subject_of(message) == expected
    body = text_part(message)
    assert body.startswith("!!! an unhandled exception has interrupted execution !!!\n")
    assert body.rstrip("\n").endswith("ValueError: device <r1> unreachable")
    assert "ValueError: device &lt;r1&gt; unreachable" in html_part(message)
    [(level, text), sending] = lines(mail_log)
    assert level == logging.ERROR and text.endswith("ValueError: device <r1> unreachable\n")
    assert sending == (logging.INFO, "Sending report email...")


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_interrupts_pass_through_untouched(runtime, smtp_server, mail_log, interrupt):
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError(f"mail report read: {name}")

    runtime.mail_report = Untouchable()
    bot = MailBot(runtime)
    with pytest.raises(interrupt):
        with bot:
            raise interrupt()
    assert bot.caught_exception is False
    assert smtp_server.envelopes == [] and lines(mail_log) == []


def without_mail_report(runtime):
    runtime.mail_report = None
    return None


def without_environment_prefix(runtime):
    runtime.env = SimpleNamespace(user="alice")  # the crash body cannot be filled in
    return ValueError("job failed")


@pytest.mark.parametrize("break_run", [without_mail_report, without_environment_prefix])
def test_composing_failure_replaces_the_run_exception(runtime, smtp_server, mail_log, break_run):
    leaving = break_run(runtime)
    bot = MailBot(runtime)
    with pytest.raises(AttributeError):
        with bot:
            if leaving:
                raise leaving
    assert bot.caught_exception is False
    assert smtp_server.envelopes == [] and lines(mail_log) == []


SMTP_SETTINGS = {
    "closed port": lambda: {"host": LOOPBACK, "port": free_port()},
    "unusable settings": lambda: None,
}


@pytest.mark.parametrize("smtp_id", SMTP_SETTINGS)
@pytest.mark.parametrize("crash", [False, True])
def test_send_failure_is_logged_and_passed_over(runtime, mail_log, smtp_id, crash):
    bot = MailBot(runtime, smtp=SMTP_SETTINGS[smtp_id]())
    with bot:
        if crash:
            raise ValueError("job failed")
    assert bot.caught_exception is crash
    records = [r for r in mail_log.records if r.name == "zelkor.ombrel.email"]
    causes = {"closed port": ConnectionRefusedError, "unusable settings": AttributeError}
    sending, failure, cause = records[1:]
    assert [(r.levelno, r.getMessage()) for r in (sending, failure, cause)] == [
        (logging.INFO, "Sending report email..."),
        (logging.INFO, SEND_FAILURE),
        (logging.DEBUG, "SMTP Failure Cause:"),
    ]
    # the cause, with its traceback
    assert cause.exc_info[0] is causes[smtp_id] and cause.exc_info[2] is not None


def test_smtp_settings_are_shared_and_only_read(runtime, smtp_server):
    first, second = MailBot(runtime), MailBot(runtime)
    assert first.smtp is second.smtp
    settings = {"host": LOOPBACK, "port": smtp_server.port}
    for bot in (first, second, MailBot(runtime, smtp=settings)):
        with bot:
            pass
    assert first.smtp == {} and settings == {"host": LOOPBACK, "port": settings["port"]}
    assert len(smtp_server.envelopes) == 3
