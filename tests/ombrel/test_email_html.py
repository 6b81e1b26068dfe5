"""The e-mail message of a report: its keywords and the HTML body with its sections."""

import logging
import os

import jinja2
import pytest

from email_support import make_runtime
from zelkor.datastructures import OrderableDict
from zelkor.ombrel import email
from zelkor.ombrel.email import ExceptionEmailReport, TextEmailReport

MARKER = "<!--^-->"


def section_block(title, text):
    return f'<div class="section">\n<h2>{title}</h2>\n<pre>{text}</pre>\n</div>\n'


def report_with(*sections):
    report = TextEmailReport(make_runtime())
    for title, text in sections:
        report.contents[title] = text
    return report


def html_of(report):
    return report.create_email("alice", ["bob"], True).html_body


def after_marker(html):
    return html[html.index(MARKER) + len(MARKER):]


@pytest.mark.parametrize("mailhtml", [False, None, ""])
def test_no_html_body_unless_asked(mailhtml):
    attachment = ["/runs/nightly.zip"]
    report = TextEmailReport(make_runtime(), attachment=attachment)
    report.custom_template = "/nonexistent/template.html"
    message = report.create_email(None, "bob,carol", mailhtml, default_domain="lab.example")
    assert message.html_body == ""
    assert message.html_email is mailhtml
    assert (message.from_email, message.to_email) == (None, "bob,carol")
    assert message.attachments is attachment
    assert message.default_domain == "lab.example"
    assert message.subject == report.format_subject()
    assert message.body == report.format_content()


def test_page_of_the_default_content_shows_the_run():
    html = html_of(report_with())
    assert after_marker(html).lstrip().startswith("<h2>Environment</h2>")
    for shown in ("<td>nightly</td>", "<td>PASSED</td>", "<td>alice</td>",
                  "<td>/runs/nightly.zip</td>", "<td>100.00 %</td>"):
        assert shown in html
    assert '<div class="section">' not in html


def test_page_heads_the_counts_as_the_text_body_does():
    # job.results counts testcases, as the text body's "Overall Stats" says: a column
    # headed "Tasks" read 9 for a job of 6 tasks
    report = report_with()
    html, text = html_of(report), report.format_content()
    assert "Overall Stats" in text and "Section Stats" in text
    assert "<tr><th></th><th>Overall</th><th>Sections</th></tr>" in html
    assert "<th>Tasks</th>" not in html


def test_page_escapes_what_the_run_gives():
    report = report_with()
    report.runtime.job.name = "<b>nightly</b>"
    assert "<td>&lt;b&gt;nightly&lt;/b&gt;</td>" in html_of(report)


def test_extra_sections_follow_the_marker_last_first():
    html = html_of(report_with(("A", "first"), ("B", "second")))
    assert after_marker(html).startswith(section_block("B", "second") + section_block("A", "first"))
    assert html.index("<h2>Environment</h2>") > html.index(section_block("A", "first"))


@pytest.mark.parametrize(
    "title, block",
    [
        ("Topology", '<div class="section topology">\n<h2>Topology</h2>\n<pre>r1 -- r2</pre>\n</div>\n'),
        ("topology", section_block("topology", "r1 -- r2")),
    ],
)
def test_topology_section_has_its_own_block(title, block):
    assert after_marker(html_of(report_with((title, "r1 -- r2")))).startswith(block)


def test_section_text_is_inserted_verbatim_but_escaped():
    title = "!!! Exception in Task - <Task-1> !!!"
    text = "{runtime.job.name} failed: <script>alert('x')</script> & more"
    report = report_with((title, text))
    message = report.create_email("alice", "bob", True)
    assert after_marker(message.html_body).startswith(section_block(
        "!!! Exception in Task - &lt;Task-1&gt; !!!",
        "{runtime.job.name} failed: &lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt; &amp; more"))
    assert "<script>" not in message.html_body
    # the text body keeps the section as formatted, markup and all
    assert message.body.endswith("\nnightly failed: <script>alert('x')</script> & more")


def test_default_content_is_read_at_the_call(monkeypatch):
    report = report_with(("Late", "text"))
    monkeypatch.setitem(email.DEFAULT_CONTENT, "Late", "x")
    assert '<div class="section">' not in html_of(report)


