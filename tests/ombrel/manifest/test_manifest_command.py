"""`zelkor run manifest` as users start it: from a shell, from daemons that ignore
SIGCHLD, in containers whose init reaps nothing, with bytes and hand-written manifests."""

import os
import pty
import re
import select
import shlex
import signal
import subprocess
import sys
import time

import psutil
import pytest

from manifest_driving import unshare_or_skip, wait_until

COMMAND = [sys.executable, "-m", "zelkor", "run", "manifest"]


def command_with(**timeouts):
    """The same command with the supervisor's given timeouts (seconds), such as
    MANIFEST_KILL_TIMEOUT=1."""
    settings = "".join(f"_sentrel.{name} = {value}\n" for name, value in timeouts.items())
    return [sys.executable, "-c",
            "import runpy, sys\n"
            "from zelkor.ombrel.manifest import _sentrel\n"
            f"{settings}"
            "sys.argv[0] = 'zelkor'\n"
            "runpy.run_module('zelkor', run_name='__main__')\n",
            "run", "manifest"]


def write_manifest(directory, manifest):
    with open(os.path.join(directory, b"job.tem" if isinstance(directory, bytes) else "job.tem"),
              "w") as stream:
        stream.write(manifest)


def run_manifest(directory, manifest, *args, **options):
    write_manifest(directory, manifest)
    return subprocess.run([*COMMAND, "job.tem", *args], cwd=directory, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60, **options)


def signal_mask(line):
    """The signal numbers set in a /proc/PID/status mask line such as "SigIgn: 0...1000"."""
    mask = int(line.split(":")[1], 16)
    return {number for number in range(1, 65) if mask >> (number - 1) & 1}


# ---------------------------------------------------------------- exit status

def ignore_sigchld():
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)


@pytest.mark.parametrize("command, status", [
    ("exit 3 #", 3),
    ("kill -KILL $$ #", 128 + 9),
    ("exit 0 #", 0),
])
def test_the_jobs_status_reaches_a_caller_that_ignores_sigchld(tmp_path, command, status):
    completed = run_manifest(str(tmp_path), f"command: '{command}'\n",
                             preexec_fn=ignore_sigchld)
    assert completed.returncode == status, completed.stderr


# ---------------------------------------------------------------- escalation, no reaper

# The job's init: starts the command, passes SIGINT and SIGTERM on to it and waits for it
# alone, so orphans of the namespace stay zombies, as under an init that never reaps.
NON_REAPING_INIT = (
    "import signal, subprocess, sys\n"
    "child = subprocess.Popen(sys.argv[1:])\n"
    "for signum in (signal.SIGINT, signal.SIGTERM):\n"
    "    signal.signal(signum, lambda number, frame: child.send_signal(number))\n"
    "sys.exit(child.wait())\n"
)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_job_killed_by_escalation_where_init_does_not_reap(tmp_path, signum):
    """The job's background child becomes a zombie of init once SIGKILL has ended the
    job: the group is over, and the run ends at once with the job's status."""
    unshare = unshare_or_skip()
    write_manifest(str(tmp_path),
                   "command: \"trap '' INT TERM; sleep 30 & touch ready; wait #\"\n")
    process = subprocess.Popen(
        [unshare, "--fork", "--pid", "--mount-proc", sys.executable, "-c", NON_REAPING_INIT,
         *COMMAND, "job.tem"],
        cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT)
    try:
        wait_until((tmp_path / "ready").exists, what="the job")
        init = psutil.Process(process.pid).children()[0]
        init.send_signal(signum)
        time.sleep(0.5)  # the first signal starts the shutdown, the second escalates
        init.send_signal(signum)
        begin = time.monotonic()
        output = process.communicate(timeout=30)[0].decode()
        assert process.returncode == 128 + 9, output
        assert time.monotonic() - begin < 5, "waited for the zombie"
        assert f"Additional {signum.name} received; sending SIGKILL" in output
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


# ---------------------------------------------------------------- bytes

