"""Random fault injection: whole `zelkor run job` runs, each with one to three faults
drawn from the families below, and a check that every output of a run agrees with its
exit status and that every file it wrote parses strictly.

    python tools/fault_injection.py [--runs N] [--seed S] [--workers W]

A run's outputs: its exit status; results.json (strict JSON), ResultsDetails.xml and
ResultsSummary.xml; xunit.xml and report.html (--xunit); the HTML log view
(--html-logs); rerun.results (YAML); the mail, caught by an SMTP server of this
process. Each says passed exactly when the status is 0, report.html's counts are those
of results.json, and a promised file that is missing is named on the console. Faults
that fail a run make its status non-zero. Runs that mount a full disk need root; as
another user that family is left out. Prints one line for each run that disagrees, and
the figures; exits 1 when any run disagreed.
"""

from __future__ import annotations

import argparse
import asyncio
import concurrent.futures
import dataclasses
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import xml.etree.ElementTree as ET

import yaml

PASSING = ("passed", "passx")
RUN_TIMEOUT = 240  # seconds: a run still going then counts as a disagreement
STARTED = "started"  # the file a task makes once it sleeps, for the stops

# ---------------------------------------------------------------- the faults

# What a testcase's test does, by fault: code in the test method.
ACTIONS = {
    "pass": "pass",
    "passx": "self.passx('injected passx')",
    "failed": "self.failed('injected failure')",
    "errored": "self.errored('injected error')",
    "skipped": "self.skipped('injected skip')",
    "blocked": "self.blocked('injected block')",
    "aborted": "self.aborted('injected abort')",
    "raise": "raise LookupError('injected exception')",
    "os_exit": "os._exit({code})",
    "sigsegv": "os.kill(os.getpid(), signal.SIGSEGV)",
    "sigkill": "os.kill(os.getpid(), signal.SIGKILL)",
    "sleep": "started(); time.sleep(60)",
    "big": "assert False, big_text({size})",
}
# Results of a testcase that fail a run.
FAILING_ACTIONS = ("failed", "errored", "blocked", "aborted", "raise", "os_exit", "sigsegv",
                   "sigkill", "big")


@dataclasses.dataclass
class Plan:
    """One run: what its job file, test script, plugins and surroundings do."""

    number: int
    faults: list[str] = dataclasses.field(default_factory=list)
    tests: list[str] = dataclasses.field(default_factory=lambda: ["pass", "pass"])
    placed: set[int] = dataclasses.field(default_factory=set)  # testcases a fault took
    tasks: int = 1
    shared_ids: bool = False
    max_runtime: int | None = None
    ending: str = ""  # code after the tasks, at the end of main()
    exit_code: object = "none"  # "none": no sys.exit; else its code
    plugin_faults: dict[str, str] = dataclasses.field(default_factory=dict)
    plugin_order: int = 200
    retry: list[str] | None = None  # the outcome of each attempt of the retried testcase
    smtp: str = "up"  # up, down or slow
    kill_report_server: bool = False
    full_disk: bool = False
    stop: int | None = None  # the signal sent once a task sleeps
    must_fail: bool = False


def place(rng, plan, action):
    """Gives a testcase no other fault took the action: one of the two the script has,
    or one more."""
    free = [number for number in range(len(plan.tests)) if number not in plan.placed]
    number = rng.choice(free) if free else len(plan.tests)
    if number == len(plan.tests):
        plan.tests.append("pass")
    plan.tests[number] = action
    plan.placed.add(number)


def section_result(rng, plan):
    action = rng.choice(["pass", "passx", "failed", "errored", "skipped", "blocked", "aborted"])
    place(rng, plan, action)
    plan.must_fail |= action in FAILING_ACTIONS


def exception(rng, plan):
    place(rng, plan, "raise")
    plan.must_fail = True


def task_exit(rng, plan):
    place(rng, plan, "os_exit")
    plan.must_fail = True


def segfault(rng, plan):
    place(rng, plan, "sigsegv")
    plan.must_fail = True


def task_killed(rng, plan):
    place(rng, plan, "sigkill")
    plan.must_fail = True


def max_runtime(rng, plan):
    place(rng, plan, "sleep")
    plan.max_runtime = 2
    plan.must_fail = True


