"""The HTML log view and the xunit files of a whole `zelkor run job`, with the runner's
own plugin configuration."""

import os
import textwrap
import xml.etree.ElementTree as ET

import pytest

from html_page import Page

from helpers.whole_run import run_job

SCRIPT = """
    import logging

    from zelkor import morvit

    log = logging.getLogger(__name__)


    class Markup(morvit.Testcase):
        @morvit.test
        def shows(self):
            log.info("device said <script>alert(1)</script> & left")

        @morvit.test
        def fails(self):
            assert False, "<b>bold</b> failure"
"""

JOBFILE = """
    import os

    from zelkor.ombrel import run


    def main():
        run(testscript=os.path.join(os.path.dirname(os.path.abspath(__file__)), "markup.py"))
"""


@pytest.fixture
def job(tmp_path):
    for name, text in (("markup.py", SCRIPT), ("markup_job.py", JOBFILE)):
        (tmp_path / name).write_text(textwrap.dedent(text))
    return tmp_path / "markup_job.py"


def run_failing_job(job, *options):
    done = run_job(str(job), "--no-mail", "--sabrin-dir", "here", *options, cwd=job.parent)
    assert done.returncode == 1, done.stdout + done.stderr  # one testcase fails
    return job.parent / "here"


def test_options_are_on_the_command_line(job):
    done = run_job("--help", cwd=job.parent)
    assert done.returncode == 0, done.stderr
    for title, option in (("HTML Logging", "--html-logs [DIR]"), ("xUnit", "--xunit [DIR]")):
        assert f"\n{title}:\n  {option}" in done.stdout
    assert "--xunit-include-logs" in done.stdout


def test_without_the_options_neither_file_is_made(job):
    run_dir = run_failing_job(job)
    assert not [name for name in os.listdir(run_dir) if name.endswith((".html", "xunit.xml"))]


def test_page_and_xunit_files_of_a_run(job):
    run_dir = run_failing_job(job, "--html-logs", "views", "--xunit", "out", "--xunit-include-logs")
    workdir = job.parent

    page_text = (run_dir / "TaskLog.markup_job.html").read_text()
    assert (workdir / "views" / "TaskLog.markup_job.html").read_text() == page_text
    page = Page(page_text)
    assert "script" not in page.tags and "b" not in page.tags
    shown = [text for _, text in page.boxes if "device said" in text]
    assert len(shown) == 1 and "device said <script>alert(1)</script> & left\n" in shown[0]

    for name in ("xunit.xml", "report.html"):
        assert (workdir / "out" / name).read_bytes() == (run_dir / name).read_bytes()
    (suite,) = ET.parse(run_dir / "xunit.xml").getroot()
    assert suite.get("name") == "1_markup.py"
    cases = {case.get("name"): case for case in suite}
    (markup,) = [case for name, case in cases.items() if name.endswith("_Markup")]
    assert markup.find("failure").get("message") == "Test failed"
    assert "device said <script>alert(1)</script> & left" in markup.find("system-out").text
    assert "<b>bold</b> failure" in markup.find("system-out").text


@pytest.mark.parametrize("directory", ["here", "link"])
def test_report_files_asked_into_the_run_directory_are_already_there(job, directory):
    (job.parent / "link").symlink_to("here")
    run_dir = run_failing_job(job, "--html-logs", directory, "--xunit", directory)
    names = os.listdir(run_dir)
    assert {"TaskLog.markup_job.html", "xunit.xml", "report.html"} <= set(names)
    assert "Traceback" not in (run_dir / "JobLog.markup_job").read_text()


def test_the_html_view_never_replaces_a_task_log(job):
    text = job.read_text().replace('"markup.py"))', '"markup.py"), taskid="markup_job.html")')
    job.write_text(text)
    run_dir = run_failing_job(job, "--html-logs")
    task_log = (run_dir / "TaskLog.markup_job.html").read_text()
    assert "device said <script>alert(1)</script> & left" in task_log
    assert "<!DOCTYPE" not in task_log
    assert "<!DOCTYPE html>" in (run_dir / "TaskLog.markup_job.view.html").read_text()


def test_a_jobfile_reached_through_a_linked_directory(job):
    workdir = job.parent
    (workdir / "jobs").symlink_to(workdir)
    done = run_job(str(workdir / "jobs" / job.name), "--no-mail", "--sabrin-dir", str(workdir),
                   cwd=workdir)
    assert done.returncode == 1, done.stdout + done.stderr  # the failing testcase alone
    assert "SameFileError" not in done.stdout + done.stderr
    assert (workdir / "results.json").exists()
