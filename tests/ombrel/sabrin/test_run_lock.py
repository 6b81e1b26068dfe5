"""The lock of a run directory: whom a refused run names."""

import fcntl
import json
import os
import subprocess
import sys
import threading

import pytest

from zelkor.ombrel.sabrin import lock


def ended_pid():
    process = subprocess.Popen([sys.executable, "-c", "pass"])
    process.wait()
    return process.pid


@pytest.mark.parametrize("left_before", ["", json.dumps({"run": "killed", "pid": None})])
def test_a_refused_run_names_the_holder_that_has_not_yet_written_its_record(
        tmp_path, left_before):
    """The holder takes the lock, then writes its record: a run refused in between waits
    for the record rather than naming nobody, or the killed run whose record is still there."""
    path = tmp_path / lock.LOCK_NAME
    path.write_text(left_before.replace("null", str(ended_pid())))
    holder = os.open(path, os.O_RDWR)
    fcntl.flock(holder, fcntl.LOCK_EX)

    def write_record():
        record = json.dumps({"run": "holding", "pid": os.getpid()}).encode()
        os.pwrite(holder, record, 0)
        os.ftruncate(holder, len(record))

    writer = threading.Timer(0.3, write_record)
    writer.start()
    try:
        with pytest.raises(lock.RunDirectoryInUse) as refused:
            lock.hold(str(tmp_path), "second")
    finally:
        writer.join()
        os.close(holder)
    assert str(refused.value) == (f"run directory {tmp_path} is in use by the run holding "
                                  f"(process {os.getpid()})")
