"""The manifest command's messages: what stands for the runner's loggers writes what the
command's logging configuration writes, and loads logging only when a call needs it."""

import subprocess
import sys

import pytest

# Runs the calls on the logger of a module made for the test, through PlainMessages
# ("plain") or through logging configured as the command configures it ("logging"),
# then reports on standard output whether logging was loaded.
DRIVER = """
import sys, types
from zelkor.manifest import messages
way, calls = sys.argv[1], sys.argv[2]
module = types.ModuleType("zelkor.ombrel.manifest.holdane")
if way == "plain":
    messages.install(module)
else:
    messages.configure_logging()
    import logging
    module.logger = logging.getLogger(module.__name__)
logger = module.logger
try:
    raise ValueError("broken")
except ValueError:
    caught = sys.exc_info()
exec(calls)
print("logging" in sys.modules)
"""


def run(way, calls):
    return subprocess.run([sys.executable, "-c", DRIVER, way, calls], capture_output=True,
                          text=True, timeout=60, check=True)


@pytest.mark.parametrize("calls, loads_logging", [
    ("logger.info('Executing: job.py --a 1')\nlogger.debug('Saving job file x')", False),
    ("logger.warning('Additional SIGINT received; sending SIGKILL')\n"
     "logger.error('e')\nlogger.critical(3)\nlogger.info('tail \\n')", False),
    ("logger.info('%d%% of %s', 50, 'x')\nlogger.debug('hidden %s', 1)", True),
    ("logger.warning('failed', exc_info=caught)", True),
    ("logger.debug('hidden', exc_info=caught)\nlogger.debug('PID-%s hidden', 1)\n"
     "logger.info('shown')", False),
    ("print(logger.isEnabledFor(10), logger.getEffectiveLevel(), file=sys.stderr)", True),
])
def test_the_messages_are_those_of_the_command_logging(calls, loads_logging):
    plain, logged = run("plain", calls), run("logging", calls)
    assert plain.stderr == logged.stderr
    assert plain.stdout == f"{loads_logging}\n"


def test_where_logging_is_loaded_the_loggers_stay_real():
    code = ("import logging, types\nfrom zelkor.manifest import messages\n"
            "module = types.ModuleType('m')\nmodule.logger = logging.getLogger('m')\n"
            "messages.install(module)\nprint(type(module.logger).__name__)\n"
            "module.logger.info('shown')\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60, check=True)
    assert (done.stdout, done.stderr) == ("Logger\n", "shown\n")


@pytest.mark.parametrize("calls, shown", [
    ("import logging\nlogging.disable(logging.CRITICAL)\nlogger.warning('w')\nlogger.error('e')",
     ""),
    ("import logging\nlogging.getLogger(logger.name).setLevel(logging.ERROR)\n"
     "logger.info('i')\nlogger.warning('w')\nlogger.error('e')", "e\n"),
    ("import logging\nlogging.basicConfig(format='[%(levelname)s] %(message)s', level=10)\n"
     "logger.info('i')\nlogger.debug('d')", "[INFO] i\n[DEBUG] d\n"),
])
def test_logging_configured_after_the_stand_in_was_installed_holds(calls, shown):
    assert run("plain", calls).stderr == shown