def jobfile_exit(rng, plan):
    plan.exit_code = rng.choice([None, 0, 1, 3, "over and out"])
    plan.must_fail |= plan.exit_code not in (None, 0)


def jobfile_exception(rng, plan):
    plan.ending = "    raise ValueError('injected failure of the job file')\n"
    plan.must_fail = True


def plugin_fault(stage):
    def inject(rng, plan):
        plan.plugin_faults[stage] = rng.choice(["raise", "exit", "exit0"])
        plan.plugin_order = rng.choice([5, 80, 200])  # before, among, after the report files
        plan.must_fail = True

    inject.__name__ = f"plugin_{stage}"
    return inject


def retries(rng, plan):
    plan.retry = [rng.choice(["fail", "pass", "skip the test", "skip", "block"])
                  for _ in range(rng.randint(2, 3))]
    plan.must_fail |= retried_testcase_fails(plan.retry)


def retried_testcase_fails(outcomes):
    """Whether a testcase whose attempts go as `outcomes` fails, retried on failure as
    often as there are outcomes: it passes once an attempt passes; a retry that ends
    otherwise (skipped, blocked, a passed setup beside a skipped test) keeps the
    failure that asked for it."""
    for number, outcome in enumerate(outcomes):
        if outcome == "pass":
            return False
        if outcome != "fail":
            # a first attempt that is skipped, or tests nothing, fails nothing
            return number > 0 or outcome == "block"
    return True


def shared_task_ids(rng, plan):
    plan.tasks = 2
    plan.shared_ids = True


def big_message(rng, plan):
    place(rng, plan, "big")
    plan.must_fail = True


def smtp_trouble(rng, plan):
    plan.smtp = rng.choice(["down", "slow"])


def report_server_killed(rng, plan):
    plan.kill_report_server = True
    plan.must_fail = True


def full_disk(rng, plan):
    plan.full_disk = True
    plan.must_fail = True


def stop(rng, plan):
    place(rng, plan, "sleep")
    plan.stop = rng.choice([signal.SIGINT, signal.SIGTERM])
    plan.must_fail = True


FAMILIES = [section_result, exception, task_exit, segfault, task_killed, max_runtime,
            jobfile_exit, jobfile_exception, plugin_fault("pre_job"), plugin_fault("pre_task"),
            plugin_fault("post_task"), plugin_fault("post_job"), retries, shared_task_ids,
            big_message, smtp_trouble, report_server_killed, full_disk, stop]


def make_plan(rng, number, families):
    plan = Plan(number)
    for family in rng.sample(families, rng.randint(1, 3)):
        plan.faults.append(family.__name__)
        family(rng, plan)
    if plan.stop is not None and plan.max_runtime is not None:
        plan.max_runtime = None  # the stop comes first
    return plan


# ---------------------------------------------------------------- the files of a run

PLUGINS = '''
import os
import sys

from zelkor.ombrel.plugins.bases import BasePlugin


def fault(stage):
    how = os.environ.get("FAULT_" + stage.upper())
    if how == "raise":
        raise RuntimeError("injected failure in " + stage)
    if how == "exit":
        sys.exit(3)
    if how == "exit0":
        sys.exit(0)


class Faulty(BasePlugin):
    def pre_job(self, job):
        fault("pre_job")

    def pre_task(self, task):
        fault("pre_task")

    def post_task(self, task):
        fault("post_task")

    def post_job(self, job):
        fault("post_job")
'''

SCRIPT = '''
import os
import signal
import time

from zelkor import morvit

HERE = os.path.dirname(os.path.abspath(__file__))


def started():
    open(os.path.join(HERE, "started"), "w").close()


def big_text(size):
    # non-ASCII text of `size` bytes, with control characters
    piece = "déjà vu, \\u043e\\u0448\\u0438\\u0431\\u043a\\u0430, 故障 \\x1b[31m\\x00 "
    return (piece * (size // len(piece.encode()) + 1))[:size // 2]


def attempt(outcomes):
    counter = os.path.join(HERE, "attempts")
    with open(counter, "a+") as stream:
        stream.seek(0)
        number = len(stream.read())
        stream.write("+")
    return outcomes[min(number, len(outcomes) - 1)]
'''

