"""A process's command line as every local user reads it (/proc/PID/cmdline): its
secrets starred out once the interpreter runs, its words in place."""

import base64
import functools
import json
import subprocess
import sys

import pytest

from zelkor.utils.argument_vector import starred

# Stars out its own command line, tells what it did and what the interpreter still
# holds, and waits to be read.
HIDING_PROCESS = """
import json, sys
from zelkor.utils.argument_vector import hide_own_secrets
first, again = hide_own_secrets(), hide_own_secrets()
print(json.dumps([first, again, sys.argv[1:]]), flush=True)
sys.stdin.read()
"""


def command_line_while_running(directory, *args):
    """(what the process says, its /proc/PID/cmdline words after its script) of
    HIDING_PROCESS run with `args`."""
    script = directory / "hiding.py"
    script.write_text(HIDING_PROCESS)
    process = subprocess.Popen([sys.executable, str(script), *args], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    try:
        said = json.loads(process.stdout.readline())
        with open(f"/proc/{process.pid}/cmdline", "rb") as stream:
            words = stream.read().split(b"\0")[:-1]
    finally:
        process.communicate("")
    return said, [word.decode() for word in words[2:]]


def test_secrets_are_starred_out_where_other_users_read_the_command_line(tmp_path):
    args = ["--liveview-callback-token", "cbtoken-1", "--testbed-file", "https://ann:tbpw-2@host/tb.yaml",
            "-tacacs_password", "lgpw-3", "--clean-config-override", "devices__R1__password=ovpw-4",
            "--meta", "db_password=metapw-5", "--job-uid", "u1", "--password=pw-6", "job.py",
            "--meta", '{"api_key": "metapw-7"}', "--meta", base64.b64encode(b"token: metapw-8").decode()]
    said, words = command_line_while_running(tmp_path, *args)
    assert said == [True, False, args]  # the interpreter's own copy keeps every value
    secrets = ("cbtoken-1", "ann:tbpw-2", "lgpw-3", "ovpw-4", "metapw-5", "pw-6", "metapw-7", args[-1])
    starred_out = [functools.reduce(lambda word, secret: word.replace(secret, "*" * len(secret)), secrets, arg)
                   for arg in args]
    assert words == starred_out
    assert starred_out[:4] == ["--liveview-callback-token", "*********", "--testbed-file",
                               "https://**********@host/tb.yaml"]


def test_a_command_line_without_secrets_is_left_alone(tmp_path):
    args = ["--job-uid", "u1", "--testbed-file", "https://host/tb.yaml", "job.py"]
    said, words = command_line_while_running(tmp_path, *args)
    assert said == [False, False, args] and words == args


@pytest.mark.parametrize("word, shown, result", [
    (b"--password=pw", b"--password=***", b"--password=**"),
    (b"http://a@h/x", b"http://***@h/x", b"http://*@h/x"),  # never longer than the word
    (b"*x*", b"***", b"***"),
    (b'{"token": "t0k", "n": 1}', b'{"token": "***", "n": 1}', b'{"token": "***", "n": 1}'),
    (b"same", b"same", b"same"),
])
def test_starred_keeps_the_length_and_what_the_masked_form_shows(word, shown, result):
    assert starred(word, shown) == result
