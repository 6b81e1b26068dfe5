"""Report contexts per second: through one client, and through 8 forked clients."""

import os
import tempfile
import time

from zelkor.reporter import ReportClient, ReportServer
from zelkor.results import Passed

CONTEXTS = 20000
FORKED_CLIENTS = 8


def open_and_close(client, task_id, count):
    """`count` contexts: one task holding count - 1 sections."""
    client.start_task(id=task_id, name="bench.py")
    for number in range(count - 1):
        client.start_section(id=f"section_{number}", type="Testcase")
        client.stop_section(result=Passed)
    client.stop_task(result=Passed)


def one_client(client):
    started = time.perf_counter()
    open_and_close(client, "Task-single", CONTEXTS)
    return CONTEXTS / (time.perf_counter() - started)


def forked_clients(client):
    per_client = CONTEXTS // FORKED_CLIENTS
    started = time.perf_counter()
    children = []
    for number in range(FORKED_CLIENTS):
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                open_and_close(client, f"Task-{number}", per_client)
                status = 0
            finally:
                os._exit(status)
        children.append(pid)
    failed = sum(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) != 0 for pid in children)
    if failed:
        raise SystemExit(f"{failed} forked clients failed")
    return per_client * FORKED_CLIENTS / (time.perf_counter() - started)


def main():
    with tempfile.TemporaryDirectory() as directory:
        server = ReportServer(runtimedir=directory)
        server.start_server()
        client = ReportClient(socketpath=server._socketpath)
        client.connect()
        client.enable_forked()
        try:
            client.start_testsuite(name="bench")
            print(f"report contexts/second, 1 client:  {one_client(client):10.0f}")
            print(f"report contexts/second, {FORKED_CLIENTS} forked clients: {forked_clients(client):10.0f}")
            client.stop_testsuite(name="bench")
            started = time.perf_counter()
            client.generate_report()
            print(f"results.json for {2 * CONTEXTS} contexts: {time.perf_counter() - started:.2f} s")
        finally:
            client.disable_forked()
            client.close()
            server.stop_server()


if __name__ == "__main__":
    main()
