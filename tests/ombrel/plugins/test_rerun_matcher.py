"""The section matcher, and pre_task restricting a selected task to its sections."""

import types

import pytest

from zelkor.ombrel.plugins.rerun import Matcher
from zelkor.ombrel.plugins.stages import PluginStage

from rerun_support import load_rerun_plugin


@pytest.mark.parametrize("ids, answer", [
    (("tc_b",), True),
    (("tc_a",), False),
    (("tc_a", "common_setup"), True),
    ((), False),
])
def test_matcher_answers_whether_any_id_is_selected(ids, answer):
    assert Matcher(["tc_b", "common_setup", "common_cleanup"])(*ids) is answer


def test_matcher_holds_each_name_once_and_prints_its_set():
    matcher = Matcher(["tc_b", "tc_b"])
    assert matcher.args == {"tc_b"} and repr(matcher) == "Matcher({'tc_b'})"
    assert repr(Matcher([])) == "Matcher(set())"
    assert repr(Matcher(["a", "b"])) == f"Matcher({ {'a', 'b'} !r})"


def test_matcher_tests_every_id():
    with pytest.raises(TypeError):
        Matcher(["tc_b"])("tc_b", ["unhashable"])
    with pytest.raises(TypeError):
        Matcher([["unhashable"]])


SCRIPT = "/abs/scripts/check.py"


def make_task(taskid="Task-1", **kwargs):
    return types.SimpleNamespace(taskid=taskid, testscript=SCRIPT, kwargs=dict(kwargs))


@pytest.fixture
def plugin(runtime, tmp_path):
    plugin = load_rerun_plugin(runtime, tmp_path)
    plugin.dict = {}
    return plugin


def test_a_restricted_task_gets_a_matcher_over_its_sections(plugin, runtime):
    sections = ["tc_b", "common_setup", "common_cleanup"]
    plugin.dict = {"Task-0": {"testscript": SCRIPT},
                   "Task-1": {"testscript": SCRIPT, "sections": sections}}
    task = make_task(uids="given", groups="given", other=1)
    plugin.run(task, PluginStage.pre_task, runtime.reporter.plugin(plugin, task))
    assert not plugin.has_errors()
    uids = task.kwargs["uids"]
    assert isinstance(uids, Matcher) and uids.args == set(sections)
    assert task.kwargs["groups"] is None and task.kwargs["other"] == 1


@pytest.mark.parametrize("selection", [
    {},
    {"Task-1": {"testscript": SCRIPT}},
    {"Task-1": {"testscript": "check.py", "sections": ["tc_b"]}},  # a relative path
    {"Task-2": {"testscript": SCRIPT, "sections": ["tc_b"]}},
])
def test_other_tasks_keep_their_keyword_arguments(plugin, selection):
    plugin.dict = selection
    task = make_task(uids="given")
    plugin.pre_task(task)
    assert task.kwargs == {"uids": "given"}


def test_an_unhashable_section_name_blocks_the_task(plugin, runtime):
    plugin.dict = {"Task-1": {"testscript": SCRIPT, "sections": [["tc"]]}}
    task = make_task()
    plugin.run(task, PluginStage.pre_task, runtime.reporter.plugin(plugin, task))
    assert "TypeError" in plugin.get_errors(PluginStage.pre_task)
