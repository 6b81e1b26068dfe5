import pytest

from zelkor.datastructures import NestedAttrDict, OrderableDict
from zelkor.datastructures.logic import logic_str
from zelkor.ombrel.plugins.stages import PluginStage, Scope
from zelkor.results import Blocked, Errored, Failed, Passed, Passx, ResultCounter, Skipped


@pytest.mark.parametrize(
    "stage, is_pre, scope, counterpart",
    [
        (PluginStage.pre_job, True, Scope.job, PluginStage.post_job),
        (PluginStage.pre_task, True, Scope.task, PluginStage.post_task),
        (PluginStage.post_task, False, Scope.task, None),
        (PluginStage.post_job, False, Scope.job, None),
    ],
)
def test_stage_properties(stage, is_pre, scope, counterpart):
    assert PluginStage(stage) is stage
    assert PluginStage(stage.value) is stage
    assert stage.value == stage.name
    assert (stage.is_pre, stage.scope, stage.counterpart) == (is_pre, scope, counterpart)


def test_unknown_stage_raises():
    with pytest.raises(ValueError):
        PluginStage("mid_job")


@pytest.mark.parametrize(
    "results, total",
    [
        ([Passed, Skipped], Passed),
        ([Passed, Passx], Passx),
        ([Passx, Failed, Passed], Failed),
        ([Failed, Blocked], Blocked),
        ([Blocked, Errored], Errored),
        ([Skipped], Skipped),
    ],
)
def test_results_add_up_to_the_worst(results, total):
    assert sum(results) == total
    assert str(sum(results)) == str(total)


def test_clone_keeps_the_code_and_adds_reason():
    result = Errored.clone(reason="boom", data="trace")
    assert result == Errored and (result.reason, result.data) == ("boom", "trace")
    assert Errored.reason is None


def test_result_counter_derives_total_and_rate():
    counter = ResultCounter()
    counter.update({"passed": 3, "failed": 1, "success_rate": 12, "None": 4})
    assert (counter["passed"], counter["total"], counter["success_rate"]) == (3, 4, 75.0)
    assert "{c[failed]}".format(c=counter) == "1"


def test_orderable_dict_insert():
    contents = OrderableDict(a=1, b=2)
    contents.insert("c", 3, 0)
    contents.insert("d", 4, 1)
    assert list(contents.items()) == [("c", 3), ("d", 4), ("a", 1), ("b", 2)]


def test_nested_attr_dict_wraps_nested_mappings():
    data = NestedAttrDict({"source": [], "environment": {}})
    data.update({"environment": {"A": {"B": 1}}})
    assert data.environment.A.B == 1 and data.get("missing") is None


@pytest.mark.parametrize(
    "text, matching, not_matching",
    [
        ("Or('Task-[12]')", ["Task-1", "Task-2"], ["Task-3"]),
        ("And('Task', Not('Task-3'))", ["Task-1"], ["Task-3", "other"]),
        ("'sanity'", ["sanity_a"], ["a_sanity"]),
    ],
)
def test_logic_str(text, matching, not_matching):
    test = logic_str(text)
    assert all(test(value) for value in matching)
    assert not any(test(value) for value in not_matching)


@pytest.mark.parametrize("text", ["__import__('os').system('true')", "Or(", "Maybe('x')"])
def test_logic_str_refuses_anything_else(text):
    with pytest.raises(ValueError):
        logic_str(text)


def test_configuration_is_read_from_its_file_on_first_use(tmp_path, monkeypatch):
    from zelkor.configuration import ENVIRONMENT_VARIABLE, Configuration

    path = tmp_path / "zelkor.yaml"
    path.write_text("report:\n  xml: false\n  sections: Testcase\nemail: {subject: s}\n")
    monkeypatch.setenv(ENVIRONMENT_VARIABLE, str(path))
    configuration = Configuration()
    configuration.unset("email")
    configuration.unset("report.sections")
    configuration.set("ombrel.runtime_deadline.guard_seconds", 60)
    assert configuration.get("report.xml") is False
    assert configuration.get("report.sections", "all") == "all"
    assert configuration.get("email.subject") is None
    assert configuration.get("ombrel.runtime_deadline.guard_seconds") == 60
