"""The result e-mail of a whole run of `zelkor run job`, sent to a loopback SMTP server."""

import textwrap

import pytest

from email_support import LOOPBACK, free_port, html_part, smtp_server, subject_of, text_part
from zelkor.log.utils import banner

from helpers import whole_run

SCRIPT = '''
from zelkor import morvit


class Reachability(morvit.Testcase):
    @morvit.test
    def ping(self):
        pass
'''

JOB = '''
import pathlib

from zelkor.ombrel import run


def main():
    run(testscript=str(pathlib.Path(__file__).with_name("reach.py")))
'''


def run_job(tmp_path, port, *options, user="operator"):
    """A whole run of the job by `user`, mailing through the server at `port`."""
    (tmp_path / "reach.py").write_text(SCRIPT)
    (tmp_path / "mailjob.py").write_text(JOB)
    configuration = tmp_path / "zelkor.yaml"
    configuration.write_text(textwrap.dedent(f"""\
        email:
          smtp:
            host: {LOOPBACK}
            port: {port}
        """))
    return whole_run.run_job(
        str(tmp_path / "mailjob.py"), "--sabrin-dir", str(tmp_path / "run"),
        "--zelkor-configuration", str(configuration), *options, cwd=tmp_path,
        env={"LOGNAME": user, "USER": user})


# The subject holds the user's name: its length decides whether and where the header
# is folded (not at all, right after its name, within the value).
@pytest.mark.parametrize("user", ["ops", "operator", "night-shift-operator-of-lab-7"])
def test_a_run_mails_its_report(tmp_path, smtp_server, user):
    done = run_job(tmp_path, smtp_server.port, "--mail-to", "bob@lab.example", "--mail-html",
                   user=user)
    assert done.returncode == 0, done.stdout + done.stderr
    [envelope] = smtp_server.envelopes
    assert envelope.rcpt_tos == ["bob@lab.example"]
    [message] = smtp_server.messages
    assert subject_of(message) == (
        f"Zelkor Report - job: mailjob by: {user}, total: 1 (P:1, PX:0, F:0 ...)")
    body = text_part(message)
    assert body.startswith(banner("Ombrel Report") + "\n")
    for line in ("    Name         : mailjob", "    Result       : PASSED",
                 "Total Tasks    : 1 ", "Success Rate   : 100.00 %"):
        assert f"\n{line}\n" in body
    assert "<td>mailjob</td>" in html_part(message)


def test_no_server_leaves_the_run_as_it_was(tmp_path):
    done = run_job(tmp_path, free_port())
    assert done.returncode == 0, done.stdout + done.stderr
    output = done.stdout + done.stderr
    assert "zelkor.ombrel.email: Sending report email..." in output
    assert ("INFO: zelkor.ombrel.email: Missing SMTP server configuration, or failed to "
            "reach/authenticate/send mail. Result notification email failed to send.") in output
    # the cause with its traceback is for debugging
    assert "SMTP Failure Cause:" not in output


def test_no_mail_sends_nothing(tmp_path, smtp_server):
    done = run_job(tmp_path, smtp_server.port, "--no-mail")
    assert done.returncode == 0, done.stdout + done.stderr
    assert smtp_server.envelopes == []
    assert "Sending report email..." not in done.stdout + done.stderr


@pytest.mark.parametrize(
    "subject, sent",
    [
        ("Nightly {build}", "Nightly {build}"),
        ("Nightly {0}", "Nightly {0}"),
        ("Nightly {runtime.job.name", "Nightly {runtime.job.name"),
        ("Nightly {runtime.job.name}", "Nightly mailjob"),
    ],
)
def test_a_subject_that_cannot_be_filled_in_is_sent_as_written(tmp_path, smtp_server, subject, sent):
    done = run_job(tmp_path, smtp_server.port, "--mail-subject", subject)
    assert done.returncode == 0, done.stdout + done.stderr
    [message] = smtp_server.messages
    assert subject_of(message) == sent
