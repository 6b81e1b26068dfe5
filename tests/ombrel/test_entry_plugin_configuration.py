"""`zelkor run job` with plugin configurations of users: a file it cannot use is a usage
error that names the file and the entry, and a legacy plugin's options may stand
anywhere on the command line."""

import json
import os

import pytest
import yaml

from entry_support import write
from zelkor.ombrel.plugin_configuration import DEFAULT_PLUGIN_CONFIGURATION

from helpers.whole_run import run_job

PLUGINS = '''
import argparse
import json
import os

from zelkor.ombrel.plugins.bases import BasePlugin

legacy_parser = argparse.ArgumentParser(add_help=False)
legacy_parser.add_argument("--legacy-x")
legacy_parser.add_argument("--legacy-flag", action="store_true")
legacy_parser.add_argument("--legacy-pair", nargs=2)


class Legacy(BasePlugin):
    """A plugin of the older design: its own parser, its own arguments."""

    parser = legacy_parser

    def pre_job(self, job):
        with open(os.environ["LEGACY_ARGS"], "w") as stream:
            json.dump(vars(self.args), stream)


NOT_A_CLASS = 42
'''


@pytest.fixture
def workdir(workdir):
    """The shared short working directory, with the users' plugins module in a folder of
    its own: importing the module may leave its byte code beside it."""
    os.mkdir(os.path.join(workdir, "site"))
    write(os.path.join(workdir, "site"), "user_plugins.py", PLUGINS)
    return workdir


def run(workdir, *args):
    return run_job(*args, cwd=workdir, env=dict(
        PYTHONPATH=os.path.join(workdir, "site"), LEGACY_ARGS=os.path.join(workdir, "legacy.json")))


def configuration_with(workdir, **entries):
    """The runner's own configuration with the entries given added or replaced."""
    with open(DEFAULT_PLUGIN_CONFIGURATION) as stream:
        configuration = yaml.safe_load(stream)
    configuration["plugins"].update(entries)
    return write(workdir, "plugins.yaml", yaml.safe_dump(configuration))


def entry(**fields):
    return dict({"enabled": True, "order": 200, "class": "user_plugins.Legacy", "kwargs": {}},
                **fields)


def without(field):
    fields = entry()
    del fields[field]
    return fields


BAD_CONFIGURATIONS = {
    # name: (the configuration file's text, or the entry of "Extra"; the error after the file)
    "no such file": (None, "No such file or directory"),
    "not YAML": ("plugins: [unclosed\n", "not a readable YAML file: "),
    "not a mapping": ("- one\n- two\n", "the file must hold a mapping"),
    "plugins not a mapping": ("plugins: [one]\n", "'plugins' must be a mapping of plugin entries"),
    "entry not a mapping": ("plugins:\n  Extra: yes\n", "entry 'Extra': an entry must be a mapping"),
    "no enabled": (without("enabled"), "entry 'Extra': 'enabled' is missing"),
    "no order": (without("order"), "entry 'Extra': 'order' is missing"),
    "order not a number": (entry(order="first"), "entry 'Extra': 'order' must be a number, not 'first'"),
    "no class": (without("class"), "entry 'Extra': 'class' is missing"),
    "module does not import": (entry(**{"class": "no_such_package.Plugin"}),
                               "entry 'Extra': class 'no_such_package.Plugin' cannot be imported: "
                               "ModuleNotFoundError: No module named 'no_such_package'"),
    "no such class": (entry(**{"class": "user_plugins.Missing"}),
                      "entry 'Extra': module 'user_plugins' has no class 'Missing'"),
    "not a class": (entry(**{"class": "user_plugins.NOT_A_CLASS"}),
                    "entry 'Extra': 'user_plugins.NOT_A_CLASS' is not a class"),
    "not a plugin class": (entry(**{"class": "collections.OrderedDict"}),
                           "entry 'Extra': 'collections.OrderedDict' is not a plugin class "
                           "(a BasePlugin subclass)"),
    "a builtin class": (entry(**{"class": "builtins.dict"}),
                        "entry 'Extra': 'builtins.dict' is not a plugin class (a BasePlugin subclass)"),
    "not a dotted path": (entry(**{"class": "Plugin"}),
                          "entry 'Extra': class 'Plugin' is not a dotted module path"),
    "kwargs not a mapping": (entry(kwargs=[1]), "entry 'Extra': 'kwargs' must be a mapping, not [1]"),
    "bad sabrin class": ("components:\n  sabrin: nowhere.Sabrin\n",
                         "entry 'components': class 'nowhere.Sabrin' cannot be imported: "
                         "ModuleNotFoundError: No module named 'nowhere'"),
}


@pytest.mark.parametrize("fault", BAD_CONFIGURATIONS)
def test_an_unusable_plugin_configuration_is_a_usage_error(workdir, fault):
    text, error = BAD_CONFIGURATIONS[fault]
    jobfile = write(workdir, "job.py", "def main():\n    pass\n")
    if text is None:
        path = os.path.join(workdir, "missing.yaml")
    elif isinstance(text, dict):
        path = configuration_with(workdir, Extra=text)
    else:
        path = write(workdir, "plugins.yaml", text)
    before = sorted(os.listdir(workdir))

    done = run(workdir, jobfile, "--plugin-config", path)
    assert done.returncode == 2, done.stderr
    [line] = done.stderr.splitlines()
    where = f"zelkor run job: error: plugin configuration '{path}'"
    assert line.startswith(where + (", " if error.startswith("entry ") else ": ") + error)
    if not error.endswith(": "):
        assert line.endswith(error)
    assert sorted(os.listdir(workdir)) == before  # nothing was started


@pytest.mark.parametrize("arguments, expected", [
    (["--legacy-x", "5", "{job}"], {"legacy_x": "5"}),
    (["--legacy-pair", "a", "b", "--legacy-flag", "{job}", "--legacy-x=7"],
     {"legacy_pair": ["a", "b"], "legacy_flag": True, "legacy_x": "7"}),
    (["{job}", "--legacy-x", "5"], {"legacy_x": "5"}),
])
def test_a_legacy_plugin_option_may_stand_before_the_job_file(workdir, arguments, expected):
    jobfile = write(workdir, "job.py", "def main():\n    pass\n")
    configuration = configuration_with(workdir, Legacy=entry())
    arguments = [jobfile if text == "{job}" else text for text in arguments]

    done = run(workdir, *arguments, "--plugin-config", configuration,
               "--sabrin-dir", os.path.join(workdir, "run"))
    # the command line was taken as meant: the job ran (its pre_job wrote the file)
    assert done.returncode != 2 and "error:" not in done.stderr, done.stderr
    with open(os.path.join(workdir, "legacy.json")) as stream:
        parsed = json.load(stream)
    assert {name: parsed[name] for name in expected} == expected
