"""A whole `zelkor run job` run whose texts hold bytes that are no UTF-8 (a device's
output, a job's error): every output shows such a byte alike, as ``\\xff``,
and every file stays strictly readable."""

import glob
import os

from verdict_support import run_job

SHOWN = "\\xff"

# The job reads the report's details while the run goes on, then fails with a text
# that holds a byte that is no UTF-8.
JOB_READING_THE_REPORT = '''
import os

import zelkor.ombrel
from zelkor.ombrel import Task

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    task = Task(testscript=os.path.join(HERE, "script.py"), taskid="Task-1")
    task.start()
    task.wait()
    [task] = zelkor.ombrel.runtime.job.details()["tasks"]
    reason = task["sections"][0]["sections"][1]["result"].reason
    with open(os.path.join(HERE, "read live"), "w", encoding="ascii", errors="backslashreplace") as stream:
        stream.write(reason)
    raise RuntimeError(b"the lab said \\xff".decode("utf-8", "surrogateescape"))
'''


def _text(path):
    with open(path, encoding="utf-8") as stream:  # strict: a lone surrogate fails it
        return stream.read()


def test_an_undecodable_byte_is_shown_alike_in_every_output(workdir, mail_sink):
    run = run_job(workdir, mail_sink, "", "garbled", jobfile_text=JOB_READING_THE_REPORT,
                  options=("--html-logs", "--xunit-include-logs"))
    run.assert_not_passed()
    assert "UnicodeEncodeError" not in run.output and "Logging error" not in run.output
    assert f"the lab said {SHOWN}" in run.output

    reason = _text(os.path.join(workdir, "read live"))
    assert reason.endswith(f"port {SHOWN}")
    [task] = run.results["tasks"]
    assert task["sections"][0]["sections"][1]["result"].reason == reason
    [job_error] = run.results["details"]
    assert job_error.endswith(f"RuntimeError: the lab said {SHOWN}")
    assert f"port {SHOWN}" in run.details_text()
    assert f"the lab said {SHOWN}" in run.mail

    [page] = glob.glob(os.path.join(run.run_dir, "TaskLog.*.html"))
    outputs = {"task log": run.path("TaskLog.Task-1"), "job log": run.path("JobLog.verdict_job"),
               "HTML log view": page, "xunit.xml": run.path("xunit.xml")}
    for name, path in outputs.items():
        text = _text(path)
        assert f"port {SHOWN}" in text or f"the lab said {SHOWN}" in text, name
        assert "udcff" not in text.lower(), name