TESTCASE = '''

class Case{number}(morvit.Testcase):
    @morvit.test
    def check(self):
        {action}
'''

RETRIED = '''

class Retried(morvit.Testcase):
    @morvit.setup
    def prepare(self):
        self.outcome = attempt({outcomes!r})
        if self.outcome == "skip":
            self.skipped("injected skip of the setup")
        if self.outcome == "block":
            self.blocked("injected block of the setup")

    @morvit.test
    def check(self):
        if self.outcome == "skip the test":
            self.skipped("injected skip of the test")
        assert self.outcome != "fail", "injected failure of an attempt"
'''

JOBFILE = '''
import os
import signal
import sys
import time

import zelkor.ombrel
from zelkor.ombrel import Task

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    tasks = []
    for number in range({tasks}):
        task = Task(testscript=os.path.join(HERE, "script.py"), taskid={taskid})
        task.start()
        tasks.append(task)
{kill}
    for task in tasks:
        task.wait({wait})
{fill}{ending}{exit}'''

KILL_REPORT_SERVER = '''    time.sleep(0.5)
    server = zelkor.ombrel.runtime.reporter.server._process
    if server is not None:
        os.kill(server.pid, signal.SIGKILL)
'''

FILL_THE_DISK = '''    with open(os.path.join(zelkor.ombrel.runtime.directory, "filler"), "wb") as stream:
        try:
            while True:
                stream.write(b"x" * 65536)
                stream.flush()
        except OSError:
            pass
'''


def write(directory, name, text):
    path = os.path.join(directory, name)
    with open(path, "w", encoding="utf-8") as stream:
        stream.write(text)
    return path


def script_text(plan, rng):
    text = SCRIPT
    for number, action in enumerate(plan.tests):
        code = ACTIONS[action].format(code=rng.choice([0, 1, 7]),
                                      size=rng.randint(1, 5) * 1024 * 1024)
        text += TESTCASE.format(number=number, action=code)
    if plan.retry is not None:
        text += RETRIED.format(outcomes=plan.retry)
    return text


def jobfile_text(plan):
    exit_code = "" if plan.exit_code == "none" else f"    sys.exit({plan.exit_code!r})\n"
    return JOBFILE.format(
        tasks=plan.tasks, taskid='"shared"' if plan.shared_ids else "None",
        kill=KILL_REPORT_SERVER if plan.kill_report_server else "",
        wait=f"max_runtime={plan.max_runtime}" if plan.max_runtime else "",
        fill=FILL_THE_DISK if plan.full_disk else "", ending=plan.ending, exit=exit_code)


def plugin_configuration(directory, order):
    from zelkor.ombrel.plugin_configuration import DEFAULT_PLUGIN_CONFIGURATION

    with open(DEFAULT_PLUGIN_CONFIGURATION) as stream:
        configuration = yaml.safe_load(stream)
    configuration["plugins"]["Faulty"] = {"enabled": True, "order": order,
                                          "class": "fault_plugins.Faulty", "kwargs": {}}
    return write(directory, "plugins.yaml", yaml.safe_dump(configuration))


# ---------------------------------------------------------------- the mail


class MailSink:
    """SMTP servers on loopback: one that takes every message at once, one that takes
    its time; messages are kept by their recipient (each run mails its own)."""

    def __init__(self):
        from aiosmtpd.controller import Controller

        self.messages = {}
        self._lock = threading.Lock()
        sink = self

        class Handler:
            def __init__(self, delay):
                self.delay = delay

            async def handle_DATA(self, server, session, envelope):
                await asyncio.sleep(self.delay)
                with sink._lock:
                    for recipient in envelope.rcpt_tos:
                        sink.messages.setdefault(recipient, []).append(envelope.content)
                return "250 Message accepted"

        self._controllers = {}
        for mode, delay in (("up", 0), ("slow", 3)):
            controller = Controller(Handler(delay), hostname="127.0.0.1", port=free_port())
            controller.start()
            self._controllers[mode] = controller
        self.ports = {mode: controller.port for mode, controller in self._controllers.items()}
        self.ports["down"] = free_port()  # nothing listens there

    def mails_to(self, recipient):
        import email
        import email.policy

        with self._lock:
            contents = list(self.messages.get(recipient, []))
        mails = []
        for content in contents:
            message = email.message_from_bytes(content.replace(b"\r\n", b"\n"),
                                               policy=email.policy.default)
            part = message.get_body(("plain",)) if message.is_multipart() else message
            mails.append(part.get_content())
        return mails

    def close(self):
        for controller in self._controllers.values():
            controller.stop()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


