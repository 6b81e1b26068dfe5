"""What the report server keeps of a task's section: a run of 10,000 tasks keeps a
million of them, so the texts every task repeats (field names, step ids and names) are
kept once, and a closed section keeps no reference of its client's."""

import gc
import itertools
import os
import tracemalloc

from zelkor.reporter import protocol
from zelkor.reporter.service import ReportService
from zelkor.results import Passed

TASKS = 40
STEPS = 25
# Bytes a plain step may cost the server, everything it keeps counted.
SECTION_BUDGET = 650


class Sender:
    """A task's client as the server sees it: numbered changes, sections under
    references of its own."""

    def __init__(self, service):
        self.service = service
        self.name = f"{os.getpid()}.{os.urandom(6).hex()}"
        self.changes = itertools.count(1)
        self.refs = itertools.count(1)

    def call(self, op, **args):
        message = {"op": op, "args": args, "from": self.name, "seq": next(self.changes)}
        reply = protocol.decode(self.service.handle(protocol.encode(message)[protocol.HEADER.size:])
                                [protocol.HEADER.size:])
        assert reply["ok"], reply
        return reply.get("value")

    def section(self, parent, **fields):
        ref = f"{self.name}.{next(self.refs)}"
        self.call("start", kind="section", parent=parent, fields=fields, ref=ref)
        return ref


def _run_tasks(service, suite, first, count):
    for number in range(first, first + count):
        sender = Sender(service)
        task = sender.call("start", kind="task", parent=suite,
                           fields={"id": f"Task-{number}", "name": "script.py"}, key=number)
        test = sender.section(task, id="steps", type="Test", name="steps")
        for step in range(STEPS):
            ref = sender.section(test, id=str(step), type="Step", name=f"step {step}")
            sender.call("stop", ref=ref, fields={
                "result": Passed, "logs": {"file": "TaskLog.x", "begin": step * 80, "size": 80}})
        sender.call("stop", ref=test, fields={"result": Passed})
        sender.call("stop", ref=task, fields={"result": Passed})


def test_a_section_of_a_task_costs_the_server_little(tmp_path):
    service = ReportService(str(tmp_path))
    suite = Sender(service).call("start", kind="testsuite", parent=None, fields={"name": "job"})
    _run_tasks(service, suite, 0, 2)  # what the first tasks make once
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        _run_tasks(service, suite, 2, TASKS)
        gc.collect()
        kept = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert kept / (TASKS * (STEPS + 2)) < SECTION_BUDGET

    steps = [task.children[0].children for task in service.report.tasks()]
    first, last = steps[0][7], steps[-1][7]
    assert first.fields == last.fields | {"logs": first.fields["logs"]}  # the same step
    for key in ("id", "name", "type"):
        assert first.fields[key] is last.fields[key]
    assert [id(key) for key in first.fields] == [id(key) for key in last.fields]
    assert first.ref is None and last.ref is None


def test_a_long_list_of_sections_is_written_a_part_at_a_time(tmp_path):
    from zelkor.reporter import output
    from zelkor.reporter.store import Report

    report = Report()
    suite = report.start("testsuite", None, {"name": "job"})
    task = report.start("task", suite, {"id": "Task-1"})
    test = report.start("section", task, {"id": "test", "type": "Test"})
    for step in range(20_000):
        ref = report.start("section", test, {"id": str(step), "type": "Step", "name": f"step {step}"})
        report.stop(ref, {"result": Passed, "logs": {"file": "TaskLog.x", "begin": step, "size": 1}})
    gc.collect()
    tracemalloc.start()
    try:
        _, xml = output.write_results(str(tmp_path), report, stage_xml=True)
        xml.commit()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # the files hold about 9 MB of text; the writer holds only its last pieces and buffers
    assert (tmp_path / "results.json").stat().st_size > 6_000_000
    assert peak < 8_000_000
