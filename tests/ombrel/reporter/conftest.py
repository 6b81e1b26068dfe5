import types

import pytest

from reporter_fakes import RecordingClient, Top, make_args


@pytest.fixture
def mv():
    from zelkor.ombrel.reporter import mv

    return mv


@pytest.fixture
def client():
    return RecordingClient()


@pytest.fixture
def top(client):
    return Top(client)


@pytest.fixture
def tasklog(mv, monkeypatch):
    """The managed task-log handler, pointed at a known file."""
    handler = types.SimpleNamespace(logfile="/runs/job/TaskLog.job")
    monkeypatch.setattr(mv, "managed_handlers", types.SimpleNamespace(tasklog=handler))
    return handler


@pytest.fixture
def runtime(tmp_path):
    """A runtime with what the top and job reporters read of it."""
    return types.SimpleNamespace(
        args=make_args(),
        directory=str(tmp_path),
        env=types.SimpleNamespace(argv=types.SimpleNamespace(all="zelkor run job job.py"),
                                  host=types.SimpleNamespace(name="lab-host")),
        sabrin=types.SimpleNamespace(archive_file="/archive/job.zip"),
        tasks=types.SimpleNamespace(count=0),
    )