# ---------------------------------------------------------------- one run


def run_one(plan, rng_seed, sink, root):
    """Runs the plan; gives the disagreements found (texts)."""
    rng = random.Random(rng_seed)
    workdir = tempfile.mkdtemp(prefix=f"fi{plan.number}-", dir=root)
    run_dir = os.path.join(workdir, "run")
    mounted = False
    try:
        if plan.full_disk:
            os.mkdir(run_dir)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,mode=0755", "tmpfs", run_dir],
                           check=True, capture_output=True)
            mounted = True
        write(workdir, "fault_plugins.py", PLUGINS)
        write(workdir, "script.py", script_text(plan, rng))
        jobfile = write(workdir, "job.py", jobfile_text(plan))
        recipient = f"run{plan.number}@lab.example"
        configuration = write(workdir, "zelkor.yaml", textwrap.dedent(f"""\
            email:
              smtp:
                host: 127.0.0.1
                port: {sink.ports[plan.smtp]}
            """))
        options = ["--xunit", "--html-logs"]
        if plan.retry is not None:
            options += ["--retry", f"retries={len(plan.retry) - 1}", "retry_wait=0"]
        command = [sys.executable, "-m", "zelkor", "run", "job", jobfile, "--sabrin-dir", run_dir,
                   "--plugin-config", plugin_configuration(workdir, plan.plugin_order),
                   "--zelkor-configuration", configuration, "--mail-to", recipient, *options]
        env = dict(os.environ, PYTHONPATH=workdir,
                   **{f"FAULT_{stage.upper()}": how for stage, how in plan.plugin_faults.items()})
        status, output = execute(command, workdir, env, plan.stop)
        return check(plan, status, output, run_dir, sink.mails_to(recipient) if plan.smtp != "down"
                     else None)
    finally:
        if mounted:
            subprocess.run(["umount", "--lazy", run_dir], check=False)
        shutil.rmtree(workdir, ignore_errors=True)


