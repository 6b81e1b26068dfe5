"""Mistakes on the command line of ``zelkor run job`` found before anything is made
(the run-information directory, the shared-state manager, the plugins): each ends the
command through the runner's parser, as a usage error (exit status 2) whose one line
names the option or variable, the file and what is wrong.
"""

from __future__ import annotations

import os

from zelkor.cli.utils import load_dict_from_cli
from zelkor.configuration import ENVIRONMENT_VARIABLE, ConfigurationError, configuration
from zelkor.utils.files import UnsafeDirectoryError, check_own_directory, check_way_to
from zelkor.utils.yaml import error_type as yaml_error_type
from zelkor.utils.yaml import problem as yaml_problem

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from collections.abc import Iterator, Sequence
    from typing import Any

    from zelkor.ombrel.main import OmbrelRuntime

# The value counts of options that may take the word after them, or not.
VARIABLE_COUNTS = ("?", "*", "+")
ADDRESS_SCHEMES = ("http://", "https://")


def check_command_line(runtime: OmbrelRuntime, argv: Sequence[str]) -> None:
    """Refuses the parsed command line `argv` of `runtime` where it cannot be run, and
    loads the framework configuration it names."""
    args = runtime.args
    problem = (swallowed_jobfile(runtime.parser, args, argv) or run_directory_problem(args)
               or xunit_directory_problem(args) or meta_problem(args)
               or load_configuration(args))
    if problem:
        runtime.parser.error(problem)


def swallowed_jobfile(parser: argparse.ArgumentParser, args: argparse.Namespace,
                      argv: Sequence[str]) -> str | None:
    """Without a job file, the option that took an existing file as its value (the one
    given last): `--xunit job.py` reads job.py as the xunit directory."""
    if args.jobfile:
        return None
    taken = []
    for action in parser._actions:
        if action.option_strings and action.nargs in VARIABLE_COUNTS:
            for text in texts_of(getattr(args, action.dest, None)):
                if os.path.isfile(text):
                    position = max((i for i, word in enumerate(argv) if word == text), default=-1)
                    taken.append((position, "/".join(action.option_strings), text))
    if not taken:
        return None
    _, option, text = max(taken)
    return f"no job file: {option} took '{text}' as its value; give the job file before the options"


def texts_of(value: Any) -> Iterator[str]:
    """The texts of an option's value: a text, or lists of texts."""
    if isinstance(value, str):
        yield value
    elif isinstance(value, list):
        for item in value:
            yield from texts_of(item)


def run_directory_problem(args: argparse.Namespace) -> str | None:
    """A run-information directory that cannot be made: the path, or a directory on its
    way, is a file."""
    path = getattr(args, "sabrin_dir", None)
    if not path:
        return None
    existing = os.path.abspath(path)
    while not os.path.lexists(existing):
        existing = os.path.dirname(existing)
    if os.path.isdir(existing):
        return None
    if existing == os.path.abspath(path):
        return f"argument --sabrin-dir: '{path}' is not a directory"
    return f"argument --sabrin-dir: '{path}' cannot be made: '{existing}' is not a directory"


def xunit_directory_problem(args: argparse.Namespace) -> str | None:
    """A directory for copies of the xunit files (`--xunit DIR`) that another user could
    write into or take from the run: a file they planted there would stay in place of
    the run's, or stand for it, where a CI server reads it."""
    directory = getattr(args, "xunit", None)
    if not isinstance(directory, str) or not directory:
        return None
    try:
        check_way_to(directory)
        if os.path.exists(directory):
            check_own_directory(directory)
    except UnsafeDirectoryError as error:
        return f"argument --xunit: unsafe directory: {error}"
    except OSError:  # not a directory, say: the plugin names the files it cannot write
        return None
    return None


def meta_problem(args: argparse.Namespace) -> str | None:
    """A `--meta` value that the reporter cannot read. Addresses are read by the reporter
    alone: one fetch per run."""
    for text in texts_of(getattr(args, "meta", None)):
        if text.startswith(ADDRESS_SCHEMES):
            continue
        try:
            load_dict_from_cli([text])
        except UnicodeDecodeError as error:
            return f"argument --meta: '{text}' is not UTF-8 text: {error.reason}"
        except ValueError as error:
            return f"argument --meta: {error}"
        except OSError as error:
            return f"argument --meta: cannot read '{text}': {error.strerror or error}"
        except yaml_error_type() as error:
            return f"argument --meta: '{text}' is not valid YAML: {yaml_problem(error)}"
    return None


def load_configuration(args: argparse.Namespace) -> str | None:
    """Loads the framework configuration: the file that ZELKOR_CONFIGURATION names, then
    the one of `--zelkor-configuration` over it; what is wrong with either, or None."""
    try:
        configuration.ensure_loaded()
    except ConfigurationError as error:
        return f"environment variable {ENVIRONMENT_VARIABLE}: {error}"
    if args.zelkor_configuration:
        try:
            configuration.load(args.zelkor_configuration)
        except ConfigurationError as error:
            return f"argument --zelkor-configuration: {error}"
    return None
