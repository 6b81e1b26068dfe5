"""What the clean plugin's tests share: a runtime with the plugin's parsed options, a
job and a run-information directory, and small stand-ins of a task and its manager."""

import argparse

from zelkor.ombrel.plugins.brisfen import BrisfenPlugin


def parse_options(*argv, legacy_cli=True):
    parser = argparse.ArgumentParser()
    BrisfenPlugin.configure_parser(parser, legacy_cli=legacy_cli)
    return parser.parse_args(list(argv))


class Job:
    def __init__(self, testbed=None, results=None):
        self.testbed = testbed
        self.testbed_file = None
        self.results = results if results is not None else {}


class TaskManager:
    def __init__(self):
        self.messages = []

    def register_message(self, *args):
        self.messages.append(args)


class Task:
    def __init__(self, taskid="Task-2", **kwargs):
        self.taskid = taskid
        self.kwargs = kwargs
        self.manager = TaskManager()


def make_plugin(runtime, directory, *argv):
    """A clean plugin on `runtime`, whose command line is `argv` and whose
    run-information directory is `directory`."""
    runtime.args = parse_options(*argv)
    runtime.directory = str(directory)
    runtime.job = Job()
    return BrisfenPlugin(runtime)

