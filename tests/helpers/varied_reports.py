"""Reports of several shapes, made through a real report client: retries, nested
sections, errors, unicode and lists long enough to take many pages to read."""

from zelkor.results import Aborted, Blocked, Errored, Failed, Passed, Passx, Skipped

LOG = "TaskLog.Task-1"


def _section(client, id, type, result, **fields):
    client.start_section(id=id, type=type, **fields)
    client.stop_section(result=result)


def retries(client):
    client.start_testsuite(name="retries", id="job-1")
    client.start_task(id="Task-1", name="retry.py", testscript="/scripts/retry.py")
    _section(client, "common_setup", "CommonSetup", Passed)
    _section(client, "flaky", "Testcase", Failed.clone(reason="first try"))
    _section(client, "flaky__retry1", "Testcase", Errored)
    client.start_section(id="flaky__retry2", type="Testcase")
    _section(client, "step", "Step", Passed, logs={"file": LOG, "begin": 0, "size": 12})
    client.stop_section(result=Passed, supersedes=["flaky", "flaky__retry1"])
    _section(client, "common_cleanup", "CommonCleanup", Passx)
    client.stop_task(result=Passed)
    client.stop_testsuite(result=Passed)


def nested(client):
    client.start_plugin(id="pre", name="Before", type="Plugin")
    client.stop_plugin(result=Passed)
    client.start_testsuite(name="nested", id="job-2", meta={"owner": "me"})
    for task in ("Task-1", "Task-2"):
        client.start_task(id=task, name=f"{task}.py")
        client.start_plugin(id="pre_task", name="TaskPlugin", type="Plugin", task_id=task)
        _section(client, "inside_plugin", "Step", Passed)
        client.stop_plugin(result=Passed)
        client.start_section(id="tc", type="Testcase", extra_field="x")
        client.add_extra(swversion="1.2", tstversion="7")
        for depth in range(5):
            client.start_section(id=f"level{depth}", type="Step",
                                 logs={"file": LOG, "begin": depth * 4, "size": 4})
        for _ in range(5):
            client.stop_section(result=Passed)
        _section(client, "second", "Test", Skipped)
        client.stop_section(result=Passed)
        client.start_section(id="empty", type="Testcase")
        client.stop_section(result=Blocked)
        client.stop_task(result=Passed)
    client.start_section(id="job_section", type="Section")
    client.stop_section(result=Passed)
    client.stop_testsuite()
    client.start_plugin(id="post", name="After", type="Plugin")
    client.stop_plugin(result=Passed)


def errors(client):
    client.start_testsuite(name="errors", id="job-3")
    client.start_task(id="Task-1", name="errors.py")
    client.start_section(id="tc", type="Testcase")
    _section(client, "raised", "Test", Errored.clone(reason="Traceback: boom", data={"line": 3}))
    _section(client, "gave_up", "Test", Aborted)
    client.start_section(id="killed", type="Test")  # never stopped: its task is
    client.add_detail(detail="the task's process was killed")
    client.finalize_task(id="Task-1", result=Errored.clone(reason="killed"), detail="signal 9")
    client.finalize_task(id="Task-9", result=Errored, testscript="/scripts/never.py")
    client.add_testsuite_detail(detail="the job file raised", result=Errored)
    client.stop_open_contexts()


def unicode(client):
    client.start_testsuite(name="ünïcødé ✓", id="job-4")
    client.start_task(id="Täsk-1", name="スクリプト.py")
    client.start_section(id="tc_ß", type="Testcase", name="naïve \U0001f600",
                         description="<xml> & \x1b control")
    client.add_extra(note={"__result__": "a user's mapping", "ключ": [1, 2.5, None]})
    _section(client, "σ", "Step", Failed.clone(reason="ошибка \u2028 line"))
    client.stop_section(result=Failed)
    client.stop_task(result=Failed)
    client.stop_testsuite()


def many(client, count=2_500):
    client.start_testsuite(name="many", id="job-5")
    client.start_task(id="Task-1", name="many.py")
    client.start_section(id="tc", type="Testcase")
    client.start_section(id="test", type="Test")
    for number in range(count):
        result = Failed if number % 97 == 0 else Passed
        _section(client, str(number), "Step", result,
                 logs={"file": LOG, "begin": number * 10, "size": 10})
    client.stop_section(result=Failed)
    client.stop_section(result=Failed)
    for number in range(count // 2):
        _section(client, f"case{number}", "Testcase", Passed)
    client.stop_task(result=Failed)
    client.stop_testsuite()


REPORTS = {"retries": retries, "nested": nested, "errors": errors, "unicode": unicode, "many": many}


def write_task_log(directory, size=30_000):
    """The task log that the reports' log slices point into."""
    with open(directory / LOG, "w") as stream:
        stream.write("".join(f"line {number:04}\n" for number in range(size // 10)))
