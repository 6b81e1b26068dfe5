"""Whole `zelkor run job` runs for verdict tests: the job, script and plugin files a
run is made of, and `Run`, which reads every output a run leaves."""

import json
import os
import signal
import time
import xml.etree.ElementTree as ET

import yaml

from email_support import LOOPBACK, text_part
from entry_support import write
from zelkor.ombrel.plugin_configuration import DEFAULT_PLUGIN_CONFIGURATION
from zelkor.reporter.output import read_results

from helpers.whole_run import RUN_TIMEOUT, finish, start_job

PASSING = ("passed", "passx")


# ---------------------------------------------------------------- the files of a job

PLUGINS = '''
import os
import time

from zelkor.morvit import MVReporter  # the engine below reports through it
from zelkor.ombrel.plugins.bases import BasePlugin
from zelkor.results import Failed


def wanted(stage):
    return os.environ.get("VERDICT_FAIL_AT") == stage


class Trouble(BasePlugin):
    """Misbehaves at the stage VERDICT_FAIL_AT names, as VERDICT_HOW says."""

    def pre_job(self, job):
        if wanted("pre_job"):
            raise RuntimeError("no lab today")

    def pre_task(self, task):
        if wanted("pre_task"):
            if os.environ["VERDICT_HOW"] == "exit":
                os._exit(0)
            if os.environ["VERDICT_HOW"] == "raise":
                raise RuntimeError("no console on the device")
            time.sleep(60)

    def post_task(self, task):
        if wanted("post_task"):
            if os.environ["VERDICT_HOW"] == "fail":
                task.result = Failed.clone(reason="the trace shows a crash")
            else:
                raise RuntimeError("trace collection failed")

    def post_job(self, job):
        if wanted("post_job"):
            raise RuntimeError("archive disk full")


class Main:
    """A test-script engine that loses its device before the script runs."""

    def run(self, testable, reporter, **kwargs):
        self.connect()

    def connect(self):
        raise ConnectionError("engine lost the device")
'''

SCRIPTS = {
    "pass": "assert True",
    "fail": "assert 1 + 1 == 3, 'arithmetic is off'",
    "raise": "raise LookupError('no such route')",
    "exit": "os._exit(0)",
    "sigkill": "os.kill(os.getpid(), signal.SIGKILL)",
    "sleep": "started(); time.sleep(60)",
    "garbled": "assert False, TEXT",
}

SCRIPT = '''
import os
import signal
import time

from zelkor import morvit

# ANSI colour codes, a NUL, and a byte that is no UTF-8, as a device's output may hold
TEXT = "\\x1b[31mlink down\\x1b[0m \\x00 " + b"port \\xff".decode("utf-8", "surrogateescape")


def started():
    open(os.environ["VERDICT_STARTED"], "w").close()


class Check(morvit.Testcase):
    @morvit.test
    def first(self):
        pass

    @morvit.test
    def second(self):
        {action}
'''

JOBFILE = '''
import os
import sys

import zelkor.ombrel
from zelkor.ombrel import Task

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    task = Task(testscript=os.path.join(HERE, "script.py"))
    task.start()
{ending}
'''

WAIT = "    task.wait({max_runtime})\n"

# Makes the installation check (`zelkor version check`) of a run refuse when
# VERDICT_CHECK_REFUSES is set; inert otherwise.
SITECUSTOMIZE = """
import os, sys

if sys.orig_argv[-2:] == ["version", "check"] and os.environ.get("VERDICT_CHECK_REFUSES"):
    print("refused: " + os.environ["VERDICT_CHECK_REFUSES"], flush=True)
    os._exit(1)
"""


def plugin_configuration(directory, extra_plugins=()):
    """The runner's own plugins, with one more that misbehaves on request; it comes last
    in the load order, so its post_job runs before the report files are made. Further
    classes of the plugins module (`extra_plugins`) come just before it."""
    with open(DEFAULT_PLUGIN_CONFIGURATION) as stream:
        configuration = yaml.safe_load(stream)
    for order, name in enumerate([*extra_plugins, "Trouble"], start=200 - len(extra_plugins)):
        configuration["plugins"][name] = {
            "enabled": True, "order": order, "class": f"verdict_plugins.{name}", "kwargs": {}}
    return write(directory, "plugins.yaml", yaml.safe_dump(configuration))


def strict_json(text):
    def refuse(constant):
        raise ValueError(f"{constant} is not JSON")

    return json.loads(text, parse_constant=refuse)


