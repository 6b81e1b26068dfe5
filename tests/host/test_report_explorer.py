"""The report's read views: the details user code gets, plain data, and the paged view
the runner walks; each is the report the server holds, the same as the whole details read
at once and as the results file."""

import copy
import json
import pickle
from collections.abc import Sequence

import pytest

from helpers.varied_reports import REPORTS
from zelkor.datastructures import NestedAttrDict
from zelkor.reporter import Explorer, explorer, paged, service
from zelkor.reporter.output import read_results
from zelkor.results import Passed


def plain(value):
    """`value` with every mapping a dict and every list a list, read through."""
    if isinstance(value, dict):
        return {key: plain(item) for key, item in value.items()}
    if isinstance(value, Sequence) and not isinstance(value, str):
        return [plain(item) for item in value]
    return value


@pytest.fixture(autouse=True)
def small_pages(monkeypatch):
    monkeypatch.setattr(explorer, "PAGE_SIZE", 7)


@pytest.mark.parametrize("name", REPORTS)
def test_the_view_is_the_whole_report_and_the_results_file(report, name):
    _, client = report
    REPORTS[name](client)
    whole = client.details()
    assert plain(Explorer(client)) == whole
    assert plain(paged(Explorer(client))) == whole
    assert read_results(client.generate_report()) == whole


def test_lists_read_by_index_slice_and_from_the_end(report):
    _, client = report
    REPORTS["many"](client)
    steps = paged(Explorer(client)).tasks[0].sections[0].sections[0].sections
    assert len(steps) == 2_500
    assert [steps[i].id for i in (0, 6, 7, 2_499, -1, -2_500)] == ["0", "6", "7", "2499", "2499", "0"]
    assert [step.id for step in steps[5:9]] == ["5", "6", "7", "8"]
    assert steps[13].fullid == "Task-1.tc.test.13"
    for index in (2_500, -2_501):
        with pytest.raises(IndexError):
            steps[index]
    assert steps == [dict(step) for step in steps]


def test_a_context_its_reader_changed_stays_changed(report):
    _, client = report
    REPORTS["many"](client)
    cases = paged(Explorer(client)).tasks[0].sections
    cases[1].metadata = {"swversion": "1"}
    del cases[2]["name"]
    assert [case.id for case in cases][-1] == "case1249"  # every page read again since
    assert cases[1].metadata == {"swversion": "1"}
    assert "name" not in cases[2] and "name" in cases[3]


def test_the_view_keeps_the_lengths_it_read(report):
    _, client = report
    client.start_testsuite(name="growing", id="job-6")
    client.start_task(id="Task-1", name="grow.py")
    view = paged(Explorer(client))
    tasks = view.tasks
    client.start_section(id="late", type="Testcase")
    client.stop_section()
    client.start_task(id="Task-2", name="grow.py")
    assert len(tasks) == 1 and len(tasks[0].sections) == 1
    assert [task.id for task in paged(Explorer(client)).tasks] == ["Task-1", "Task-2"]


def test_a_view_kept_past_the_run_reads_the_results_file(report):
    _, client = report
    REPORTS["nested"](client)
    whole = client.details()
    views = [Explorer(client), paged(Explorer(client))]
    client.generate_report()
    client.close()
    assert [plain(view) for view in views] == [whole, whole]


def mappings_and_lists(value):
    """The types of every mapping and list in `value`, read through."""
    if isinstance(value, dict):
        return {type(value)}.union(*(mappings_and_lists(item) for item in value.values()))
    if isinstance(value, list):
        return {type(value)}.union(*(mappings_and_lists(item) for item in value))
    return set()


@pytest.mark.parametrize("name", REPORTS)
def test_the_details_are_plain_data(report, name):
    _, client = report
    REPORTS[name](client)
    whole = client.details(mapping=NestedAttrDict)
    assert json.dumps(Explorer(client), default=str) == json.dumps(whole, default=str)
    for made in (copy.deepcopy(Explorer(client)), pickle.loads(pickle.dumps(Explorer(client)))):
        assert made == whole
        assert mappings_and_lists(made) == {NestedAttrDict, list}


def test_the_lists_of_the_details_are_lists(report):
    _, client = report
    REPORTS["nested"](client)
    details = Explorer(client)
    tasks = details.tasks
    assert type(tasks) is list and tasks is details["tasks"] is details.get("tasks")
    assert [type(value) for value in (dict(details)["tasks"], {**details}["tasks"])] == [list, list]
    tasks.sort(key=lambda task: task.id, reverse=True)
    tasks.append({"id": "Task-3"})
    assert [task["id"] for task in details.tasks + [{"id": "Task-4"}]] == [
        "Task-2", "Task-1", "Task-3", "Task-4"]
    [case] = [section for section in tasks[0].sections if section.id == "tc"]
    assert [section.id for section in reversed(case.sections)] == ["second", "level0"]
    assert copy.copy(details).tasks == tasks


def test_reading_the_summary_reads_no_list(report, monkeypatch):
    _, client = report
    REPORTS["many"](client)
    reads = []
    monkeypatch.setattr(client, "details_part", lambda **where: reads.append(where) or
                        type(client).details_part(client, **where))
    details = Explorer(client)
    assert details.summary == client.details()["summary"] and "tasks" in details
    assert [where["group"] for where in reads] == [None]


def test_a_page_of_tasks_comes_with_their_lists_as_far_as_they_fit(report, monkeypatch):
    _, client = report
    client.start_testsuite(name="shapes", id="job-7")
    for task, steps in [("small", 3), ("large", service.INLINED_CONTEXTS), ("after", 2)]:
        client.start_task(id=task, name=f"{task}.py")
        client.start_section(id="tc", type="Testcase")
        for number in range(steps):
            client.start_section(id=str(number), type="Step")
            client.stop_section(result=Passed)
        client.stop_section(result=Passed)
        client.stop_task(result=Passed)
    client.stop_testsuite()
    whole = client.details()
    reads = []
    monkeypatch.setattr(client, "details_part", lambda **where: reads.append(
        (where["group"], where["start"])) or type(client).details_part(client, **where))
    assert plain(paged(Explorer(client))) == whole
    # the large task's steps do not fit: its part begins with it, and they are read apart
    assert reads[:4] == [(None, 0), (None, 0), ("tasks", 0), ("tasks", 1)]
    steps = reads[4:]
    assert steps == [("sections", start) for start in range(0, service.INLINED_CONTEXTS, 7)]


@pytest.mark.parametrize("kept, reads_again", [(10_000, False), (10, True)])
def test_a_list_walked_again_is_read_again_only_past_what_is_kept(report, monkeypatch, kept,
                                                                  reads_again):
    _, client = report
    client.start_testsuite(name="walked", id="job-8")
    for task in range(30):
        client.start_task(id=f"Task-{task}", name="walked.py")
        client.stop_task(result=Passed)
    client.stop_testsuite()
    monkeypatch.setattr(explorer, "KEPT_CONTEXTS", kept)
    tasks = paged(Explorer(client)).tasks
    reads = []
    monkeypatch.setattr(client, "details_part", lambda **where: reads.append(where["start"]) or
                        type(client).details_part(client, **where))
    first = [task.id for task in tasks]
    walked_once = len(reads)
    assert [task.id for task in tasks] == first == [f"Task-{task}" for task in range(30)]
    assert walked_once == 5 and (len(reads) > walked_once) == reads_again