def test_undecodable_bytes_reach_the_job_as_given(tmp_path):
    directory = os.path.join(os.fsencode(tmp_path), b"lab-\xff")
    os.mkdir(directory)
    write_manifest(directory, "command: bash -c 'printf \"%s|\" \"$@\" > args' x\n")
    completed = subprocess.run([*COMMAND, os.path.join(directory, b"job.tem"), "--", b"\xff"],
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert completed.returncode == 0, completed.stderr
    with open(os.path.join(directory, b"args"), "rb") as stream:
        assert stream.read() == b"job.py|\xff|"


# ---------------------------------------------------------------- environment values

# Each value as the manifest writes it, and as the job sees it: the shell's expansions
# inside double quotes apply, and every value stays one word.
VALUES = [
    ("$HOME_ALIAS", "home"),
    ("\\$HOME_ALIAS", "$HOME_ALIAS"),
    ("$(echo sub)", "sub"),
    ('say "hi"', 'say "hi"'),
    ('a\\"b', 'a"b'),
    ("a\\\\b", "a\\b"),
    ("back\\ slash", "back\\ slash"),
    ("trailing\\", "trailing\\"),
    ("x y; z", "x y; z"),
]


def test_environment_values_keep_their_shell_meaning(tmp_path):
    def quoted(text):
        return "'" + text.replace("'", "''") + "'"

    environment = "".join(f"      V{index}: {quoted(value)}\n"
                          for index, (value, _) in enumerate(VALUES))
    show = " ".join(f'"$V{index}"' for index in range(len(VALUES)))
    completed = run_manifest(
        str(tmp_path),
        f"command: printf '%s\\n' {show} > values; true\n"
        f"runtimes:\n  system:\n    environment:\n{environment}",
        env=dict(os.environ, HOME_ALIAS="home"))
    assert completed.returncode == 0, completed.stderr
    assert (tmp_path / "values").read_text().splitlines() == [seen for _, seen in VALUES]


# ---------------------------------------------------------------- usage errors

@pytest.mark.parametrize("manifest, args, problem", [
    pytest.param("runtimes: [1\n", [], "is not valid YAML", id="not-yaml"),
    pytest.param("- a\n", [], "is not a mapping", id="not-a-mapping"),
    pytest.param("runtimes: [system]\n", [], "'runtimes' must be a mapping, not list",
                 id="runtimes-list"),
    pytest.param("profiles: [default]\n", [], "'profiles' must be a mapping, not list",
                 id="profiles-list"),
    pytest.param("runtimes:\n  system:\n    environment: [A]\n", [],
                 "'environment' of runtime 'system' must be a mapping, not list",
                 id="environment-list"),
    pytest.param("runtimes:\n  system:\n    ixia: true\n", [],
                 "'ixia' of runtime 'system' must be a mapping, not bool", id="ixia-true"),
    pytest.param("runtimes:\n  system:\n", [],
                 "runtime 'system' must be a mapping, not an empty entry",
                 id="empty-runtime"),
    pytest.param("{}\n", ["stray"], "Unexpected command-line argument 'stray'",
                 id="stray-word"),
    pytest.param("SAVE_JOB_JSON: true\n", [], "SAVE_JOB_JSON must be a file path, not True",
                 id="json-true"),
    pytest.param("SAVE_JOB_JSON: 1\n", [], "SAVE_JOB_JSON must be a file path, not 1",
                 id="json-one"),
    pytest.param("SAVE_JOB_JSON: 2\n", [], "SAVE_JOB_JSON must be a file path, not 2",
                 id="json-two"),
])
def test_a_manifest_that_cannot_run_is_one_line_and_status_2(tmp_path, manifest, args,
                                                             problem):
    completed = run_manifest(str(tmp_path), manifest, *args, text=True)
    assert (completed.returncode, completed.stdout) == (2, "")
    lines = completed.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("zelkor run manifest: error: ")
    assert problem in lines[0]


@pytest.mark.parametrize("value", [True, 1, 2])
def test_main_refuses_a_json_path_that_is_a_number(tmp_path, value):
    from zelkor.ombrel.manifest import holdane

    saved = [os.dup(1), os.dup(2)]
    try:
        with pytest.raises(TypeError) as raised:
            holdane.main({}, {"SAVE_JOB_JSON": value}, str(tmp_path / "job.tem"), [])
        assert str(raised.value) == f"SAVE_JOB_JSON must be a file path, not {value!r}"
        os.fstat(1), os.fstat(2)  # neither the caller's output nor its errors were closed
    finally:
        for number, copy in zip((1, 2), saved):
            os.dup2(copy, number)
            os.close(copy)


# ---------------------------------------------------------------- the job's process

def test_the_job_starts_with_default_sigpipe_and_sigxfsz(tmp_path):
    completed = run_manifest(str(tmp_path), "command: grep ^SigIgn /proc/self/status; true\n",
                             text=True)
    assert completed.returncode == 0, completed.stderr
    ignored = signal_mask(completed.stdout)
    assert not ignored & {signal.SIGPIPE, signal.SIGXFSZ}


# ---------------------------------------------------------------- from a shell

class InteractiveShell:
    """bash with job control on a pseudo-terminal, as a user's terminal session."""

    PROMPT = "PROMPT>"

    def __init__(self, cwd):
        self.output = b""
        self.master, slave = pty.openpty()
        environment = dict(os.environ, PS1=self.PROMPT, TERM="dumb")
        self.process = subprocess.Popen(["bash", "--norc", "--noprofile", "-i"], cwd=cwd,
                                        stdin=slave, stdout=slave, stderr=slave,
                                        env=environment, start_new_session=True)
        os.close(slave)
        self.expect(self.PROMPT)

    def send(self, text):
        os.write(self.master, text.encode() if isinstance(text, str) else text)

    def expect(self, pattern, timeout=20):
        """Reads until `pattern` (a regular expression) appears after what was matched
        before; gives the match."""
        deadline = time.monotonic() + timeout
        while True:
            found = re.search(pattern.encode(), self.output)
            if found:
                self.output = self.output[found.end():]
                return found
            remaining = deadline - time.monotonic()
            readable = select.select([self.master], [], [], max(0, remaining))[0]
            if not readable:
                raise AssertionError(f"{pattern!r} not in {self.output!r}")
            try:
                self.output += os.read(self.master, 4096)
            except OSError:
                raise AssertionError(f"shell ended; {pattern!r} not in {self.output!r}")

    def close(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        os.close(self.master)


@pytest.fixture
def shell(tmp_path):
    try:
        session = InteractiveShell(tmp_path)
    except OSError as error:
        pytest.skip(f"no pseudo-terminal available: {error}")
    yield session
    session.close()


def test_ctrl_z_suspends_the_run_and_fg_resumes_it(tmp_path, shell):
    (tmp_path / "job.py").write_text("")
    write_manifest(str(tmp_path),
                   "command: 'echo ready; read -r line; "
                   "read -r pgrp tpgid < <(cut -d\" \" -f5,8 /proc/$$/stat); "
                   "echo \"got:$line owner=$((pgrp == tpgid))\"; exit 6 #'\n")
    shell.send(" ".join(COMMAND) + " job.tem\n")
    shell.expect("\r\nready\r\n")  # the job's line, not the logged command
    shell.send(b"\x1a")
    shell.expect("Stopped")
    shell.expect(InteractiveShell.PROMPT)  # the shell has the terminal again
    shell.send("fg\n")
    shell.expect("job.tem")  # bash names the job it continues
    shell.send("hello\n")
    shell.expect("got:hello owner=1")
    shell.send("echo status=$?\n")
    shell.expect("status=6")


def test_ctrl_z_while_the_job_closes_after_ctrl_c_suspends_the_run(tmp_path, shell):
    """The job takes its time to close after Ctrl-C; a Ctrl-Z meanwhile gives the shell
    its terminal back, and fg lets the job finish closing: the time it spent stopped does
    not count against its grace period."""
    (tmp_path / "job.py").write_text("")
    write_manifest(str(tmp_path),
                   "command: 'trap \"echo closing; read -r line; echo got:\\$line; exit 7\" INT; "
                   "echo ready; while :; do sleep 0.1; done #'\n")
    command = command_with(MANIFEST_SHUTDOWN_TIMEOUT=2)
    shell.send(" ".join(map(shlex.quote, command)) + " job.tem\n")
    shell.expect("\r\nready\r\n")
    shell.send(b"\x03")
    shell.expect("closing\r\n")
    shell.send(b"\x1a")
    shell.expect("Stopped")
    shell.expect(InteractiveShell.PROMPT)
    time.sleep(3)
    shell.send("fg\n")
    shell.expect("job.tem")
    time.sleep(1)  # the job, continued, waits for its line meanwhile
    shell.send("hello\n")
    shell.expect("got:hello")
    shell.expect(InteractiveShell.PROMPT)
    shell.send("echo status=$?\n")
    shell.expect("status=7")