class Run:
    """One finished `zelkor run job` and what it left: exit status, files and mail."""

    def __init__(self, done, sink, xunit_written=True, mailed=True, reported=True):
        self.done = done
        self.status = done.returncode
        self.output = done.output
        self.run_dir = done.run_dir
        self.stop_seconds = None  # from the stop signal to the command's end
        mails = [text_part(message) for message in sink.messages]
        if mailed:
            [self.mail] = mails
        else:
            assert mails == []
            self.mail = None
        if not reported:  # False: the run wrote no report; None: whatever it wrote
            if reported is False:
                assert not os.path.isfile(self.path("results.json"))
            self.results = self.details_xml = self.summary_xml = self.xunit = None
            return
        with open(self.path("results.json"), encoding="utf-8") as stream:
            strict_json(stream.read())
        self.results = read_results(self.path("results.json"))
        self.details_xml = ET.parse(self.path("ResultsDetails.xml")).getroot()
        self.summary_xml = ET.parse(self.path("ResultsSummary.xml")).getroot()
        if xunit_written:
            self.xunit = ET.parse(self.path("xunit.xml")).getroot()
        else:
            assert not os.path.exists(self.path("xunit.xml"))
            self.xunit = None

    def path(self, name):
        return os.path.join(self.run_dir, name)

    def rerun_results(self):
        """The task records of the run's rerun.results."""
        with open(self.path("rerun.results"), encoding="ascii") as stream:
            return yaml.safe_load(stream)

    @property
    def mail_result(self):
        [line] = [line for line in self.mail.splitlines() if line.startswith("    Result       : ")]
        return line.split(": ", 1)[1]

    def mail_section(self, title):
        """The text of the mail's section of that title: the lines between its boxed
        heading and the next heading."""
        lines = self.mail.splitlines()
        start = next(number for number, line in enumerate(lines) if title in line) + 2
        end = next((number for number in range(start, len(lines))
                    if lines[number].startswith("+---")), len(lines))
        return "\n".join(lines[start:end]).strip("\n")

    def xunit_counts(self):
        return {name: sum(int(suite.get(name)) for suite in self.xunit)
                for name in ("tests", "failures", "errors", "skipped")}

    def details_text(self):
        return "\n".join(self.details_xml.itertext()) + "\n".join(
            value for element in self.details_xml.iter() for value in element.attrib.values())

    def assert_not_passed(self):
        """Exit status, every report file, xunit.xml and the mail: none says passed."""
        assert self.status != 0, self.output
        if self.results is not None:
            assert str(self.results["result"]) not in PASSING
            assert self.details_xml.get("result") not in PASSING
            summary_result = self.summary_xml.get("result") or self.summary_xml.findtext("result")
            assert summary_result not in PASSING
        if self.xunit is not None:
            counts = self.xunit_counts()
            assert counts["failures"] + counts["errors"] > 0
        if self.mail is not None:
            assert self.mail_result.lower() not in PASSING


def run_job(workdir, sink, ending, action="pass", options=(), env=None, interrupt=False,
            jobfile_text=JOBFILE, xunit_written=True, plugins=PLUGINS, extra_plugins=(),
            stop_signal=signal.SIGINT, mailed=True, reported=True, stops=1, script_text=None,
            prelude=None):
    """`interrupt`: once the run has created the file VERDICT_STARTED names, send
    `stop_signal` to its process group, as a terminal or a build server does; `stops`
    times, half a second apart. The test script is SCRIPT with the action named, or
    `script_text`; `prelude` goes to the run's command (helpers.whole_run)."""
    write(workdir, "verdict_plugins.py", plugins)
    write(workdir, "sitecustomize.py", SITECUSTOMIZE)
    write(workdir, "script.py", script_text or SCRIPT.replace("{action}", SCRIPTS[action]))
    jobfile = write(workdir, "verdict_job.py", jobfile_text.replace("{ending}", ending))
    configuration = write(workdir, "zelkor.yaml",
                          f"email:\n  smtp:\n    host: {LOOPBACK}\n    port: {sink.port}\n")
    run_dir = os.path.join(workdir, "run")
    started = os.path.join(workdir, "started")
    process = start_job(
        jobfile, "--sabrin-dir", run_dir,
        "--plugin-config", plugin_configuration(workdir, extra_plugins), "--xunit",
        "--zelkor-configuration", configuration, "--mail-to", "ci@lab.example", *options,
        cwd=workdir, env=dict(PYTHONPATH=workdir, VERDICT_STARTED=started, **(env or {})),
        prelude=prelude, start_new_session=interrupt)
    stopped_at = None
    if interrupt:
        # Ctrl+C at a terminal: SIGINT to the job's whole process group, task included
        deadline = time.monotonic() + RUN_TIMEOUT
        while not os.path.exists(started) and time.monotonic() < deadline:
            time.sleep(0.1)
        stopped_at = time.monotonic()
        for number in range(stops):
            time.sleep(0.5 if number else 0)
            os.killpg(process.pid, stop_signal)
    run = Run(finish(process), sink, xunit_written, mailed, reported)
    if stopped_at is not None:
        run.stop_seconds = time.monotonic() - stopped_at
    return run


def the_task(run):
    [task] = run.results["tasks"]
    return task
