"""Fixtures of the manifest tests: job scripts and run_job in driver processes."""

import os
import signal

import pytest

from manifest_driving import DriverRun


@pytest.fixture
def job(tmp_path):
    """Writes a job script; the markers it touches live beside it."""

    def write(body, name="job.sh"):
        path = tmp_path / name
        path.write_text(body)
        return str(path)

    return write


@pytest.fixture
def run_driver(tmp_path):
    runs = []

    def start(jobfile, terminal=False, survivor=False, **config):
        config.setdefault("jobpath", str(tmp_path))
        run = DriverRun(dict(config, jobfile=jobfile), terminal, survivor)
        runs.append(run)
        return run

    yield start
    for run in runs:
        if run.process.poll() is None:
            os.killpg(run.process.pid, signal.SIGKILL)
            run.process.wait()
