import json
import logging
import subprocess
import sys
import textwrap
import warnings

import pytest

from zelkor.log import TaskLogHandler, managed_handlers
from zelkor.log import warnings as log_warnings

CONCURRENT_WRITERS = textwrap.dedent("""
    import logging, os, sys
    from zelkor.log import TaskLogHandler, managed_handlers

    path, processes, records, filler = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    managed_handlers.tasklog.changeFile(path)
    logger = logging.getLogger("writer")
    logger.propagate = False
    logger.setLevel(logging.INFO)
    start_read, start_write = os.pipe()
    children = []
    for number in range(processes):
        pid = os.fork()
        if pid == 0:
            try:
                os.close(start_write)
                os.read(start_read, 1)  # every writer starts at once
                # Half the writers through the inherited managed handler, half
                # through a handler of their own on the same file.
                handler = managed_handlers.tasklog if number % 2 else TaskLogHandler(path)
                logger.addHandler(handler)
                for record in range(records):
                    logger.info("writer %d record %d %s", number, record, filler)
            finally:
                os._exit(0)
        children.append(pid)
    os.close(start_write)
    for pid in children:
        os.waitpid(pid, 0)
""")


@pytest.mark.parametrize("filler", ["x" * 3000, "\u00e9\u2713\u8def\U0001F600" * 1000],
                         ids=["ascii", "multi-byte"])
def test_concurrent_writers_never_tear_a_line(tmp_path, filler):
    path = tmp_path / "TaskLog.shared"
    path.write_text("kept\n")
    processes, records = 6, 150
    done = subprocess.run([sys.executable, "-c", CONCURRENT_WRITERS, str(path), str(processes), str(records),
                           filler], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = path.read_text(encoding="utf-8").splitlines()
    assert lines[0] == "kept"
    written = lines[1:]
    assert len(written) == processes * records
    expected = {f"writer {n} record {r} {filler}" for n in range(processes) for r in range(records)}
    assert {line.split(": INFO: writer: ", 1)[1] for line in written} == expected


FORK_MODE = textwrap.dedent("""
    import json, logging, os, sys
    from zelkor.log import managed_handlers

    tasklog = managed_handlers.tasklog
    logging.root.addHandler(tasklog)
    logging.root.setLevel(logging.INFO)
    tasklog.changeFile(sys.argv[1])
    seen = {}
    for mode in ("plain", "forked"):
        if mode == "forked":
            tasklog.enableForked()
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            logging.info("child in %s mode", mode)
            os.write(write, tasklog.logfile.encode())
            os._exit(0)
        os.waitpid(pid, 0)
        os.close(write)
        seen[mode] = [pid, os.read(read, 4096).decode()]
    tasklog.disableForked()
    logging.info("parent")
    print(json.dumps(seen))
""")


def test_fork_mode_gives_the_forked_process_its_own_task_log(tmp_path):
    path = tmp_path / "TaskLog.Task-1"
    done = subprocess.run([sys.executable, "-c", FORK_MODE, str(path)], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    assert seen["plain"][1] == str(path)
    forked_pid, forked_log = seen["forked"]
    assert forked_log == f"{path}.{forked_pid}"
    assert "child in forked mode" in open(forked_log).read()
    text = path.read_text()
    assert "child in plain mode" in text and "parent" in text and "forked mode" not in text


@pytest.fixture
def tasklog():
    handler = managed_handlers.tasklog
    yield handler
    handler.close()


def test_task_log_handler_appends_and_managed_handler_switches_files(tmp_path, tasklog):
    joblog = tmp_path / "JobLog.nightly"
    joblog.write_text("earlier\n")
    logger = logging.getLogger("test.log.switch")
    logger.propagate = False
    appender = TaskLogHandler(str(joblog))
    logger.addHandler(appender)
    logger.addHandler(tasklog)
    try:
        assert managed_handlers.tasklog is tasklog
        tasklog.changeFile(str(tmp_path / "first"))
        logger.warning("one")
        tasklog.changeFile(str(tmp_path / "second"))
        assert tasklog.logfile == str(tmp_path / "second")
        logger.warning("two")
        tasklog.close()
        logger.warning("dropped by the closed managed handler")
    finally:
        appender.close()
        logger.removeHandler(appender)
        logger.removeHandler(tasklog)
    assert joblog.read_text().startswith("earlier\n")
    assert joblog.read_text().count("\n") == 4
    assert (tmp_path / "first").read_text().endswith("one\n")
    assert (tmp_path / "second").read_text().endswith("two\n")


def test_screen_writes_to_current_stdout(capsys):
    logger = logging.getLogger("test.log.screen")
    logger.propagate = False
    logger.addHandler(managed_handlers.screen)
    try:
        logger.warning("on screen")
    finally:
        logger.removeHandler(managed_handlers.screen)
    assert "on screen" in capsys.readouterr().out


def test_warnings_go_to_stderr_and_log(capsys, caplog):
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        log_warnings.enable_warnings_to_log()
        warnings.warn("interface counters are stale", UserWarning)
    assert "UserWarning: interface counters are stale" in capsys.readouterr().err
    assert [(r.name, r.levelname) for r in caplog.records if "stale" in r.getMessage()] == \
        [("py.warnings", "WARNING")]


def test_framework_deprecation_warnings_are_shown():
    with warnings.catch_warnings(record=True) as shown:
        warnings.resetwarnings()
        warnings.simplefilter("ignore")
        log_warnings.enable_deprecation_warnings()
        warnings.warn_explicit("old option", DeprecationWarning, "x.py", 1, module="zelkor.ombrel.job")
        warnings.warn_explicit("other package", DeprecationWarning, "y.py", 1, module="elsewhere")
    assert [str(w.message) for w in shown] == ["old option"]
