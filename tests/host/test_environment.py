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
