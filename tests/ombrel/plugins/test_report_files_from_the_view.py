"""The files that the post_job plugins write from the report's read view, which reads
the report a page at a time, are those they write from the whole details read at once."""

import argparse
import types

import pytest

from helpers.varied_reports import REPORTS, write_task_log
from zelkor.datastructures import NestedAttrDict
from zelkor.ombrel.plugins.quilvex import QuilvexPlugin
from zelkor.ombrel.plugins.rerun import RerunPlugin
from zelkor.ombrel.plugins.xunit import XunitPlugin
from zelkor.reporter import Explorer, explorer

PLUGINS = {"xunit": XunitPlugin, "quilvex": QuilvexPlugin, "rerun": RerunPlugin}
FILES = ("xunit.xml", "report.html", "TaskLog.{}.html", "rerun.results")


class Job:
    def __init__(self, name, details):
        self.name = name
        self.details = details


@pytest.mark.parametrize("name", REPORTS)
def test_files_from_the_view_are_those_of_the_whole_details(report, runtime, tmp_path, monkeypatch,
                                                            name):
    monkeypatch.setattr(explorer, "PAGE_SIZE", 7)
    _, client = report
    REPORTS[name](client)
    runtime.plugins.load({plugin: {"enabled": True, "order": order, "class": cls, "kwargs": {}}
                          for order, (plugin, cls) in enumerate(PLUGINS.items())})
    written = {}
    for how, details in (("view", lambda: Explorer(client)),
                         ("whole", lambda: NestedAttrDict(client.details(mapping=NestedAttrDict)))):
        directory = tmp_path / how
        directory.mkdir()
        write_task_log(directory)
        runtime.directory = str(directory)
        runtime.sabrin = types.SimpleNamespace(sabrin_dir=str(directory))
        runtime.args = argparse.Namespace(xunit=True, xunit_include_logs=False, html_logs=None)
        for plugin in runtime.plugins:
            plugin.post_job(Job(name, details))
        written[how] = {file: (directory / file.format(name)).read_bytes() for file in FILES}
    assert written["view"] == written["whole"]
