import platform
import shlex
import sys

from zelkor.ombrel.main import OmbrelRuntime


def test_runtime_environment_fields():
    env = OmbrelRuntime().env
    assert env.prefix == env["prefix"] == sys.prefix
    assert env.argv.all == shlex.join(sys.argv)
    assert env.host.name == platform.node()
    assert env.host.architecture == platform.machine()
    assert env.host.distro
    assert (env.python.name, env.python.version) == (platform.python_implementation(), platform.python_version())
    assert env.python.architecture in ("32bit", "64bit")
    assert env.user


def test_details_without_a_report_is_none():
    assert OmbrelRuntime().details() is None


def test_the_command_line_hides_the_user_info_of_addresses(monkeypatch):
    monkeypatch.setattr(sys, "argv", ["zelkor", "--rerun-file", "https://t0k@host/r.zip",
                                      "--x", "http://ann:pa55@host:81/a b", "user@host",
                                      "http://ann:p@55@host/a@b"])
    assert OmbrelRuntime().env.argv.all == (
        "zelkor --rerun-file 'https://***@host/r.zip' --x 'http://***@host:81/a b' user@host "
        "'http://***@host/a@b'")
