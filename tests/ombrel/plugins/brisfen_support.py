"""What the clean plugin's tests share: a runtime with the plugin's parsed options, a
job and a run-information directory, and small stand-ins of a task and its manager."""

import argparse
import contextlib
import functools
import http.server
import threading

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


@contextlib.contextmanager
def serve_directory(directory):
    """A loopback HTTP server of the files in `directory`; gives its base address."""
    handler = functools.partial(QuietHandler, directory=str(directory))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_port}"
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