def execute(command, workdir, env, stop_signal):
    process = subprocess.Popen(command, cwd=workdir, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, start_new_session=True)
    reader = concurrent.futures.ThreadPoolExecutor(1).submit(process.stdout.read)
    deadline = time.monotonic() + RUN_TIMEOUT
    if stop_signal is not None:
        marker = os.path.join(workdir, STARTED)
        while not os.path.exists(marker) and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        if process.poll() is None:
            os.killpg(process.pid, stop_signal)  # Ctrl+C at a terminal, a build server's abort
    try:
        status = process.wait(timeout=max(1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        status = None
    return status, reader.result().decode("utf-8", "backslashreplace")


# ---------------------------------------------------------------- the check


def strict_json(text):
    def refuse(constant):
        raise ValueError(f"{constant} is not JSON")

    return json.loads(text, parse_constant=refuse)


def read(path):
    with open(path, encoding="utf-8") as stream:
        return stream.read()


def check(plan, status, output, run_dir, mails):
    """The disagreements between the run's outputs and its exit status."""
    if status is None:
        return [f"no end within {RUN_TIMEOUT} seconds"]
    problems = []
    passed = status == 0
    if plan.must_fail and passed:
        problems.append("exit status 0 though a fault fails the run")
    # the job file's exit code, when its main() reaches its end
    reaches_exit = (not plan.ending and plan.max_runtime is None and plan.stop is None
                    and "pre_job" not in plan.plugin_faults)
    if reaches_exit and isinstance(plan.exit_code, int) and plan.exit_code > 1:
        if status != plan.exit_code:
            problems.append(f"exit status {status}, not the job file's code {plan.exit_code}")

    def says(name, passing):
        if passing != passed:
            problems.append(f"{name} says {'passed' if passing else 'not passed'}, "
                            f"the exit status {status}")

    files = {}
    for name, reader in (("results.json", strict_json), ("ResultsDetails.xml", ET.fromstring),
                         ("ResultsSummary.xml", ET.fromstring), ("xunit.xml", ET.fromstring),
                         ("report.html", str), ("TaskLog.job.html", str),
                         ("rerun.results", yaml.safe_load)):
        path = os.path.join(run_dir, name)
        if not os.path.exists(path):
            if not [line for line in output.splitlines() if name in line and "not written" in line]:
                problems.append(f"{name} is missing and named nowhere on the console")
            continue
        try:
            files[name] = reader(read(path))
        except Exception as error:  # a file that does not parse strictly
            problems.append(f"{name} does not parse: {type(error).__name__}: {error}"[:300])
    if "results.json" in files:
        result = files["results.json"].get("result")
        says("results.json", isinstance(result, dict) and result.get("__result__") in PASSING)
    for name in ("ResultsDetails.xml", "ResultsSummary.xml"):
        if name in files:
            root = files[name]
            says(name, (root.get("result") or root.findtext("result") or "") in PASSING)
    if "xunit.xml" in files:
        failures = sum(int(suite.get(kind, 0)) for suite in files["xunit.xml"].iter("testsuite")
                       for kind in ("failures", "errors"))
        says("xunit.xml", failures == 0)
    if "report.html" in files:
        if not files["report.html"].endswith("</table>"):
            problems.append("report.html is cut short")
        if "results.json" in files:
            shown = {letter: int(count) for letter, count in
                     re.findall(r"\b(Px|P|F|S|B|E|A): (\d+)", files["report.html"])}
            summary = files["results.json"]["summary"]
            counted = {"P": summary["passed"], "Px": summary["passx"], "F": summary["failed"],
                       "S": summary["skipped"], "B": summary["blocked"],
                       "E": summary["errored"], "A": summary["aborted"]}
            if shown != counted:
                problems.append(f"report.html counts {shown}, results.json {counted}")
    if "TaskLog.job.html" in files:
        found = re.findall(r"<th>Result</th><td[^>]*>([^<]*)</td>", files["TaskLog.job.html"])
        says("the HTML log view", bool(found) and found[0].lower() in PASSING)
    if "rerun.results" in files and not isinstance(files["rerun.results"], dict):
        problems.append("rerun.results holds no mapping")
    if mails is not None:
        if len(mails) != 1:
            problems.append(f"{len(mails)} mails, not one")
        for mail in mails[:1]:
            found = re.findall(r"^    Result       : (\S+)", mail, re.MULTILINE)
            says("the mail", bool(found) and found[0].lower() in PASSING)
    return problems


# ---------------------------------------------------------------- many runs


def inject(runs, seed, workers, out=sys.stdout):
    """Makes `runs` runs from `seed`; prints each disagreement and the figures; gives
    the number of runs that disagreed."""
    rng = random.Random(seed)
    families = [family for family in FAMILIES
                if family is not full_disk or os.geteuid() == 0]
    plans = [(make_plan(rng, number, families), rng.randrange(2**32)) for number in range(runs)]
    sink = MailSink()
    root = tempfile.mkdtemp(prefix="zfi")  # short: a run's report socket lives in it
    started = time.monotonic()
    failed = 0
    try:
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            done = {pool.submit(run_one, plan, run_seed, sink, root): plan
                    for plan, run_seed in plans}
            for future in concurrent.futures.as_completed(done):
                plan = done[future]
                try:
                    problems = future.result()
                except Exception as error:
                    problems = [f"the run could not be made: {type(error).__name__}: {error}"]
                if problems:
                    failed += 1
                    print(f"run {plan.number} ({', '.join(plan.faults)}): " + "; ".join(problems),
                          file=out, flush=True)
    finally:
        sink.close()
        shutil.rmtree(root, ignore_errors=True)
    print(f"{runs} runs from seed {seed} ({len(families)} fault families, {workers} at once) "
          f"in {time.monotonic() - started:.0f} s: {runs - failed} agreed, {failed} did not",
          file=out, flush=True)
    return failed


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=600, help="runs to make (default 600)")
    parser.add_argument("--seed", type=int, default=34, help="the random seed (default 34)")
    parser.add_argument("--workers", type=int, default=4, help="runs at once (default 4)")
    args = parser.parse_args(argv)
    return 1 if inject(args.runs, args.seed, args.workers) else 0


if __name__ == "__main__":
    sys.exit(main())