@pytest.fixture
def custom_dir(tmp_path):
    (tmp_path / "extending.html").write_text(
        '{% extends "email_template.html" %}'
        "{% block summary %}<p>custom for {{ runtime.job.name }}</p>{% endblock %}")
    (tmp_path / "plain.html").write_text("<p>no parent</p>")
    return tmp_path


def test_custom_template_extending_the_page(custom_dir, caplog):
    report = report_with(("A", "first"))
    report.custom_template = str(custom_dir / "extending.html")
    html = html_of(report)
    assert after_marker(html).startswith(section_block("A", "first") + "<p>custom for nightly</p>")
    assert "Did not find an extend tag" not in caplog.text


def test_custom_template_without_extends_falls_back_to_the_page(custom_dir, caplog):
    report = report_with()
    report.custom_template = str(custom_dir / "plain.html")
    with caplog.at_level(logging.WARNING, logger="zelkor.ombrel.email"):
        html = html_of(report)
    assert "<h2>Environment</h2>" in html and "no parent" not in html
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("zelkor.ombrel.email", logging.WARNING, "Did not find an extend tag in customtemplate.")]

    # a page template beside the custom template wins over the module's
    (custom_dir / "email_template.html").write_text("<p>local page for {{ runtime.job.name }}</p>")
    assert html_of(report) == "<p>local page for nightly</p>"


def test_custom_template_named_with_a_backslash(custom_dir):
    (custom_dir / "extending.html").rename(custom_dir / "mine.html")
    (custom_dir / "win\\mine.html").write_text("{% extends %}")
    report = report_with()
    report.custom_template = str(custom_dir / "win\\mine.html")
    assert "<p>custom for nightly</p>" in html_of(report)


def test_missing_custom_template_is_an_error(tmp_path):
    report = report_with()
    report.custom_template = str(tmp_path / "gone.html")
    with pytest.raises(FileNotFoundError):
        html_of(report)


def test_crash_report_has_an_html_body():
    try:
        raise ValueError("bad <value>")
    except ValueError:
        report = ExceptionEmailReport(make_runtime())
    message = report.create_email("alice", "bob", True)
    assert message.body == report.format_content()
    block = after_marker(message.html_body)
    assert block.startswith('<div class="section">\n<h2>!!! Exception Occurred !!!</h2>\n<pre>'
                            "!!! an unhandled exception has interrupted execution !!!\n")
    assert "ValueError: bad &lt;value&gt;\n</pre>" in block


def test_crash_report_html_before_the_job_exists():
    runtime = make_runtime()
    runtime.job = None
    report = ExceptionEmailReport(runtime, contents=(KeyError, KeyError("x"), None))
    html = report.create_email("alice", "bob", True).html_body
    assert "KeyError: &#x27;x&#x27;" in html and "Job Information" not in html


@pytest.fixture
def template_dir(tmp_path, monkeypatch):
    """Templates read from a directory of the test's own."""
    directory = tmp_path / "templates"
    directory.mkdir()
    monkeypatch.setattr(email, "__file__", str(tmp_path / os.path.basename(email.__file__)))
    return directory


@pytest.mark.parametrize(
    "files, sections, error",
    [
        # no marker in the page: accepted without sections, an error with them
        ({"email_template.html": "page", "custom_section.html": "", "custom_topology.html": ""},
         [("A", "a")], ValueError),
        ({"email_template.html": "^...page", "custom_section.html": "{title}",
          "custom_topology.html": ""}, [("A", "a")], KeyError),
        ({"email_template.html": "page", "custom_section.html": ""}, [], FileNotFoundError),
        ({"custom_section.html": "", "custom_topology.html": ""}, [], jinja2.TemplateNotFound),
    ],
    ids=["no marker", "bad block", "missing block", "missing page"],
)
def test_template_errors_propagate(template_dir, files, sections, error):
    for name, text in files.items():
        (template_dir / name).write_text(text)
    with pytest.raises(error):
        html_of(report_with(*sections))


def test_page_without_marker_is_fine_without_sections(template_dir):
    for name, text in {"email_template.html": "page of {{ runtime.job.name }}",
                       "custom_section.html": "", "custom_topology.html": ""}.items():
        (template_dir / name).write_text(text)
    assert html_of(report_with()) == "page of nightly"
